// The record of acknowledged writes: a removal the full disk refuses leaves
// the write's id in a file of fixed size made beforehand, so that the
// folder as a crash (or a close) leaves it never brings an acknowledged
// write back, whatever room LevelDB needs; the record empties once LevelDB
// holds the removals, and past its capacity one line names the writes that
// may come back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FAcknowledgedWrites.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FRemovalRetry.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"

namespace {

constexpr const char* kAckFolder = "db.example_acknowledged";

// Random letters: nothing LevelDB or the disk can compress away.
std::string randomText(std::mt19937& random, size_t size) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text(size, ' ');
  for (char& c : text) c = kLetters[random() % (sizeof kLetters - 1)];
  return text;
}

class AcknowledgedWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = os::Container::useTemporaryRoot();
    disk = std::make_unique<morvi_test::SmallDisk>(root + "/disk", 2u << 20);
    if (!disk->mounted()) GTEST_SKIP() << disk->why();
    os::Container::setRoot(disk->path().string());
  }
  void TearDown() override {
    os::Container::setRoot(disk && disk->mounted() ? disk->path().string() : root);
    disk.reset();
    os::FileManager::remove(root);
  }

  std::string base() const {
    return os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(), kAckFolder);
  }
  std::string recordPath() const { return base() + "/" + FAcknowledgedWrites::kFileName; }

  // The cache folder as a crash would leave it now, copied off the small
  // disk into a container of its own; the engine opened there answers what
  // the next start would send.
  std::set<int64_t> pendingAfterACrash() {
    const std::string image = root + "/image-" + std::to_string(++images);
    const std::string target = image + "/Documents/rudivoze/" + kAckFolder;
    std::filesystem::create_directories(target);
    std::filesystem::copy(base(), target, std::filesystem::copy_options::recursive);
    os::Container::setRoot(image);
    std::set<int64_t> ids;
    {
      auto engine = FLevelDBStorageEngine::engineWithPath(kAckFolder);
      EXPECT_TRUE(engine);
      if (engine) {
        for (const auto& write : engine->userWrites()) ids.insert(write->writeId());
        engine->close();
      }
    }
    os::Container::setRoot(disk->path().string());
    return ids;
  }

  static FNodePtr node(const std::string& text) {
    return FSnapshotUtilities::nodeFrom(os::Value(text));
  }

  size_t linesWithCode(const char* code) {
    std::lock_guard<std::mutex> g(log.mu);
    return std::count_if(log.lines.begin(), log.lines.end(),
                         [&](const std::string& l) { return l.rfind(code, 0) == 0; });
  }
  std::string lineWithCode(const char* code) {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines)
      if (l.rfind(code, 0) == 0) return l;
    return "";
  }

  std::string root;
  std::unique_ptr<morvi_test::SmallDisk> disk;
  morvi_test::DatabaseLogLines log;
  int images = 0;
};

