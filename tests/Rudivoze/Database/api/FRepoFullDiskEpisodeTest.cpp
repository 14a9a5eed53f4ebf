// Many writes acknowledged while the disk stays full, or while a quota
// refuses them on a disk with room: the cache does not open its databases
// again for each of them, a failed open leaves no file behind, and the
// lines about the whole episode stay a handful.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"

namespace {

using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;

constexpr const char* kEpisodeSession = "full-disk-episode";

struct EpisodeCase {
  const char* name;
  int writes;
};

void PrintTo(const EpisodeCase& c, std::ostream* out) {
  *out << c.name;
}

const EpisodeCase kEpisodeCases[] = {
    {"TwoThousandWrites", 2000},
    {"FiveThousandWrites", 5000},
};

// Every line the database client wrote, debug lines included.
struct EveryLine : morvi_test::DatabaseLogLines {
  EveryLine() { FUtilities::setLoggingEnabled(true); }
  ~EveryLine() { FUtilities::setLoggingEnabled(false); }
};

class FullDiskEpisodeTest : public DatabaseApiTest,
                            public ::testing::WithParamInterface<EpisodeCase> {
 protected:
  std::string cacheFolder() {
    return os::FileManager::join(
        FLevelDBStorageEngine::rudivozeDir(),
        FLevelDBStorageEngine::sessionFolder(kEpisodeSession, host + "_" + kNamespace));
  }
};

size_t entriesIn(const std::filesystem::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Lines that say something went wrong, or that LevelDB wrote: what a full
// disk may cause. Routine debug lines of each write are left out.
bool aboutTheDisk(const std::string& line) {
  static const char* const kRoutine[] = {"I-RDB076014 ", "I-RDB076015 ", "I-RDB076016 ",
                                         "I-RDB076018 ", "I-RDB076020 ", "I-RDB076022 ",
                                         "I-RDB076025 ", "I-RDB076027 ", "I-RDB076028 ",
                                         "I-RDB076030 ", "I-RDB076032 ", "I-RDB076033 "};
  if (line.rfind("I-RDB076", 0) != 0) return false;
  for (const char* routine : kRoutine)
    if (line.rfind(routine, 0) == 0) return false;
  return true;
}

TEST_P(FullDiskEpisodeTest, ManyAcknowledgementsKeepTheFoldersSmallAndTheLinesFew) {
  const EpisodeCase& c = GetParam();
  morvi_test::SmallDisk disk(container.path() / "disk", 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs: " << disk.why();
  os::Container::setRoot(disk.path().string());
  auto database = open(true, kEpisodeSession);
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  // A listener: the server's echoes of the writes go to the server data.
  auto added = std::make_shared<std::atomic<int>>(0);
  database->reference().child("items").observeEventType(
      FIRDataEventTypeChildAdded, [added](const FIRDataSnapshot&) { ++*added; });
  morvi_test::Completion first;
  database->reference().child("before").setValue("stored", first.block());
  ASSERT_TRUE(eventually([&] { return first.isDone(); }));

  // Nearly full: the first writes fill it.
  disk.fill(32 * 1024);
  EveryLine log;
  std::vector<std::unique_ptr<morvi_test::Completion>> done;
  const std::string value(200, 'v');
  for (int i = 0; i < c.writes; ++i) {
    done.push_back(std::make_unique<morvi_test::Completion>());
    database->reference()
        .child("items")
        .child(std::to_string(i))
        .setValue(value, done.back()->block());
  }
  ASSERT_TRUE(morvi_test::waitWhileMoving(
      vt, [&] { return morvi_test::completed(done); }, c.writes));
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  for (const auto& d : done) ASSERT_EQ(d->error, nullptr);
  EXPECT_EQ(added->load(), c.writes);

  // LevelDB's files, and no more: CURRENT, LOCK, a MANIFEST, a log, a few
  // tables at most.
  for (const char* name : {"server_data", "writes"}) {
    EXPECT_LE(entriesIn(std::filesystem::path(cacheFolder()) / name), 8u) << name;
  }
  // The writes the full record of acknowledged writes could not keep (past
  // its 4,095 ids) are named together, in ranges, by one line a retry.
  std::vector<std::string> lines;
  size_t unkept = 0;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines) {
      if (l.rfind("I-RDB076061 ", 0) == 0) ++unkept;
      if (l.rfind("I-RDB076061 ", 0) == 0 || aboutTheDisk(l)) lines.push_back(l);
    }
  }
  if (c.writes < 4095) {
    EXPECT_EQ(unkept, 0u);
  }
  std::string shown;
  for (size_t i = 0; i < lines.size() && i < 40; ++i) shown += lines[i] + "\n";
  EXPECT_LE(lines.size(), 12u) << shown;
  closeAll();
}

constexpr const char* kQuotaSession = "quota-episode";

class QuotaEpisodeTest : public DatabaseApiTest {};

// A quota reached on a disk with room is a full disk: 300 acknowledgements
// open the databases again a handful of times at most, the lines stay few
// (the rest counted), and whatever a restart sends again was named before.
TEST_F(QuotaEpisodeTest, AQuotaReachedIsAFullDisk) {
  morvi_test::SmallDisk disk(container.path() / "disk", 32u << 20,
                             morvi_test::SmallDisk::Kind::kBtrfs);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  os::Container::setRoot(disk.path().string());
  auto database = open(true, kQuotaSession);
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  auto added = std::make_shared<std::atomic<int>>(0);
  database->reference().child("items").observeEventType(
      FIRDataEventTypeChildAdded, [added](const FIRDataSnapshot&) { ++*added; });
  morvi_test::Completion first;
  database->reference().child("before").setValue("stored", first.block());
  ASSERT_TRUE(eventually([&] { return first.isDone(); }));

  std::string why;
  if (!disk.limitQuota(16 * 1024, &why)) GTEST_SKIP() << why;
  const uint64_t freeAtStart = disk.freeBytes();
  EveryLine log;
  constexpr int kWrites = 300;
  std::vector<std::unique_ptr<morvi_test::Completion>> done;
  const std::string value(200, 'v');
  for (int i = 0; i < kWrites; ++i) {
    done.push_back(std::make_unique<morvi_test::Completion>());
    database->reference()
        .child("items")
        .child(std::to_string(i))
        .setValue(value, done.back()->block());
  }
  ASSERT_TRUE(morvi_test::waitWhileMoving(
      vt, [&] { return morvi_test::completed(done); }, kWrites));
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  for (const auto& d : done) ASSERT_EQ(d->error, nullptr);
  EXPECT_EQ(added->load(), kWrites);
  // The disk kept its room: only the quota refused.
  EXPECT_GT(disk.freeBytes() + (4u << 20), freeAtStart);

  size_t reopens = 0, quotaLines = 0, named = 0;
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines) {
      if (l.rfind("I-RDB076046 ", 0) == 0 || l.rfind("I-RDB076045 ", 0) == 0) ++reopens;
      if (l.find("Disk quota exceeded") != std::string::npos) ++quotaLines;
      if (aboutTheDisk(l)) lines.push_back(l);
    }
  }
  std::string shown;
  for (size_t i = 0; i < lines.size() && i < 40; ++i) shown += lines[i] + "\n";
  EXPECT_GE(quotaLines, 1u) << shown;
  EXPECT_LE(reopens, 8u) << shown;
  closeAll();
  // The writes the record could not keep are named, at a retry or at the
  // close, before the restart.
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines) {
      unsigned long count = 0;
      if (std::sscanf(l.c_str(), "I-RDB076061 Could not keep the %lu", &count) == 1) named += count;
      if (l.rfind("I-RDB076061 ", 0) == 0 || l.rfind("I-RDB076065 ", 0) == 0 ||
          l.rfind("I-RDB076062 ", 0) == 0 || l.rfind("I-RDB076070 ", 0) == 0)
        shown += l + "\n";
    }
  }
  EXPECT_LE(lines.size(), 16u) << shown;

  // With the quota lifted, a restart sends again only writes named above.
  ASSERT_TRUE(disk.liftQuota(&why)) << why;
  const size_t before = db.server->appliedWrites().size();
  auto again = open(true, kQuotaSession);
  morvi_test::Completion marker;
  again->reference().child("marker").setValue(2, marker.block());
  ASSERT_TRUE(eventually([&] { return marker.isDone(); }));
  size_t sentAgain = 0;
  const auto applied = db.server->appliedWrites();
  for (size_t i = before; i < applied.size(); ++i) {
    const std::string path = applied[i]["p"].asString();
    if (path == "marker") continue;
    EXPECT_EQ(path.rfind("items/", 0), 0u) << path;
    ++sentAgain;
  }
  EXPECT_LE(sentAgain, named) << shown;
  closeAll();
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskEpisodeTest, ::testing::ValuesIn(kEpisodeCases),
                         [](const ::testing::TestParamInfo<EpisodeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
