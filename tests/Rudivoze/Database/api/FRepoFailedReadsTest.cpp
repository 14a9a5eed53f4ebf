// A disk cache one of whose files cannot be read for one launch: the reads,
// looks (fstat) or opens of that file fail (an I/O error, no memory, no
// descriptors) while the client starts offline and the user makes a write;
// then the failures pass, and the process is killed. The next launch, with
// the server up, must find the cache whole: every pending write sent once
// (the killed launch's own included), none of those the record of
// acknowledged writes names sent at all, every cached value there, nothing
// repaired, moved aside or given up, and the killed launch's lines true.
//
// A listing of one of the cache's folders that fails (every Nth call of
// it, for every N up to 30; no memory, an I/O error) is no shorter
// listing, and a look at CURRENT that fails is no "absent": each offline
// launch either finds every pending write and cached value, or leaves the
// cache closed for now, and nothing is repaired, deleted or made anew.
//
// A table whose bytes were overwritten is still repaired and said to be
// damaged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Rudivoze/Database/persistence/FAcknowledgedWrites.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/persistence/FTrackedQuery.h"
#include "Rudivoze/Database/snapshot/FCompoundWrite.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FQueryParams.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/api/ChildClient.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/support/FailingReads.h"
#include "tests/support/SpawnSelf.h"