// Hundreds of writes of random text fill the disk on their own; every one
// is acknowledged while it stays full. Neither a crash nor a close brings
// one back, and the next start with room removes them and empties the
// record.
TEST_F(AcknowledgedWritesTest, RemovalsTheFullDiskRefusesNeverComeBackAfterACrashOrAClose) {
  auto engine = FLevelDBStorageEngine::engineWithPath(kAckFolder);
  ASSERT_TRUE(engine);
  EXPECT_EQ(os::FileManager::fileSize(recordPath()),
            std::optional<uint64_t>(FAcknowledgedWrites::kFileBytes));
  std::mt19937 random(7);
  int64_t stored = 0;
  for (int64_t id = 1; id <= 400; ++id) {
    if (engine->saveUserOverwrite(node(randomText(random, 8000)), FPath("w/" + std::to_string(id)),
                                  id))
      stored = id;
  }
  // The disk took some and refused the rest.
  ASSERT_GT(stored, 20);
  ASSERT_LT(stored, 400);
  disk->fill();
  // The first 300 are acknowledged on the full disk.
  for (int64_t id = 1; id <= 300; ++id) engine->removeUserWrite(id);
  EXPECT_EQ(linesWithCode("I-RDB076060 "), 1u);
  EXPECT_EQ(linesWithCode("I-RDB076061 "), 0u);
  std::set<int64_t> unacknowledged;
  for (int64_t id = 301; id <= stored; ++id) unacknowledged.insert(id);
  EXPECT_EQ(pendingAfterACrash(), unacknowledged);

  // New writes take ids above every one the record holds: the stored
  // writes among the acknowledged ones (a write the disk never took has
  // nothing to remove and is not kept).
  EXPECT_EQ(engine->lowestUnusedWriteId(), std::min<int64_t>(stored, 300) + 1);
  // Closed while the disk is still full: one line says what stays owed.
  engine->close();
  EXPECT_EQ(linesWithCode("I-RDB076065 "), 1u) << lineWithCode("I-RDB076065 ");
  engine.reset();
  EXPECT_EQ(pendingAfterACrash(), unacknowledged);
  // A start on the disk still full runs without the cache.
  EXPECT_THROW(FLevelDBStorageEngine::engineWithPath(kAckFolder), os::Exception);

  // With room, the next start removes them and empties the record.
  disk->makeRoom();
  ASSERT_TRUE(disk->resize(8u << 20));
  const size_t removedLines = linesWithCode("I-RDB076064 Removed ");
  engine = FLevelDBStorageEngine::engineWithPath(kAckFolder);
  ASSERT_TRUE(engine);
  EXPECT_EQ(linesWithCode("I-RDB076064 Removed "), removedLines + 1);
  std::set<int64_t> restored;
  for (const auto& write : engine->userWrites()) restored.insert(write->writeId());
  EXPECT_EQ(restored, unacknowledged);
  EXPECT_EQ(engine->lowestUnusedWriteId(), 0);
  engine->close();
  engine.reset();
  FAcknowledgedWrites reread(base());
  ASSERT_TRUE(reread.open());
  EXPECT_TRUE(reread.empty());
}

// Removals still owed are tried again on the cache's queue: they land once
// there is room, without a write or close to carry them, and the record
// empties; while the disk stays full the retry does not repeat its failure.
TEST_F(AcknowledgedWritesTest, OwedRemovalsLandOnTheirOwnOnceThereIsRoomAndTheRecordEmpties) {
  os::dispatch::VirtualTime vt;
  auto queue = os::dispatch::Queue::serial("acknowledged writes test");
  std::shared_ptr<FLevelDBStorageEngine> engine;
  queue->sync([&] { engine = FLevelDBStorageEngine::engineWithPath(kAckFolder); });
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
  disk->fill();
  EXPECT_FALSE(onQueue([&] {
    return engine->saveUserOverwrite(node(std::string(64 * 1024, 'x')), FPath("w/large"), 5);
  }));
  // Kept in the record: the removal holds, though LevelDB has none of it.
  EXPECT_TRUE(onQueue([&] { return engine->removeUserWrite(1); }));
  EXPECT_TRUE(onQueue([&] { return engine->removeUserWrite(2); }));
  FAcknowledgedWrites seen(base());
  ASSERT_TRUE(seen.open());
  EXPECT_EQ(seen.ids(), (std::set<int64_t>{1, 2}));
  EXPECT_EQ(pendingAfterACrash(), (std::set<int64_t>{3, 4}));

  const size_t refusals = linesWithCode("I-RDB076040 ");
  vt.advance(30);
  EXPECT_LE(linesWithCode("I-RDB076040 "), refusals + 1);

  // Room comes back while the client is idle.
  disk->makeRoom();
  vt.advance(2 * FRemovalRetry::kIntervalSeconds);
  FAcknowledgedWrites emptied(base());
  ASSERT_TRUE(emptied.open());
  EXPECT_TRUE(emptied.empty());
  // The refused pending write was stored with them.
  EXPECT_EQ(pendingAfterACrash(), (std::set<int64_t>{3, 4, 5}));
  queue->sync([&] { engine->close(); });
  queue->sync([&] { engine.reset(); });
}

