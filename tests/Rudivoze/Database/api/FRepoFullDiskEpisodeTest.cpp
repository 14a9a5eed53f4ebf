// Many writes acknowledged while the disk stays full, or while a quota
// refuses them on a disk with room: the cache does not open its databases
// again for each of them, a failed open leaves no file behind, and the
// lines about the whole episode stay a handful.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "Rudivoze/Database/persistence/APLevelDB.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/rarivu/GULLogger.h"
#include "platform/core/FIRLogger.h"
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

// Every line the database client wrote, debug lines included, with its
// level: LevelDB's lines at each open of a database are debug lines while
// they tell of no damage.
struct LevelledLines {
  std::mutex mu;
  std::vector<GULLoggerLine> lines;
  LevelledLines() {
    GULLoggerReset();
    FIRLoggerResetForTesting();
    GULLoggerSetSink([this](const GULLoggerLine& line) {
      std::lock_guard<std::mutex> g(mu);
      if (line.service == kFIRLoggerDatabase) lines.push_back(line);
    });
    FIRSetLoggerLevel(FIRLoggerLevelDebug);
    FUtilities::setLoggingEnabled(true);
  }
  ~LevelledLines() {
    FUtilities::setLoggingEnabled(false);
    GULLoggerSetSink({});
    GULLoggerReset();
    FIRLoggerResetForTesting();
  }
  std::vector<GULLoggerLine> copy() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
};

// The ids of "3, 7-9, 12".
std::set<int64_t> idsOf(const std::string& ranges) {
  std::set<int64_t> ids;
  std::istringstream in(ranges);
  std::string piece;
  while (std::getline(in, piece, ',')) {
    long long from = 0, to = 0;
    const int n = std::sscanf(piece.c_str(), " %lld-%lld", &from, &to);
    if (n < 1) continue;
    if (n == 1) to = from;
    for (long long id = from; id <= to; ++id) ids.insert(id);
  }
  return ids;
}

class QuotaEpisodeTest : public DatabaseApiTest {};

// The cache in a btrfs subvolume whose quota is reached after the cache
// opened, while the disk keeps far more room than the cache needs: each
// write LevelDB makes and each write to the record of acknowledged writes
// fails with EDQUOT. 300 acknowledgements then open the databases again a
// handful of times at most (not once per write), LevelDB's lines stay out
// of the warnings, the record's failures are one line and a count, and
// each write a restart sends again was named as such before, id by id.
TEST_F(QuotaEpisodeTest, AQuotaReachedIsAFullDisk) {
  // A sparse image: what the disk holds is all it takes.
  morvi_test::SmallDisk disk(container.path() / "disk", 256u << 20,
                             morvi_test::SmallDisk::Kind::kBtrfs);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  std::string why;
  const std::filesystem::path subvolume = disk.makeSubvolume("home", &why);
  if (subvolume.empty()) GTEST_SKIP() << why;
  os::Container::setRoot(subvolume.string());
  auto database = open(true, kQuotaSession);
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  auto added = std::make_shared<std::atomic<int>>(0);
  database->reference().child("items").observeEventType(
      FIRDataEventTypeChildAdded, [added](const FIRDataSnapshot&) { ++*added; });
  morvi_test::Completion first;
  database->reference().child("before").setValue("stored", first.block());
  ASSERT_TRUE(eventually([&] { return first.isDone(); }));
  FIRDatabaseQuery::sharedQueue()->sync([] {});

  // The databases and the record are open: the quota is reached now.
  ASSERT_TRUE(disk.limitQuota(subvolume, 16 * 1024, &why)) << why;
  LevelledLines log;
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
  // Only the quota refused: the disk has far more room than all of this.
  EXPECT_GT(disk.freeBytes(), 128u << 20);

  const std::string quota = std::strerror(EDQUOT);
  std::map<std::string, size_t> opens;
  size_t levelDBWarnings = 0, recordLines = 0, refusedByQuota = 0, otherRefusals = 0;
  std::string shown;
  for (const GULLoggerLine& l : log.copy()) {
    const std::string& m = l.message;
    // LevelDB's own status of a refused write: "IO error: <file>: <reason>".
    if (m.find("IO error: ") != std::string::npos) {
      if (m.find(quota) != std::string::npos) {
        ++refusedByQuota;
      } else {
        ++otherRefusals;
      }
    }
    if (l.code == "I-RDB076051") {
      // LevelDB recovers a database's log at each open of it.
      for (const char* name : {"writes", "server_data"})
        if (m.starts_with("LevelDB (" + std::string(name) + "): Recovering log")) ++opens[name];
      if (l.level != GULLoggerLevelDebug) ++levelDBWarnings;
    }
    if (l.code == "I-RDB076062") ++recordLines;
    if (l.level != GULLoggerLevelDebug && shown.size() < 8000) shown += l.code + " " + m + "\n";
  }
  EXPECT_GE(refusedByQuota, 1u) << shown;
  EXPECT_EQ(otherRefusals, 0u) << shown;
  for (const char* name : {"writes", "server_data"}) EXPECT_LE(opens[name], 4u) << name;
  EXPECT_EQ(levelDBWarnings, 0u) << shown;
  // The first failure, and one line counting the rest.
  EXPECT_LE(recordLines, 2u) << shown;
  closeAll();

  // The writes the record could not keep are named, at a retry or at the
  // close, before the restart.
  std::set<int64_t> named;
  for (const GULLoggerLine& l : log.copy()) {
    constexpr std::string_view kNaming = "Could not keep the ";
    if (l.code != "I-RDB076061" || !l.message.starts_with(kNaming)) continue;
    const size_t from = l.message.find(" acknowledged writes ");
    const size_t to = l.message.find(" in the record");
    ASSERT_NE(from, std::string::npos) << l.message;
    ASSERT_NE(to, std::string::npos) << l.message;
    const std::set<int64_t> ids = idsOf(l.message.substr(from + 21, to - from - 21));
    named.insert(ids.begin(), ids.end());
  }

  // With the quota lifted, the pending writes the cache kept, by id.
  ASSERT_TRUE(disk.liftQuota(subvolume, &why)) << why;
  std::map<std::string, int64_t> idOfPath;
  {
    os::ErrorPtr error;
    auto writes = APLevelDB::levelDBWithPath(
        os::FileManager::join(os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(),
                                                    FLevelDBStorageEngine::sessionFolder(
                                                        kQuotaSession, host + "_" + kNamespace)),
                              "writes"),
        &error);
    ASSERT_TRUE(writes) << (error ? error->localizedDescription() : "");
    // A pending write's record: {"id": <id>, "path": "/items/7/", ...}.
    writes->enumerateKeysAndValues([&](const std::string&, const std::string& json, bool*) {
      const os::Value record = os::JSON::parse(json);
      std::string path = record["path"].asString();
      if (path.starts_with("/")) path.erase(0, 1);
      if (path.ends_with("/")) path.pop_back();
      idOfPath[path] = record["id"].asInt64();
    });
  }

  // A restart sends again only writes named above, each of them.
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
    ++sentAgain;
    ASSERT_EQ(idOfPath.count(path), 1u) << path << " sent again without a stored record";
    EXPECT_EQ(named.count(idOfPath[path]), 1u)
        << path << " (write " << idOfPath[path] << ") sent again without being named: " << shown;
  }
  // The record took every removal the quota refused (with the room it
  // keeps in reserve): none of those writes is sent again.
  EXPECT_EQ(sentAgain, 0u);
  closeAll();
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDiskEpisodeTest, ::testing::ValuesIn(kEpisodeCases),
                         [](const ::testing::TestParamInfo<EpisodeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
