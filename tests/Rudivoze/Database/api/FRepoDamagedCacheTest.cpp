// A disk cache damaged between two runs of the client: pending writes made
// while the server was down, the cache's files then damaged, and the next
// start with the server up. The client must not crash, must send every
// pending write LevelDB can still recover (judged by LevelDB's Python
// binding on a copy of the damaged files), and must say in one warning line
// how many writes it kept and what it could not read.
//
// And a cache folder that cannot be made names the folder and the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/persistence/FPersistenceManager.h"
#include "Rudivoze/Database/persistence/FTrackedQuery.h"
#include "Rudivoze/Database/sync/FQueryParams.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/support/ExternalTool.h"

namespace damaged_cache_test {

namespace fs = std::filesystem;
using morvi_test::DatabaseApiTest;
using morvi_test::DatabaseLogLines;
using morvi_test::kNamespace;

constexpr int kWrites = 89;
constexpr const char* kSession = "damage-session";

// The write ids LevelDB can recover from a copy of a damaged database: it
// is opened as it is (LevelDB's recovery) and read to the end; when that
// fails it is repaired first, as LevelDB's repair tool does. Prints the
// "path" of every record kept, one a line.
constexpr const char* kJudge = R"(
import json, os, sys, plyvel
path = sys.argv[1]
def record(k, v):
    # A record LevelDB hands back damaged is no write either.
    try:
        r = json.loads(v)
        return r["path"] if str(r["id"]).encode() == k else None
    except Exception:
        return None
def read():
    db = plyvel.DB(path, create_if_missing=False)
    try:
        found = [record(k, v) for k, v in db.iterator(verify_checksums=True)
                 if not k.startswith(b"legacy/")]
        return [p for p in found if p]
    finally:
        db.close()
try:
    if not os.path.exists(os.path.join(path, "CURRENT")):
        raise Exception("no CURRENT")
    paths = read()
except Exception:
    plyvel.repair_db(path, paranoid_checks=True)
    paths = read()
for p in paths:
    print(p)
)";

void flipBytes(const std::string& file, double at, size_t count) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << file;
  f.seekg(0, std::ios::end);
  const auto size = static_cast<size_t>(f.tellg());
  ASSERT_GT(size, count) << file;
  const size_t offset = std::min(static_cast<size_t>(size * at), size - count);
  std::string bytes(count, '\0');
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(bytes.data(), static_cast<std::streamsize>(count));
  for (char& c : bytes) c = static_cast<char>(~c);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(count));
}

// The one file of the folder, not empty, whose name holds `part`.
std::string onlyFile(const std::string& folder, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(part) != std::string::npos && entry.file_size() > 0)
      found.push_back(entry.path().string());
  }
  EXPECT_EQ(found.size(), 1u) << folder << " " << part;
  return found.empty() ? std::string() : found.front();
}

struct Damage {
  const char* name;
  // The databases have been opened again once (their logs turned into
  // tables) before the damage.
  bool compacted;
  // Damages the cache folder.
  void (*apply)(const std::string& cache);
  // The code of the line that counts what was kept and lost, and texts it
  // must hold besides the count.
  const char* code;
  std::vector<std::string> says;
  // What the line about the server cache must hold, when it is damaged.
  const char* serverCacheSays = nullptr;
};

void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

class DamagedCacheTest : public DatabaseApiTest, public ::testing::WithParamInterface<Damage> {
 protected:
  services::DatabaseServer::Options serverOptions;

  void SetUp() override {
    DatabaseApiTest::SetUp();
    serverOptions.port = db.server->port();
  }

  void setServerUp(bool up) {
    if (up && !db.server) db.start(serverOptions);
    if (!up && db.server) db.server.reset();
  }

  std::string cacheFolder() const {
    return os::FileManager::join(
        FLevelDBStorageEngine::rudivozeDir(),
        FLevelDBStorageEngine::sessionFolder(kSession, host + "_" + kNamespace));
  }

  size_t pending(const std::shared_ptr<FIRDatabase>& database) {
    size_t n = 0;
    auto repo = database->ensureRepo();
    FIRDatabaseQuery::sharedQueue()->sync([&] {
      if (repo->persistenceManager()) n = repo->persistenceManager()->userWrites().size();
    });
    return n;
  }