// Past its capacity the record keeps what it holds; the writes refused
// after it are named together, in ranges, in one line (not one each), and
// a start from the folder as a crash leaves it says that the writes it
// restores may have been acknowledged.
TEST_F(AcknowledgedWritesTest, PastItsCapacityOneLineNamesTheWritesThatMayComeBackInRanges) {
  os::dispatch::VirtualTime vt;
  auto queue = os::dispatch::Queue::serial("acknowledged writes test");
  std::shared_ptr<FLevelDBStorageEngine> engine;
  queue->sync([&] { engine = FLevelDBStorageEngine::engineWithPath(kAckFolder); });
  ASSERT_TRUE(engine);
  const auto capacity = static_cast<int64_t>(FAcknowledgedWrites::kCapacity);
  const int64_t count = capacity + 300;
  queue->sync([&] {
    for (int64_t id = 1; id <= count; ++id)
      ASSERT_TRUE(engine->saveUserOverwrite(node("v"), FPath("w/" + std::to_string(id)), id));
  });
  disk->fill();
  queue->sync([&] {
    EXPECT_FALSE(
        engine->saveUserOverwrite(node(std::string(64 * 1024, 'x')), FPath("w/x"), count + 1));
  });
  // Each removal is refused; past the capacity ten are left out (never
  // acknowledged): the rest are named in ranges.
  std::set<int64_t> refusedPast;
  std::set<int64_t> pending;
  queue->sync([&] {
    for (int64_t id = 1; id <= count; ++id) {
      if (id > capacity && (id - capacity) % 30 == 0) {
        pending.insert(id);
        continue;
      }
      engine->removeUserWrite(id);
      if (id > capacity) refusedPast.insert(id);
    }
  });
  ASSERT_EQ(refusedPast.size(), 290u);
  EXPECT_EQ(linesWithCode("I-RDB076061 "), 0u);
  vt.advance(FRemovalRetry::kIntervalSeconds);
  queue->sync([] {});
  EXPECT_EQ(linesWithCode("I-RDB076061 "), 1u);
  const std::string line = lineWithCode("I-RDB076061 ");
  const std::string first = std::to_string(capacity + 1);
  const std::string ranges = first + "-" + std::to_string(capacity + 29) + ", " +
                             std::to_string(capacity + 31) + "-" + std::to_string(capacity + 59) +
                             ", ";
  EXPECT_NE(line.find("the 290 acknowledged writes " + ranges), std::string::npos) << line;
  EXPECT_NE(line.find(std::to_string(capacity + 271) + "-" + std::to_string(capacity + 299) +
                      " in the record"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("it is full, at 4095 ids"), std::string::npos) << line;
  // Only those may come back with the writes never acknowledged, and the
  // start says that it cannot tell which of them were.
  std::set<int64_t> expected = refusedPast;
  expected.insert(pending.begin(), pending.end());
  const size_t starts = linesWithCode("I-RDB076064 ");
  EXPECT_EQ(pendingAfterACrash(), expected);
  EXPECT_EQ(linesWithCode("I-RDB076064 "), starts + 1);
  const std::string start = lineWithCode("I-RDB076064 ");
  EXPECT_NE(start.find("was full (4095 ids): the cache cannot tell whether the 300 writes it "
                       "restores were acknowledged"),
            std::string::npos)
      << start;
  EXPECT_EQ(start.find("none of them is sent again"), std::string::npos) << start;
  // Nothing new to name at the close.
  queue->sync([&] { engine->close(); });
  EXPECT_EQ(linesWithCode("I-RDB076061 "), 1u);
  queue->sync([&] { engine.reset(); });
}

// The record removed, zeroed or cut between runs while LevelDB still holds
// the writes it named: one line says the cache cannot tell whether the
// writes it restores were acknowledged, with their count; none says that
// nothing is sent again. A sound record still says so.
TEST(AcknowledgedWritesAtAStart, ARecordGoneZeroedOrCutIsSaidWithTheWritesItRestores) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> damage;
    std::set<int64_t> restored;
    // The line; "{record}" stands for "The record of acknowledged writes <path>".
    std::string line;
  };
  std::set<int64_t> all;
  for (int64_t id = 1; id <= 25; ++id) all.insert(id);
  // The first 23 were acknowledged; 24 and 25 were not. 256 bytes hold the
  // header and 15 slots.
  std::set<int64_t> afterCut;
  for (int64_t id = 16; id <= 25; ++id) afterCut.insert(id);
  const std::vector<Case> cases{
      {"removed", [](const std::string& path) { std::filesystem::remove(path); }, all,
       "{record} is missing: the cache cannot tell whether the 25 writes it restores were "
       "acknowledged, "
       "and any of them may be sent again"},
      {"zeroed",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary | std::ios::trunc)
             << std::string(FAcknowledgedWrites::kFileBytes, '\0');
       },
       all,
       "{record} is damaged (65536 bytes, an unknown header) and made again: the cache cannot tell "
       "whether the 25 writes it restores were acknowledged, and any of them may be sent again"},
      {"cut", [](const std::string& path) { std::filesystem::resize_file(path, 256); }, afterCut,
       "{record} is damaged (256 bytes, a sound header) and made again: the cache cannot tell "
       "whether the "
       "10 writes it restores were acknowledged, and any of them may be sent again; the 15 "
       "acknowledged writes it names (1-15) are removed"},
      {"sound",
       [](const std::string&) {},
       {24, 25},
       "Removed 23 acknowledged writes (1-23) that the disk refused to remove before the last "
       "run ended; none of them is sent again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = os::Container::useTemporaryRoot();
    std::string path;
    {
      auto engine = FLevelDBStorageEngine::engineWithPath(kAckFolder);
      ASSERT_TRUE(engine);
      for (int64_t id : all) {
        ASSERT_TRUE(engine->saveUserOverwrite(
            FSnapshotUtilities::nodeFrom(os::Value("v" + std::to_string(id))),
            FPath("w/" + std::to_string(id)), id));
      }
      engine->close();
      // As a run killed on a full disk leaves it: the acknowledged writes
      // named in the record, their records still in LevelDB.
      FAcknowledgedWrites record(engine->basePath());
      ASSERT_TRUE(record.open());
      std::vector<int64_t> acknowledged;
      for (int64_t id = 1; id <= 23; ++id) acknowledged.push_back(id);
      ASSERT_TRUE(record.record(acknowledged).empty());
      path = record.path();
    }
    c.damage(path);
    morvi_test::DatabaseLogLines log;
    auto engine = FLevelDBStorageEngine::engineWithPath(kAckFolder);
    ASSERT_TRUE(engine);
    std::set<int64_t> restored;
    for (const auto& write : engine->userWrites()) restored.insert(write->writeId());
    EXPECT_EQ(restored, c.restored);
    engine->close();
    engine.reset();
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> g(log.mu);
      lines = log.lines;
    }
    std::vector<std::string> record;
    for (const std::string& l : lines) {
      if (l.find("acknowledged") != std::string::npos) record.push_back(l);
    }
    ASSERT_EQ(record.size(), 1u) << (record.empty() ? "" : record.back());
    std::string expected = "I-RDB076064 " + c.line;
    if (expected.find("{record}") != std::string::npos)
      expected.replace(expected.find("{record}"), 8, "The record of acknowledged writes " + path);
    EXPECT_EQ(record[0], expected);
    os::FileManager::remove(root);
  }
}

