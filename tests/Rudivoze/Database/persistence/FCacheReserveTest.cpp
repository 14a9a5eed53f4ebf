// The disk cache's reserve and the retry of what a full disk refused it: a
// removal the full disk refuses is written at once in the reserve's room,
// so that the folder as a crash leaves it no longer holds the acknowledged
// write; removals still owed once the reserve is spent land on their own as
// soon as there is room, and the reserve is made again then.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FCacheReserve.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FRemovalRetry.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"

namespace {

constexpr const char* kReserveFolder = "db.example_reserve";

class CacheReserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = os::Container::useTemporaryRoot();
    disk = std::make_unique<morvi_test::SmallDisk>(root + "/disk", 2u << 20);
    if (!disk->mounted()) GTEST_SKIP() << disk->why();
    os::Container::setRoot(disk->path().string());
  }
  void TearDown() override {
    disk.reset();
    os::FileManager::remove(root);
  }

  std::string base() const {
    return os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(), kReserveFolder);
  }
  std::string reservePath() const { return base() + "/" + FCacheReserve::kFileName; }
  std::optional<uint64_t> reserveSize() const { return os::FileManager::fileSize(reservePath()); }

  // The record keys of the writes database in the folder as a crash would
  // leave it now: copied off the small disk and read with LevelDB alone.
  std::set<std::string> keysAfterACrash() {
    const std::string image = root + "/image-" + std::to_string(++images);
    std::filesystem::copy(base() + "/writes", image, std::filesystem::copy_options::recursive);
    std::set<std::string> keys;
    auto db = APLevelDB::levelDBWithPath(image);
    EXPECT_TRUE(db);
    if (db) db->enumerateKeys([&](const std::string& key, bool*) { keys.insert(key); });
    return keys;
  }

  static FNodePtr node(const std::string& text) {
    return FSnapshotUtilities::nodeFrom(os::Value(text));
  }

  size_t linesWithCode(const char* code) {
    std::lock_guard<std::mutex> g(log.mu);
    return std::count_if(log.lines.begin(), log.lines.end(),
                         [&](const std::string& l) { return l.rfind(code, 0) == 0; });
  }

  std::string root;
  std::unique_ptr<morvi_test::SmallDisk> disk;
  morvi_test::DatabaseLogLines log;
  int images = 0;
};

TEST_F(CacheReserveTest, ARemovalTheFullDiskRefusesIsWrittenAtOnceInTheReserveRoom) {
  auto engine = FLevelDBStorageEngine::engineWithPath(kReserveFolder);
  ASSERT_TRUE(engine);
  EXPECT_EQ(reserveSize(), std::optional<uint64_t>(FCacheReserve::kDefaultBytes));
  for (int64_t id = 1; id <= 3; ++id)
    ASSERT_TRUE(engine->saveUserOverwrite(node("v" + std::to_string(id)),
                                          FPath("w/" + std::to_string(id)), id));
  disk->fill();
  // Whatever still fits in a page LevelDB holds: a large write cannot.
  EXPECT_FALSE(
      engine->saveUserOverwrite(node(std::string(64 * 1024, 'x')), FPath("w/large"), 4));
  // Acknowledged on a full disk: written nonetheless.
  EXPECT_TRUE(engine->removeUserWrite(1));
  EXPECT_TRUE(engine->removeUserWrite(2));
  EXPECT_GE(linesWithCode("I-RDB076040 "), 1u);
  EXPECT_EQ(linesWithCode("I-RDB076060 "), 1u);
  EXPECT_FALSE(os::FileManager::exists(reservePath()));
  // Killed now, before there is room again: only the writes never
  // acknowledged come back (the refused one went with the second removal).
  EXPECT_EQ(keysAfterACrash(), (std::set<std::string>{"3", "4"}));
  std::set<int64_t> ids;
  for (const auto& write : engine->userWrites()) ids.insert(write->writeId());
  EXPECT_EQ(ids, (std::set<int64_t>{3, 4}));
  // Ending the process while the disk is full loses no removal either.
  engine->close();
  disk->makeRoom();
  engine = FLevelDBStorageEngine::engineWithPath(kReserveFolder);
  ASSERT_TRUE(engine);
  ids.clear();
  for (const auto& write : engine->userWrites()) ids.insert(write->writeId());
  EXPECT_EQ(ids, (std::set<int64_t>{3, 4}));
  // The next start with room makes the reserve again.
  EXPECT_EQ(reserveSize(), std::optional<uint64_t>(FCacheReserve::kDefaultBytes));
  engine->close();
}

// Removals still owed (the reserve is spent: the disk filled up again) are
// tried again on the cache's queue: they land once there is room, without a
// write or close to carry them, and the reserve comes back.
TEST_F(CacheReserveTest, OwedRemovalsAndTheReserveComeBackOnTheirOwnOnceThereIsRoom) {
  os::dispatch::VirtualTime vt;
  auto queue = os::dispatch::Queue::serial("cache reserve test");
  std::shared_ptr<FLevelDBStorageEngine> engine;
  queue->sync([&] { engine = FLevelDBStorageEngine::engineWithPath(kReserveFolder); });
  ASSERT_TRUE(engine);
  bool ok = false;
  auto onQueue = [&](const std::function<bool()>& call) {
    queue->sync([&] { ok = call(); });
    return ok;
  };
  for (int64_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(onQueue([&] {
      return engine->saveUserOverwrite(node("v" + std::to_string(id)),
                                       FPath("w/" + std::to_string(id)), id);
    }));
  }
  auto refusedLargeWrite = [&](int64_t id) {
    return !onQueue([&] {
      return engine->saveUserOverwrite(node(std::string(64 * 1024, 'x')), FPath("w/large"), id);
    });
  };
  disk->fill();
  EXPECT_TRUE(refusedLargeWrite(5));
  EXPECT_TRUE(onQueue([&] { return engine->removeUserWrite(1); }));
  EXPECT_EQ(linesWithCode("I-RDB076060 "), 1u);
  disk->fill();
  EXPECT_TRUE(refusedLargeWrite(6));
  EXPECT_FALSE(onQueue([&] { return engine->removeUserWrite(2); }));
  EXPECT_FALSE(onQueue([&] { return engine->removeUserWrite(3); }));
  const std::set<std::string> owed{"2", "3", "4"};
  EXPECT_EQ(keysAfterACrash(), owed);

  // Still full: the retry waits for room and does not fill the log with
  // the same failure every second.
  const size_t refusals = linesWithCode("I-RDB076040 ");
  vt.advance(30);
  EXPECT_EQ(keysAfterACrash(), owed);
  EXPECT_LE(linesWithCode("I-RDB076040 "), refusals + 1);
  EXPECT_FALSE(os::FileManager::exists(reservePath()));

  // Room comes back while the client is idle: the removals land on their
  // own (the refused pending write with them), and the reserve is made.
  disk->makeRoom();
  vt.advance(2 * FRemovalRetry::kIntervalSeconds);
  EXPECT_EQ(keysAfterACrash(), (std::set<std::string>{"4", "5", "6"}));
  EXPECT_EQ(reserveSize(), std::optional<uint64_t>(FCacheReserve::kDefaultBytes));
  queue->sync([&] { engine->close(); });
  queue->sync([&] { engine.reset(); });
}

}  // namespace