  // Server data an earlier session cached, then a run of the client with
  // the server down that leaves kWrites pending writes in the cache.
  void writeWhileOffline(bool compacted) {
    auto engine = FLevelDBStorageEngine::engineForSession(kSession, host + "_" + kNamespace);
    ASSERT_TRUE(engine);
    os::Dictionary cached;
    for (int i = 0; i < 400; ++i) cached["c" + std::to_string(i)] = "cached text " + std::to_string(i);
    ASSERT_TRUE(engine->updateServerCache(FSnapshotUtilities::nodeFrom(os::Value(cached)),
                                          FPath("/cached"), false));
    // Kept as a complete query, so the next start reads it from the disk.
    ASSERT_TRUE(engine->saveTrackedQuery(FTrackedQuery(
        1, std::make_shared<const FQuerySpec>(FPath::pathWithString("/cached"),
                                              FQueryParams::defaultInstance()),
        1, false, true)));
    engine->close();
    engine.reset();
    setServerUp(false);
    auto database = open(true, kSession);
    for (int i = 0; i < kWrites; ++i) {
      database->reference()
          .child("df/w" + std::to_string(100 + i))
          .setValue("value " + std::to_string(i) + " written while the server was down");
    }
    ASSERT_TRUE(eventually([&] { return pending(database) == size_t(kWrites); }, 0));
    database.reset();
    closeAll();
    if (compacted) {
      // Opened again: LevelDB turns the logs into tables.
      engine = FLevelDBStorageEngine::engineForSession(kSession, host + "_" + kNamespace);
      ASSERT_TRUE(engine);
      engine->close();
    }
  }

  // The record paths LevelDB can recover from the damaged writes database.
  std::set<std::string> judged() {
    const std::string copy = container.path().string() + "/judge";
    fs::remove_all(copy);
    fs::copy(cacheFolder() + "/writes", copy, fs::copy_options::recursive);
    morvi_test::ToolResult result = morvi_test::runPython(kJudge, {copy});
    EXPECT_EQ(result.exitCode(), 0) << result.output;
    std::set<std::string> paths;
    size_t start = 0;
    while (start < result.output.size()) {
      size_t end = result.output.find('\n', start);
      if (end == std::string::npos) end = result.output.size();
      if (end > start) paths.insert(result.output.substr(start, end - start));
      start = end + 1;
    }
    return paths;
  }
};

