// Writes the server acknowledged while the disk was full are never sent
// again: not when the process ends before there is room again, nor when it
// is killed then. After the restart with room, every write reached the
// server once and what another client wrote meanwhile stays.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <thread>

#include "Rudivoze/Database/persistence/FCacheReserve.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "os/foundation/FileManager.h"
#include "os/net/Resolver.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"
#include "tests/support/SpawnSelf.h"

namespace {

using morvi_test::DatabaseApiTest;
using morvi_test::kNamespace;

constexpr const char* kFullDiskSession = "full-disk-session";
constexpr const char* kFullDiskChildVariable = "MORVI_FULL_DISK_CHILD";
constexpr int kFullDiskWrites = 8;

std::string fullDiskItemPath(int i) {
  return "/items/" + std::to_string(i);
}

// How many of the database log lines begin with `code`.
size_t countFullDiskLines(morvi_test::DatabaseLogLines& log, const std::string& code) {
  std::lock_guard<std::mutex> g(log.mu);
  return std::count_if(log.lines.begin(), log.lines.end(),
                       [&](const std::string& l) { return l.rfind(code + " ", 0) == 0; });
}

class FullDiskTest : public DatabaseApiTest {
 protected:
  // The cache's folder on the small disk.
  std::string cacheFolder() {
    return os::FileManager::join(
        FLevelDBStorageEngine::rudivozeDir(),
        FLevelDBStorageEngine::sessionFolder(kFullDiskSession, host + "_" + kNamespace));
  }

  // Waits until the server applied the first value of every item (each
  // write is stored in the cache before it is sent).
  void waitForItemsAtServer() {
    ASSERT_TRUE(eventually([&] {
      for (int i = 0; i < kFullDiskWrites; ++i)
        if (db.server->data(kNamespace, fullDiskItemPath(i)) != os::Value("first")) return false;
      return true;
    }));
  }

  // Space is back and the app starts again: it sends nothing but a new
  // write, every item reached the server once, and the value another
  // client set meanwhile stays.
  void restartAndExpectEachWriteOnce(morvi_test::SmallDisk& disk) {
    std::map<std::string, int> perPath;
    for (const auto& write : db.server->appliedWrites()) ++perPath[write["p"].asString()];
    for (int i = 0; i < kFullDiskWrites; ++i)
      EXPECT_EQ(perPath["items/" + std::to_string(i)], 1) << i;
    db.server->write(kNamespace, fullDiskItemPath(0), os::Value("newer"));
    disk.makeRoom();
    const size_t before = db.server->appliedWrites().size();
    auto database = open(true, kFullDiskSession);
    morvi_test::Completion marker;
    database->reference().child("marker").setValue(2, marker.block());
    ASSERT_TRUE(eventually([&] { return marker.isDone(); }));
    EXPECT_EQ(marker.error, nullptr);
    std::vector<std::string> sentAgain;
    const auto applied = db.server->appliedWrites();
    for (size_t i = before; i < applied.size(); ++i) sentAgain.push_back(applied[i]["p"].asString());
    EXPECT_EQ(sentAgain, std::vector<std::string>{"marker"});
    EXPECT_EQ(db.server->data(kNamespace, fullDiskItemPath(0)), os::Value("newer"));
    closeAll();
  }
};

TEST_F(FullDiskTest, WritesAcknowledgedOnAFullDiskAreNotSentAgainAfterTheProcessEnded) {
  morvi_test::SmallDisk disk(container.path() / "disk", 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  os::Container::setRoot(disk.path().string());
  auto database = open(true, kFullDiskSession);
  ASSERT_TRUE(eventually([&] { return connected(database); }));
  db.server->setWithholdReplies(true);
  std::vector<std::unique_ptr<morvi_test::Completion>> done;
  for (int i = 0; i < kFullDiskWrites; ++i) {
    done.push_back(std::make_unique<morvi_test::Completion>());
    database->reference().child("items").child(std::to_string(i)).setValue("first",
                                                                           done.back()->block());
  }
  waitForItemsAtServer();
  // The reserve is there while the disk has room.
  EXPECT_EQ(os::FileManager::fileSize(cacheFolder() + "/" + FCacheReserve::kFileName),
            std::optional<uint64_t>(FCacheReserve::kDefaultBytes));

  disk.fill();
  morvi_test::DatabaseLogLines log;
  // A write the full disk refuses: the next removal meets the refusal. It
  // too is acknowledged before the process ends, or it would rightly be
  // sent again at the next start.
  done.push_back(std::make_unique<morvi_test::Completion>());
  database->reference().child("large").setValue(std::string(32 * 1024, 'x'),
                                                done.back()->block());
  db.server->setWithholdReplies(false);
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : done)
      if (!d->isDone()) return false;
    return true;
  }));
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  // The disk refused a removal, and the reserve's room took it.
  ASSERT_GE(countFullDiskLines(log, "I-RDB076040"), 1u);
  EXPECT_TRUE(log.has("I-RDB076060 The disk is full: gave up the reserve "));
  EXPECT_FALSE(os::FileManager::exists(cacheFolder() + "/" + FCacheReserve::kFileName));
  {
    std::lock_guard<std::mutex> g(log.mu);
    for (const auto& l : log.lines) {
      if (l.rfind("I-RDB076040 ", 0) == 0) {
        EXPECT_NE(l.find("No space left on device"), std::string::npos) << l;
        break;
      }
    }
  }
  // The process ends while the disk is still full.
  closeAll();
  restartAndExpectEachWriteOnce(disk);
  // With room again, the reserve is made again.
  EXPECT_EQ(os::FileManager::fileSize(cacheFolder() + "/" + FCacheReserve::kFileName),
            std::optional<uint64_t>(FCacheReserve::kDefaultBytes));
}