namespace failed_reads_test {

namespace fs = std::filesystem;
using morvi_test::pendingWrites;
using morvi_test::SessionCacheTest;
using morvi_test::DatabaseLogLines;
using morvi_test::FailingCalls;
using morvi_test::FailingReads;
using morvi_test::kNamespace;

constexpr const char* kSession = "failed-reads";
constexpr const char* kChildVariable = "MORVI_FAILED_READS_CHILD";
// Pending writes 0..23: in each dozen, ten sets and two merges; the first
// dozen in a table, the second in the log.
constexpr int kPending = 24;
// Acknowledged before the last run ended, their removal refused: named by
// the record of acknowledged writes, still in the writes database.
const std::set<int64_t> kAcknowledged = {5, 17};
constexpr int kCachedInTable = 50;
constexpr int kCachedInLog = 10;

bool isMerge(int64_t id) {
  return id % 12 >= 10;
}
std::string pathOf(int64_t id) {
  return isMerge(id) ? "/pm/m" + std::to_string(id) : "/pw/s" + std::to_string(id);
}
os::Value valueOf(int64_t id) {
  if (isMerge(id)) return os::Value(os::Dictionary{{"a", id}, {"b", "x" + std::to_string(id)}});
  return os::Value("v" + std::to_string(id));
}
os::Value cached(const char* prefix, int count) {
  os::Dictionary values;
  for (int i = 0; i < count; ++i)
    values[prefix + std::to_string(i)] = "cached value " + std::to_string(i);
  return os::Value(values);
}

// The file whose calls fail, by its place in the cache.
enum class File {
  kWritesTable,
  kWritesLog,
  kWritesCurrent,
  kWritesManifest,
  kWritesLock,
  kServerTable,
  kServerLog,
  kServerCurrent,
  kServerManifest,
  kServerLock,
  kAcknowledged,
};

struct Case {
  File file;
  const char* calls;
  int error;
};

std::string fileName(File file) {
  switch (file) {
    case File::kWritesTable: return "WritesTable";
    case File::kWritesLog: return "WritesLog";
    case File::kWritesCurrent: return "WritesCurrent";
    case File::kWritesManifest: return "WritesManifest";
    case File::kWritesLock: return "WritesLock";
    case File::kServerTable: return "ServerDataTable";
    case File::kServerLog: return "ServerDataLog";
    case File::kServerCurrent: return "ServerDataCurrent";
    case File::kServerManifest: return "ServerDataManifest";
    case File::kServerLock: return "ServerDataLock";
    case File::kAcknowledged: return "AcknowledgedRecord";
  }
  return "?";
}

std::string caseName(const Case& c) {
  std::string calls = c.calls;
  calls[0] = static_cast<char>(std::toupper(calls[0]));
  return fileName(c.file) + calls + morvi_test::errnoName(c.error);
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << caseName(c);
}

// Every case: each file of the cache with its reads failing (EIO, ENOMEM),
// its looks failing (EIO) and its opens failing (EMFILE). LOCK is never
// read, only opened and looked at.
std::vector<Case> allCases() {
  std::vector<Case> cases;
  for (File file :
       {File::kWritesTable, File::kWritesLog, File::kWritesCurrent, File::kWritesManifest,
        File::kWritesLock, File::kServerTable, File::kServerLog, File::kServerCurrent,
        File::kServerManifest, File::kServerLock, File::kAcknowledged}) {
    const bool lock = file == File::kWritesLock || file == File::kServerLock;
    if (!lock) {
      cases.push_back({file, "read", EIO});
      cases.push_back({file, "read", ENOMEM});
    }
    cases.push_back({file, "fstat", EIO});
    cases.push_back({file, "open", EMFILE});
  }
  return cases;
}

// The child: one launch with the server down. The calls fail from its
// start through the user's write; then they pass, and the child says, once
// its write is stored in the cache, how many calls failed and its lines,
// and waits to be killed.
TEST(FailedReadsChild, WritesOnceOfflineAndWaitsToBeKilled) {
  const std::optional<morvi_test::ParentSetting> parent =
      morvi_test::adoptParentSetting(kChildVariable);
  if (!parent) GTEST_SKIP() << "only run as the failed-reads cases' child";
  ASSERT_TRUE(FailingReads::loaded());
  ASSERT_EQ(parent->extra.size(), 3u);
  DatabaseLogLines log;
  FailingReads::arm(FailingCalls{parent->extra[0], parent->extra[1],
                                 std::atoi(parent->extra[2].c_str())});
  std::shared_ptr<FIRDatabaseConfig> config;
  auto database = morvi_test::openPersistentDatabase(parent->host, kSession, &config);
  auto repo = database->ensureRepo();
  database->reference().child("new").setValue("made in the failing launch");
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  const unsigned long failed = FailingReads::failed();
  FailingReads::disarm();
  // Stored: by the cache opened at the start, or by the one opened since.
  auto stored = [&] {
    bool found = false;
    FIRDatabaseQuery::sharedQueue()->sync([&] {
      if (!repo->persistenceManager()) return;
      for (const auto& write : repo->persistenceManager()->userWrites())
        found = found || write->path()->toString() == "/new";
    });
    return found || log.has("I-RDB038030");
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!stored() && std::chrono::steady_clock::now() < deadline)
    os::dispatch::waitUntil(stored, 0.1);
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const std::string& line : log.lines) morvi_test::say("line " + line);
  }
  morvi_test::say("failed " + std::to_string(failed));
  morvi_test::say(stored() ? "stored" : "not stored");
  for (;;) pause();
}

class FailedReadsFixture : public SessionCacheTest {
 protected:
  FailedReadsFixture() : SessionCacheTest(kSession) {}

  static void save(FLevelDBStorageEngine& cache, int64_t id) {
    if (isMerge(id)) {
      const os::Value value = valueOf(id);
      ASSERT_TRUE(cache.saveUserMerge(
          *FCompoundWrite::compoundWriteWithValueDictionary(*value.getDictionary()),
          FPath(pathOf(id)), id));
    } else {
      ASSERT_TRUE(cache.saveUserOverwrite(FSnapshotUtilities::nodeFrom(valueOf(id)),
                                          FPath(pathOf(id)), id));
    }
  }