TEST_P(DamagedCacheTest, RecoverableWritesAreSentAndTheLossIsCountedInOneLine) {
  const Damage& damage = GetParam();
  writeWhileOffline(damage.compacted);
  damage.apply(cacheFolder());
  const std::set<std::string> recoverable = judged();
  // The damage costs something LevelDB can still read around, or nothing.
  ASSERT_GT(recoverable.size(), 0u);

  DatabaseLogLines log;
  setServerUp(true);
  auto database = open(true, kSession);
  // The server cache is read too.
  auto seen = watch(database->reference().child("cached"));
  ASSERT_TRUE(eventually([&] {
    return db.server->requestCount("p") >= recoverable.size() && pending(database) == 0;
  }));
  ASSERT_TRUE(eventually([&] { return seen->size() > 0; }));

  // Every write LevelDB recovers reached the server, once.
  EXPECT_EQ(db.server->requestCount("p"), recoverable.size());
  for (std::string path : recoverable) {
    if (path.ends_with('/')) path.pop_back();
    const std::string id = path.substr(path.rfind("/w") + 2);
    EXPECT_EQ(db.server->data(kNamespace, path),
              os::Value("value " + std::to_string(std::stoi(id) - 100) +
                        " written while the server was down"))
        << path;
  }

  // One warning line counts what was kept and names what was lost.
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines) {
      if (l.starts_with(std::string(damage.code) + " ") &&
          l.find("pending writes") != std::string::npos)
        lines.push_back(l);
    }
  }
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log.lines);
  const std::string& line = lines.front();
  EXPECT_NE(line.find("kept " + std::to_string(recoverable.size()) + " pending writes"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("could not read"), std::string::npos) << line;
  for (const std::string& text : damage.says) EXPECT_NE(line.find(text), std::string::npos) << line;
  EXPECT_FALSE(log.has("I-RDB038027")) << "the client ran without its cache";
  EXPECT_FALSE(log.has("I-RDB076038 Unrecognized"));
  if (damage.serverCacheSays) {
    // The server cache's damage has a line of its own.
    std::lock_guard<std::mutex> g(log.mu);
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [&](const std::string& l) {
                              return l.starts_with("I-RDB076050") &&
                                     l.find("'server_data'") != std::string::npos &&
                                     l.find(damage.serverCacheSays) != std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(log.lines);
  }

  // The next start finds a sound cache: nothing more to say, nothing sent
  // again.
  closeAll();
  {
    DatabaseLogLines again;
    const size_t before = db.server->requestCount("p");
    auto next = open(true, kSession);
    ASSERT_TRUE(eventually([&] { return connected(next); }));
    EXPECT_EQ(pending(next), 0u);
    EXPECT_EQ(db.server->requestCount("p"), before);
    EXPECT_FALSE(again.has("I-RDB076050"));
    EXPECT_FALSE(again.has("I-RDB076009"));
    EXPECT_FALSE(again.has("I-RDB076038"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedCacheTest,
    ::testing::Values(
        Damage{"FlippedWritesTable", true,
               [](const std::string& cache) {
                 flipBytes(onlyFile(cache + "/writes", ".ldb"), 0.5, 64);
               },
               "I-RDB076050",
               {"Repaired", ".ldb", "Corruption"}},
        Damage{"WritesLogCutToHalf", false,
               [](const std::string& cache) {
                 const std::string log = onlyFile(cache + "/writes", ".log");
                 fs::resize_file(log, fs::file_size(log) / 2);
               },
               "I-RDB076050",
               {"writes/0000", ".log: the file ends inside a record"}},
        Damage{"ManifestRemoved", true,
               [](const std::string& cache) {
                 fs::remove(onlyFile(cache + "/writes", "MANIFEST-"));
               },
               "I-RDB076050",
               {"Repaired", "MANIFEST", "Corruption"}},
        Damage{"VersionGarbage", true,
               [](const std::string& cache) {
                 std::ofstream(cache + "/version", std::ios::trunc) << "garbage";
               },
               "I-RDB076038",
               {"'garbage'", "could not read 0"}},
        Damage{"CurrentRemovedAndServerCacheTableFlipped", true,
               [](const std::string& cache) {
                 fs::remove(cache + "/writes/CURRENT");
                 flipBytes(onlyFile(cache + "/server_data", ".ldb"), 0.5, 64);
               },
               "I-RDB076050",
               {"Repaired", "writes/CURRENT: missing"},
               ".ldb: Corruption"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST_F(DatabaseApiTest, CacheFolderThatCannotBeMadeIsNamedWithTheReason) {
  struct Case {
    const char* name;
    // Makes the folder impossible to create; false when this system cannot.
    bool (*prevent)(const std::string& documents);
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a file in the way",
       [](const std::string& documents) {
         fs::create_directories(documents);
         std::ofstream(documents + "/rudivoze") << "not a folder";
         return true;
       },
       "Not a directory"},
      {"a folder without write permission",
       [](const std::string& documents) {
         // The superuser writes anywhere: the case needs another user.
         if (geteuid() == 0) return false;
         fs::create_directories(documents);
         return chmod(documents.c_str(), 0555) == 0;
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    const std::string documents = os::Container::documents();
    fs::remove_all(documents);
    if (!c.prevent(documents)) continue;
    DatabaseLogLines log;
    auto database = open(true, "unmade");
    database->reference().child("x").setValue(1);
    ASSERT_TRUE(eventually([&] { return log.has("I-RDB038027"); }, 0)) << c.name;
    std::string line;
    {
      std::lock_guard<std::mutex> g(log.mu);
      for (const auto& l : log.lines)
        if (l.starts_with("I-RDB038027")) line = l;
    }
    EXPECT_NE(line.find(FLevelDBStorageEngine::rudivozeDir() + "/unmade"), std::string::npos)
        << c.name << ": " << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << c.name << ": " << line;
    closeAll();
    chmod(documents.c_str(), 0755);
  }
}

}  // namespace damaged_cache_test
