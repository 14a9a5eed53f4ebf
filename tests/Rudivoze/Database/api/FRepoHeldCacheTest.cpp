// A cache folder another process holds: a client that starts on it leaves
// every file as it is and runs without its disk cache, and says so in one
// line; the process that holds it goes on, and what it stored is there at
// the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/utilities/FPath.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/api/ChildClient.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/support/SpawnSelf.h"

namespace {

namespace fs = std::filesystem;
using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;

constexpr const char* kHeldSession = "held-session";
constexpr const char* kHeldChildVariable = "MORVI_HELD_CACHE_CHILD";
constexpr int kChildren = 300;

os::Value version(const std::string& v) {
  os::Dictionary children;
  for (int i = 0; i < kChildren; ++i) children["c" + std::to_string(i)] = os::Value(v);
  return os::Value(children);
}

// Every file below `folder` with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(it->path(), folder).string()] = bytes.str();
  }
  return files;
}

// Process A: the client with its cache and a listener on /sd; says "v1"
// once it holds the 300 children, then "v2" once the server's newer value
// arrived, closes its cache and says "closed".
TEST(HeldCacheChild, ListensUntilTheNewerValue) {
  os::dispatch::VirtualTime vt;
  const std::optional<morvi_test::ParentSetting> parent =
      morvi_test::adoptParentSetting(kHeldChildVariable);
  if (!parent) GTEST_SKIP() << "only run as the held cache case's child";
  std::shared_ptr<FIRDatabaseConfig> config;
  auto database = morvi_test::openPersistentDatabase(parent->host, kHeldSession, &config);
  auto seen = std::make_shared<morvi_test::SeenValues>();
  database->reference().child("sd").observeEventType(
      FIRDataEventTypeValue, [seen](const FIRDataSnapshot& s) { seen->add(s.value()); });
  auto waitFor = [&](const os::Value& value) {
    auto has = [&] { return seen->last() == value; };
    for (int i = 0; i < 2400 && !has(); ++i) {
      if (!os::dispatch::waitUntil(has, 0.05)) vt.advance(0.5);
    }
    return has();
  };
  if (!waitFor(version("v1"))) {
    morvi_test::say("no v1");
    for (;;) pause();
  }
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  morvi_test::say("v1");
  const bool v2 = waitFor(version("v2"));
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  database.reset();
  FRepoManager::disposeRepos(config);
  for (int i = 0; i < 20; ++i) {
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    if (os::dispatch::drainMain() == 0) break;
  }
  morvi_test::say(v2 ? "closed" : "no v2");
  for (;;) pause();
}

class HeldCacheTest : public DatabaseApiTest {
 protected:
  std::string cacheFolder() {
    return os::FileManager::join(
        FLevelDBStorageEngine::rudivozeDir(),
        FLevelDBStorageEngine::sessionFolder(kHeldSession, host + "_" + kNamespace));
  }
};

TEST_F(HeldCacheTest, AStartBesideAProcessThatHoldsTheCacheLeavesItsFilesAlone) {
  db.server->setData(kNamespace, "/sd", version("v1"));
  int output = -1;
  const pid_t pid = morvi_test::spawnSelfWithOutput(
      "HeldCacheChild.ListensUntilTheNewerValue",
      {morvi_test::childSetting(kHeldChildVariable, container.path().string(), db, host)},
      &output);
  ASSERT_GT(pid, 0);
  morvi_test::ChildLines lines(output, 120);
  auto end = [&] {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(output);
  };
  const std::string first = lines.next();
  if (first != "v1") {
    end();
    FAIL() << first << "\n" << lines.runner();
  }

  // The server data loses its CURRENT while A runs; B starts on the folder.
  const fs::path serverData = fs::path(cacheFolder()) / "server_data";
  ASSERT_TRUE(fs::remove(serverData / "CURRENT"));
  const auto before = filesBelow(cacheFolder());
  std::vector<std::string> fromB;
  {
    morvi_test::DatabaseLogLines log;
    auto database = open(true, kHeldSession);
    auto seenByB = watch(database->reference().child("sd"));
    EXPECT_TRUE(eventually([&] { return seenByB->last() == version("v1"); }));
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    EXPECT_EQ(filesBelow(cacheFolder()), before) << "B changed A's files";
    closeAll();
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines)
      if (l.rfind("I-RDB0760", 0) == 0 && l.rfind("I-RDB076046 ", 0) != 0) fromB.push_back(l);
  }
  ASSERT_EQ(fromB.size(), 1u) << ::testing::PrintToString(fromB);
  EXPECT_EQ(fromB[0].rfind("I-RDB076072 The database folder ", 0), 0u) << fromB[0];
  EXPECT_NE(fromB[0].find("is held by another process"), std::string::npos) << fromB[0];
  EXPECT_NE(fromB[0].find(cacheFolder()), std::string::npos) << fromB[0];

  // The server moves on; A receives it and ends.
  db.server->write(kNamespace, "/sd", version("v2"));
  const std::string closed = lines.next();
  end();
  ASSERT_EQ(closed, "closed") << lines.runner();

  // A later start, offline: the cache holds v2 (read as the client's
  // start reads it; the lost CURRENT is repaired first).
  db.server.reset();
  auto cache = FLevelDBStorageEngine::engineForSession(kHeldSession, host + "_" + kNamespace);
  ASSERT_TRUE(cache);
  const os::Value cached = cache->serverCacheAtPath(FPath("sd"))->valForExport(false);
  cache->close();
  const os::Dictionary* children = cached.getDictionary();
  ASSERT_TRUE(children) << ::testing::PrintToString(cached);
  EXPECT_EQ(children->size(), static_cast<size_t>(kChildren));
  EXPECT_EQ(cached, version("v2"));
}

}  // namespace