  // Cached values and their complete query, and the first dozen pending
  // writes, turned into tables by an open; then the second dozen and more
  // cached values, left in the logs; and the record naming two of them
  // acknowledged.
  void makeCache() {
    auto cache = engine();
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->updateServerCache(
        FSnapshotUtilities::nodeFrom(cached("t", kCachedInTable)), FPath("/sd"), false));
    ASSERT_TRUE(cache->saveTrackedQuery(
        FTrackedQuery(1,
                      std::make_shared<const FQuerySpec>(FPath::pathWithString("/sd"),
                                                         FQueryParams::defaultInstance()),
                      1, false, true)));
    for (int64_t id = 0; id < kPending / 2; ++id) save(*cache, id);
    cache->close();
    cache = engine();
    ASSERT_TRUE(cache);
    cache->close();
    cache = engine();
    ASSERT_TRUE(cache);
    ASSERT_TRUE(cache->updateServerCache(
        FSnapshotUtilities::nodeFrom(cached("l", kCachedInLog)), FPath("/sd2"), false));
    for (int64_t id = kPending / 2; id < kPending; ++id) save(*cache, id);
    cache->close();
    cache.reset();
    FAcknowledgedWrites record(cacheFolder());
    ASSERT_TRUE(record.open());
    ASSERT_TRUE(record.record({kAcknowledged.begin(), kAcknowledged.end()}).empty());
    for (const char* folder : {"writes", "server_data"}) {
      ASSERT_EQ(namesIn(folder, ".ldb").size(), 1u) << folder;
      ASSERT_EQ(namesIn(folder, ".log").size(), 1u) << folder;
      ASSERT_EQ(namesIn(folder, "MANIFEST-").size(), 1u) << folder;
    }
  }

  // The names in a database folder that hold `part`.
  std::vector<std::string> namesIn(const std::string& folder, const std::string& part) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cacheFolder() + "/" + folder)) {
      const std::string name = entry.path().filename().string();
      if (name.find(part) != std::string::npos && entry.file_size() > 0) names.push_back(name);
    }
    return names;
  }

  // The end of the path whose calls fail.
  std::string faultPath(File file) const {
    const auto one = [&](const char* folder, const char* part) {
      const std::vector<std::string> names = namesIn(folder, part);
      return std::string(folder) + "/" + (names.empty() ? std::string("none") : names.front());
    };
    switch (file) {
      case File::kWritesTable: return one("writes", ".ldb");
      case File::kWritesLog: return one("writes", ".log");
      case File::kWritesCurrent: return "writes/CURRENT";
      case File::kWritesManifest: return one("writes", "MANIFEST-");
      case File::kWritesLock: return "writes/LOCK";
      case File::kServerTable: return one("server_data", ".ldb");
      case File::kServerLog: return one("server_data", ".log");
      case File::kServerCurrent: return "server_data/CURRENT";
      case File::kServerManifest: return one("server_data", "MANIFEST-");
      case File::kServerLock: return "server_data/LOCK";
      case File::kAcknowledged: return repoKey() + "/" + FAcknowledgedWrites::kFileName;
    }
    return {};
  }

  // What the cache gave up or set aside, anywhere in its folder.
  std::vector<std::string> setAside() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(cacheFolder())) {
      const std::string name = entry.path().filename().string();
      if (name == "lost" || name.find(".damaged") != std::string::npos ||
          name.find("moved-aside") != std::string::npos || name.find("repair-") == 0)
        found.push_back(entry.path().string());
    }
    return found;
  }

  struct ChildRun {
    std::vector<std::string> lines;
    unsigned long failed = 0;
    std::string end;
  };
  // The launch that fails `calls` of the file at `path`, killed once its
  // write is stored.
  ChildRun runFailingLaunch(const std::string& path, const std::string& calls, int error) {
    ChildRun run;
    int output = -1;
    std::vector<std::string> env = morvi_test::childSetting(
        kChildVariable, container.path().string(), db, host, {path, calls, std::to_string(error)});
    env.push_back(std::string("LD_PRELOAD=") + morvi_test::failingReadsLibrary());
    const pid_t pid = morvi_test::spawnSelfWithOutput(
        "FailedReadsChild.WritesOnceOfflineAndWaitsToBeKilled", env, &output);
    EXPECT_GT(pid, 0);
    if (pid <= 0) return run;
    morvi_test::ChildLines lines(output);
    for (;;) {
      const std::string line = lines.next();
      if (line.starts_with("line ")) {
        run.lines.push_back(line.substr(5));
      } else if (line.starts_with("failed ")) {
        run.failed = std::stoul(line.substr(7));
      } else {
        run.end = line;
        break;
      }
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(output);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      run.end += ", and the child ended by itself (status " + std::to_string(status) + ")" +
                 lines.runner();
    return run;
  }

  // The next launch, with the server up: every pending write but the
  // acknowledged ones reaches the server once, the failing launch's own
  // too (when it made one); nothing is said about damage.
  void expectEverySentOnceByANormalLaunch(bool failingLaunchWrote = true) {
    setServerUp(true);
    DatabaseLogLines log;
    const size_t sets = kPending - std::count_if(kAcknowledged.begin(), kAcknowledged.end(),
                                                 [](int64_t id) { return !isMerge(id); }) -
                        kPending / 6 + (failingLaunchWrote ? 1 : 0);
    const size_t merges = kPending / 6;
    auto database = open(true, kSession);
    ASSERT_TRUE(eventually([&] {
      return connected(database) && pendingWrites(database) == 0 &&
             db.server->requestCount("p") >= sets && db.server->requestCount("m") >= merges;
    }));
    // Nothing more comes.
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    EXPECT_EQ(db.server->requestCount("p"), sets);
    EXPECT_EQ(db.server->requestCount("m"), merges);
    for (int64_t id = 0; id < kPending; ++id) {
      const os::Value at = db.server->data(kNamespace, pathOf(id));
      if (kAcknowledged.count(id)) {
        EXPECT_TRUE(at.isNull()) << pathOf(id) << " was acknowledged, and sent again";
      } else {
        EXPECT_EQ(at, valueOf(id)) << pathOf(id);
      }
    }
    EXPECT_EQ(db.server->data(kNamespace, "/new"),
              failingLaunchWrote ? os::Value("made in the failing launch") : os::Value());
    for (const char* code : {"I-RDB076050", "I-RDB076009", "I-RDB076053", "I-RDB038027",
                             "I-RDB038029", "I-RDB076062"})
      EXPECT_FALSE(log.has(code)) << code;
    {
      std::lock_guard<std::mutex> g(log.mu);
      for (const std::string& line : log.lines) {
        EXPECT_EQ(line.find("damaged"), std::string::npos) << line;
        EXPECT_EQ(line.find("may be sent again"), std::string::npos) << line;
      }
    }
    closeAll();
  }

  // Every cached value is in the cache, and its query still complete.
  void expectEveryCachedValue() {
    auto cache = engine();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->serverCacheAtPath(FPath("/sd"))->valForExport(false),
              cached("t", kCachedInTable));
    EXPECT_EQ(cache->serverCacheAtPath(FPath("/sd2"))->valForExport(false),
              cached("l", kCachedInLog));
    bool complete = false;
    for (const auto& query : cache->loadTrackedQueries())
      complete = complete || (query->queryId() == 1 && query->isComplete());
    EXPECT_TRUE(complete) << "the cached values' query is no longer complete";
    cache->close();
  }
};