// The file itself: slots torn by a crash read as empty, a damaged file is
// made again with what still reads, ids are named in ranges.
TEST(AcknowledgedWritesFile, TornSlotsAndDamagedFilesKeepWhatStillReads) {
  const std::string folder = os::Container::useTemporaryRoot();
  {
    FAcknowledgedWrites record(folder);
    ASSERT_TRUE(record.open());
    EXPECT_TRUE(record.record({5, 6, 7, 9, 12}).empty());
    EXPECT_TRUE(record.record({6}).empty());
  }
  const std::string path = folder + "/" + FAcknowledgedWrites::kFileName;
  ASSERT_EQ(os::FileManager::fileSize(path),
            std::optional<uint64_t>(FAcknowledgedWrites::kFileBytes));
  {
    // The slot of 7 torn: half of it written over.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(FAcknowledgedWrites::kHeaderBytes + 2 * FAcknowledgedWrites::kSlotBytes + 4);
    file.write("\0\0\0\0\0\0", 6);
  }
  {
    FAcknowledgedWrites record(folder);
    ASSERT_TRUE(record.open());
    EXPECT_EQ(record.ids(), (std::set<int64_t>{5, 6, 9, 12}));
    // New ids go after every used slot.
    EXPECT_TRUE(record.record({40}).empty());
  }
  {
    // The header damaged and the file cut: what reads is kept.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write("XX", 2);
  }
  std::filesystem::resize_file(path, 4096);
  {
    FAcknowledgedWrites record(folder);
    ASSERT_TRUE(record.open());
    EXPECT_EQ(record.ids(), (std::set<int64_t>{5, 6, 9, 12, 40}));
    // The caller is told, for its line.
    EXPECT_EQ(record.found(), FAcknowledgedWrites::Found::kDamaged);
    EXPECT_EQ(record.damage(), "4096 bytes, an unknown header");
    EXPECT_TRUE(record.clear());
  }
  EXPECT_EQ(os::FileManager::fileSize(path),
            std::optional<uint64_t>(FAcknowledgedWrites::kFileBytes));
  FAcknowledgedWrites record(folder);
  ASSERT_TRUE(record.open());
  EXPECT_TRUE(record.empty());
  EXPECT_EQ(record.found(), FAcknowledgedWrites::Found::kSound);

  const std::vector<std::pair<std::vector<int64_t>, std::string>> ranges{
      {{}, ""}, {{4}, "4"}, {{3, 1, 2}, "1-3"}, {{1, 2, 4, 6, 7, 7}, "1-2, 4, 6-7"}};
  for (const auto& [ids, text] : ranges) EXPECT_EQ(FAcknowledgedWrites::describe(ids), text);
  os::FileManager::remove(folder);
}