// Reads the child's lines one at a time (generous real-time deadline).
class ChildLines {
 public:
  explicit ChildLines(int fd) : fd_(fd) {}
  std::string next() {
    for (;;) {
      const size_t pos = buffer_.find('\n');
      if (pos != std::string::npos) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        // The test runner's own lines are not the child's word.
        if (line.rfind('@', 0) == 0) return line.substr(1);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 120000) <= 0) return "stalled";
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "ended";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

void say(const std::string& line) {
  const std::string text = "@" + line + "\n";
  if (write(1, text.data(), text.size()) < 0) std::abort();
}

// The child of the killed case: connects to the parent's server with the
// cache on the parent's small disk and writes every item; once they are
// stored it fills the disk, makes a write the disk refuses and says
// "full"; once every write is acknowledged it says "refused" when the disk
// refused a removal (else "not refused"), and waits to be killed.
TEST(FullDiskChild, WritesUntilKilled) {
  const char* spec = std::getenv(kFullDiskChildVariable);
  if (!spec) GTEST_SKIP() << "only run as the killed case's child";
  std::istringstream in(spec);
  std::string root, host, caFile, hostsFile;
  std::getline(in, root, '\t');
  std::getline(in, host, '\t');
  std::getline(in, caFile, '\t');
  std::getline(in, hostsFile, '\t');
  os::dispatch::VirtualTime vt;
  os::Container::setRoot(root);
  os::net::Resolver::setHostsFile(hostsFile);
  FWebSocketTransportOptions transport;
  transport.extraCAFile = caFile;
  FWebSocketTransportOptions::setCurrent(transport);
  morvi_test::DatabaseLogLines log;

  auto info = std::make_shared<FRepoInfo>(host, true, kNamespace);
  info->clearInternalHostCache();
  auto config = std::make_shared<FIRDatabaseConfig>(
      kFullDiskSession,
      std::make_shared<FIRNoopAuthTokenProvider>(FIRDatabaseQuery::sharedQueue()));
  config->setPersistenceEnabled(true);
  auto database = std::make_shared<FIRDatabase>(std::weak_ptr<DUVEdo>(), info, config);
  std::vector<std::unique_ptr<morvi_test::Completion>> done;
  for (int i = 0; i < kFullDiskWrites; ++i) {
    done.push_back(std::make_unique<morvi_test::Completion>());
    database->reference().child("items").child(std::to_string(i)).setValue("first",
                                                                           done.back()->block());
  }
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  morvi_test::SmallDisk::fillFolder(root);
  // Acknowledged before the kill too, like every other write.
  done.push_back(std::make_unique<morvi_test::Completion>());
  database->reference().child("large").setValue(std::string(32 * 1024, 'x'),
                                                done.back()->block());
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  say("full");
  auto allDone = [&] {
    for (const auto& d : done)
      if (!d->isDone()) return false;
    return true;
  };
  // Real waits for the server; virtual time for the back-off.
  for (int i = 0; i < 2400 && !allDone(); ++i) {
    if (!os::dispatch::waitUntil(allDone, 0.05)) vt.advance(0.5);
  }
  FIRDatabaseQuery::sharedQueue()->sync([] {});
  say(allDone() && countFullDiskLines(log, "I-RDB076040") > 0 ? "refused" : "not refused");
  for (;;) pause();
}

TEST_F(FullDiskTest, WritesAcknowledgedOnAFullDiskAreNotSentAgainAfterTheProcessWasKilled) {
  morvi_test::SmallDisk disk(container.path() / "disk", 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  os::Container::setRoot(disk.path().string());
  db.server->setWithholdReplies(true);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const pid_t pid = morvi_test::spawnSelf(
      "FullDiskChild.WritesUntilKilled",
      {std::string(kFullDiskChildVariable) + "=" + disk.path().string() + "\t" + host + "\t" +
       db.ca->certificateFile() + "\t" + db.hostsFile},
      &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  ASSERT_GT(pid, 0);
  ChildLines lines(out[0]);
  // The child's writes are stored and at the server; the disk is full
  // before they are acknowledged.
  const std::string full = lines.next();
  std::string refused;
  if (full == "full") {
    db.server->setWithholdReplies(false);
    refused = lines.next();
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  close(out[0]);
  ASSERT_EQ(full, "full");
  ASSERT_EQ(refused, "refused");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  waitForItemsAtServer();

  os::Container::setRoot(disk.path().string());
  restartAndExpectEachWriteOnce(disk);
}

}  // namespace