class FailedReadsTest : public FailedReadsFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(FailedReadsTest, NothingIsGivenUpAndEveryWriteIsSentOnce) {
  const Case& c = GetParam();
  makeCache();
  const std::string path = faultPath(c.file);
  setServerUp(false);
  const ChildRun run = runFailingLaunch(path, c.calls, c.error);
  ASSERT_EQ(run.end, "stored") << ::testing::PrintToString(run.lines);
  ASSERT_GT(run.failed, 0u) << "no call of " << path << " failed";

  // Nothing was repaired, moved aside or given up.
  EXPECT_EQ(setAside(), std::vector<std::string>{});
  const auto said = [&](const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : run.lines)
      if (line.starts_with(prefix)) found.push_back(line);
    return found;
  };
  for (const char* code : {"I-RDB076050", "I-RDB076009", "I-RDB076053", "I-RDB076036",
                           "I-RDB038027", "I-RDB076072", "I-RDB076062"})
    EXPECT_EQ(said(code), std::vector<std::string>{}) << code;
  for (const std::string& line : run.lines) {
    EXPECT_EQ(line.find("damaged"), std::string::npos) << line;
    EXPECT_EQ(line.find("may be sent again"), std::string::npos) << line;
  }
  // One line says the cache could not be opened for now, naming the file
  // and the system's reason; one that it opened and stored the write.
  const std::vector<std::string> closed = said("I-RDB038029");
  EXPECT_EQ(closed.size(), 1u) << ::testing::PrintToString(run.lines);
  const std::string file = path.substr(path.rfind('/') + 1);
  for (const std::string& line : closed) {
    EXPECT_NE(line.find(file), std::string::npos) << line;
    EXPECT_NE(line.find(std::strerror(c.error)), std::string::npos) << line;
  }
  EXPECT_EQ(said("I-RDB038030").size(), 1u) << ::testing::PrintToString(run.lines);

  expectEverySentOnceByANormalLaunch();
  expectEveryCachedValue();
  EXPECT_EQ(setAside(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    EveryCacheFile, FailedReadsTest, ::testing::ValuesIn(allCases()),
    [](const ::testing::TestParamInfo<Case>& info) { return caseName(info.param); });

// What fails in the failed-listings case: the listings of one of the
// cache's folders (and of every folder below it), or the looks at one of
// its files.
struct ListingCase {
  const char* name;
  // The path below the cache's folder, as the failing calls match it: a
  // folder ends in "/" ("" for the cache's folder itself).
  const char* below;
  const char* calls;
  int error;
  // The folder a line about the failure names, below the cache's folder.
  const char* named;
  // N runs from 1 to this: a launch makes a few dozen listing calls, and a
  // dozen looks at CURRENT.
  unsigned long everyUpTo;
};

void PrintTo(const ListingCase& c, std::ostream* os) {
  *os << c.name << morvi_test::errnoName(c.error);
}

std::vector<ListingCase> listingCases() {
  std::vector<ListingCase> cases;
  for (int error : {ENOMEM, EIO}) {
    cases.push_back({"Writes", "writes/", "listing", error, "writes", 30});
    cases.push_back({"ServerData", "server_data/", "listing", error, "server_data", 30});
    cases.push_back({"CacheFolder", "", "listing", error, "", 30});
    // LevelDB asks whether CURRENT is there before it opens a database.
    cases.push_back({"WritesCurrentLook", "writes/CURRENT", "fstatat", error, "writes", 8});
  }
  return cases;
}

class FailedListingsTest : public FailedReadsFixture,
                           public ::testing::WithParamInterface<ListingCase> {
 protected:
  static bool cacheOpen(const std::shared_ptr<FIRDatabase>& database) {
    bool open = false;
    auto repo = database->ensureRepo();
    FIRDatabaseQuery::sharedQueue()->sync([&] { open = repo->persistenceManager() != nullptr; });
    return open;
  }
};

// One process runs every launch of a case, each N in turn: every Nth call
// fails from the launch's start until its repo is gone.
TEST_P(FailedListingsTest, EachLaunchFindsTheWholeCacheOrLeavesItClosedForNow) {
  MORVI_UNDER_FAILING_READS();
  const ListingCase& c = GetParam();
  makeCache();
  setServerUp(false);
  const std::string failing = repoKey() + "/" + c.below;
  const std::string named = c.named[0] ? repoKey() + "/" + c.named : repoKey();
  // The pending writes the cache holds: the acknowledged ones are not read
  // back.
  const size_t pending = kPending - kAcknowledged.size();
  unsigned long opened = 0;
  for (unsigned long every = 1; every <= c.everyUpTo; ++every) {
    SCOPED_TRACE("one in every " + std::to_string(every) + " " + c.calls + " calls of " + failing +
                 " fails");
    DatabaseLogLines log;
    FailingReads::arm(FailingCalls{failing, c.calls, c.error, every});
    auto database = open(true, kSession);
    auto seen = watch(database->reference().child("sd"));
    const size_t loaded = pendingWrites(database);
    if (cacheOpen(database)) {
      ++opened;
      EXPECT_EQ(loaded, pending);
      EXPECT_TRUE(eventually([&] { return seen->size() > 0; }, 0));
      EXPECT_EQ(seen->last(), cached("t", kCachedInTable));
      EXPECT_FALSE(log.has("I-RDB038029"));
    } else {
      // Closed for now, in one line naming the folder and the system's
      // reason; opened at a later launch.
      std::vector<std::string> closed;
      {
        std::lock_guard<std::mutex> g(log.mu);
        for (const std::string& line : log.lines)
          if (line.starts_with("I-RDB038029")) closed.push_back(line);
      }
      ASSERT_EQ(closed.size(), 1u) << ::testing::PrintToString(log.lines);
      EXPECT_NE(closed.front().find(named), std::string::npos) << closed.front();
      EXPECT_NE(closed.front().find(std::strerror(c.error)), std::string::npos) << closed.front();
    }
    database.reset();
    closeAll();
    EXPECT_GT(FailingReads::failed(), 0u) << "no call failed";
    FailingReads::disarm();
    // Nothing was repaired, deleted, set aside or given up.
    for (const char* code : {"I-RDB076050", "I-RDB076009", "I-RDB076053", "I-RDB076036",
                             "I-RDB038027", "I-RDB076081", "I-RDB076062"})
      EXPECT_FALSE(log.has(code)) << code << ": " << ::testing::PrintToString(log.lines);
    EXPECT_EQ(setAside(), std::vector<std::string>{});
    if (::testing::Test::HasFatalFailure()) return;
  }
  // A launch whose failures miss every listing the open needs whole opens
  // the cache (with the cache's whole folder failing, none does).
  std::printf("%lu of %lu launches opened the cache, the others left it closed for now\n", opened,
              c.everyUpTo);
  expectEverySentOnceByANormalLaunch(false);
  expectEveryCachedValue();
  EXPECT_EQ(setAside(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EveryCacheFolder, FailedListingsTest, ::testing::ValuesIn(listingCases()),
                         [](const ::testing::TestParamInfo<ListingCase>& info) {
                           return info.param.name + morvi_test::errnoName(info.param.error);
                         });

// Bytes of a table overwritten: that is damage, repaired as before and said
// in one line.
TEST_F(FailedReadsFixture, ATableWithOverwrittenBytesIsStillRepairedAndSaidToBeDamaged) {
  makeCache();
  const std::string table = cacheFolder() + "/" + faultPath(File::kWritesTable);
  {
    std::fstream f(table, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(static_cast<std::streamoff>(fs::file_size(table) / 4));
    const std::string garbage(64, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  setServerUp(false);
  DatabaseLogLines log;
  auto database = open(true, kSession);
  pendingWrites(database);
  ASSERT_TRUE(eventually([&] { return log.has("I-RDB076050"); }, 0));
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const std::string& line : log.lines)
      if (line.starts_with("I-RDB076050")) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines);
  EXPECT_NE(lines.front().find("Repaired the damaged database persistence file 'writes'"),
            std::string::npos)
      << lines.front();
  EXPECT_NE(lines.front().find("Corruption"), std::string::npos) << lines.front();
  EXPECT_FALSE(log.has("I-RDB038029"));
  closeAll();
  EXPECT_TRUE(fs::exists(cacheFolder() + "/writes/lost")) << "the damaged table was not kept";
}

}  // namespace failed_reads_test