// What the first open finds, for the cache's line: nothing, a file zeroed,
// a file cut, a link in its place. The slots that still read are kept.
TEST(AcknowledgedWritesFile, OpenTellsWhatItFoundMissingZeroedCutOrNotAFile) {
  const std::string folder = os::Container::useTemporaryRoot();
  const std::string path = folder + "/" + FAcknowledgedWrites::kFileName;
  std::vector<int64_t> ids;
  for (int64_t id = 0; id < 23; ++id) ids.push_back(id);
  struct Case {
    const char* name;
    std::function<void()> damage;
    FAcknowledgedWrites::Found found;
    std::string what;
    size_t kept;
  };
  const std::vector<Case> cases{
      {"removed", [&] { std::filesystem::remove(path); }, FAcknowledgedWrites::Found::kMissing, "",
       0},
      {"zeroed",
       [&] {
         std::ofstream(path, std::ios::binary | std::ios::trunc)
             << std::string(FAcknowledgedWrites::kFileBytes, '\0');
       },
       FAcknowledgedWrites::Found::kDamaged, "65536 bytes, an unknown header", 0},
      // 256 bytes: the header and 15 slots.
      {"cut", [&] { std::filesystem::resize_file(path, 256); },
       FAcknowledgedWrites::Found::kDamaged, "256 bytes, a sound header", 15},
      {"a link",
       [&] {
         std::filesystem::rename(path, path + ".elsewhere");
         std::filesystem::create_symlink(path + ".elsewhere", path);
       },
       FAcknowledgedWrites::Found::kDamaged, "a symbolic link", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      FAcknowledgedWrites record(folder);
      ASSERT_TRUE(record.open());
      ASSERT_TRUE(record.clear());
      ASSERT_TRUE(record.record(ids).empty());
    }
    c.damage();
    FAcknowledgedWrites record(folder);
    ASSERT_TRUE(record.open());
    EXPECT_EQ(record.found(), c.found);
    EXPECT_EQ(record.damage(), c.what);
    EXPECT_EQ(record.ids().size(), c.kept);
    // Made again whole, a file of its own.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    EXPECT_EQ(os::FileManager::fileSize(path),
              std::optional<uint64_t>(FAcknowledgedWrites::kFileBytes));
    std::filesystem::remove(path + ".elsewhere");
    std::filesystem::remove(path + ".moved-aside");
  }
  os::FileManager::remove(folder);
}

// ---- On a copy-on-write file system -----------------------------------------

constexpr size_t kBtrfsBytes = 32u << 20;

bool markedNoCopyOnWrite(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  const bool marked =
      fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
  if (fd >= 0) ::close(fd);
  return marked;
}

// A file of the record's size written whole and synced, as the record is
// made, but without the mark.
bool writeUnmarkedFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool ok =
      fd >= 0 &&
      ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
      ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A btrfs image in mixed mode, 32 MB: a block written over takes new room
// there unless its file is marked not to be copied on write.
class AcknowledgedWritesOnBtrfs : public ::testing::Test {
 protected:
  void SetUp() override {
    root = os::Container::useTemporaryRoot();
    disk = std::make_unique<morvi_test::SmallDisk>(root + "/btrfs", kBtrfsBytes,
                                                   morvi_test::SmallDisk::Kind::kBtrfs);
    if (!disk->mounted()) GTEST_SKIP() << disk->why();
    folder = (disk->path() / "cache").string();
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    disk.reset();
    os::FileManager::remove(root);
  }

  // Fills the disk until it refuses data and then new files too.
  void fillWholly() {
    disk->fill();
    for (int i = 0;; ++i) {
      const std::string name = (disk->path() / ("entry-" + std::to_string(i))).string();
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) break;
      ::close(fd);
    }
    ::sync();
  }

  std::string root;
  std::string folder;
  std::unique_ptr<morvi_test::SmallDisk> disk;
};

// The record is marked no-copy-on-write before its first byte: on the full
// disk, where a plain file of the same size can no longer be written over,
// its slots take ids one by one, synced, and it empties.
TEST_F(AcknowledgedWritesOnBtrfs, SlotsAreWrittenInPlaceOnTheFullDisk) {
  morvi_test::DatabaseLogLines log;
  FAcknowledgedWrites record(folder);
  ASSERT_TRUE(record.open());
  const std::string path = folder + "/" + FAcknowledgedWrites::kFileName;
  EXPECT_TRUE(markedNoCopyOnWrite(path));
  const std::string plain = folder + "/plain";
  ASSERT_TRUE(writeUnmarkedFile(plain, std::string(FAcknowledgedWrites::kFileBytes, 'p')));
  fillWholly();
  // The disk is full for a block written over in a plain file.
  {
    const int fd = ::open(plain.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const bool written = ::pwrite(fd, "0123456789abcdef", 16, 4096) == 16 && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    EXPECT_FALSE(written);
    EXPECT_EQ(error, ENOSPC);
  }
  std::set<int64_t> recorded;
  for (int64_t id = 1; id <= 300; ++id) {
    EXPECT_TRUE(record.record({id}).empty()) << id;
    recorded.insert(id);
  }
  EXPECT_EQ(record.ids(), recorded);
  {
    FAcknowledgedWrites reread(folder);
    ASSERT_TRUE(reread.open());
    EXPECT_EQ(reread.ids(), recorded);
  }
  EXPECT_TRUE(record.clear());
  EXPECT_TRUE(record.empty());
  EXPECT_FALSE(log.has("I-RDB076062 "));
}

// A record made before it was marked (an earlier build) is made again,
// marked, with its ids; a folder whose files the file system compresses
// refuses the mark, and one line says what that means.
TEST_F(AcknowledgedWritesOnBtrfs, AnUnmarkedRecordIsMadeAgainAndARefusalIsSaid) {
  const std::string path = folder + "/" + FAcknowledgedWrites::kFileName;
  {
    FAcknowledgedWrites record(folder);
    ASSERT_TRUE(record.open());
    ASSERT_TRUE(record.record({3, 4, 8}).empty());
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(path);
  ASSERT_TRUE(writeUnmarkedFile(path, bytes));
  ASSERT_FALSE(markedNoCopyOnWrite(path));
  {
    morvi_test::DatabaseLogLines log;
    FAcknowledgedWrites record(folder);
    ASSERT_TRUE(record.open());
    EXPECT_EQ(record.found(), FAcknowledgedWrites::Found::kSound);
    EXPECT_EQ(record.ids(), (std::set<int64_t>{3, 4, 8}));
    EXPECT_TRUE(markedNoCopyOnWrite(path));
    EXPECT_TRUE(record.record({9}).empty());
    EXPECT_FALSE(log.has("I-RDB076062 "));
  }
  {
    FAcknowledgedWrites record(folder);
    ASSERT_TRUE(record.open());
    EXPECT_EQ(record.ids(), (std::set<int64_t>{3, 4, 8, 9}));
  }

  // Files made in a folder marked to compress take no such mark.
  const std::string compressed = disk->path() / "compressed";
  std::filesystem::create_directories(compressed);
  {
    const int dir = ::open(compressed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    int flags = 0;
    ASSERT_EQ(::ioctl(dir, FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_COMPR_FL;
    ASSERT_EQ(::ioctl(dir, FS_IOC_SETFLAGS, &flags), 0);
    ::close(dir);
  }
  morvi_test::DatabaseLogLines log;
  FAcknowledgedWrites record(compressed);
  ASSERT_TRUE(record.open());
  EXPECT_FALSE(markedNoCopyOnWrite(compressed + "/" + FAcknowledgedWrites::kFileName));
  std::lock_guard<std::mutex> g(log.mu);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "I-RDB076062 The file system of the record of acknowledged writes " +
                              compressed + "/acknowledged (btrfs) refuses to write it in place (" +
                              std::strerror(EINVAL) +
                              "): writing its slots on a full disk may fail, and the writes they "
                              "would name may then be sent again after a restart");
}

}  // namespace
