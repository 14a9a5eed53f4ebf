// The cache's folders stay locked for as long as the process uses them,
// seen from another process: across a refused write, a failed reopen and
// the reopen that follows; a second process meanwhile gets no cache. A
// repair's child ends with its parent, and no other process takes the
// folder while that child still runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "Rudivoze/Database/persistence/FCacheOpener.h"
#include "Rudivoze/Database/persistence/FCacheRepair.h"
#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "tests/Rudivoze/Database/persistence/LegacyCacheFixture.h"
#include "tests/Rudivoze/Database/persistence/SmallDisk.h"
#include "tests/support/SpawnSelf.h"

namespace {

constexpr const char* kLockName = "db.locks_test";
constexpr const char* kSamplerVariable = "MORVI_FOLDER_LOCK_SAMPLER_ROOT";
constexpr const char* kRepairParentVariable = "MORVI_REPAIR_PARENT_ROOT";

std::string cacheBase() {
  return os::FileManager::join(FLevelDBStorageEngine::rudivozeDir(), kLockName);
}

std::string lockFile(const char* store) {
  return os::FileManager::join(os::FileManager::join(cacheBase(), store), "LOCK");
}

// The next line of `fd` that begins with `prefix` (without it), waiting at
// most 20 s; nullopt at the end of the output or past the time.
std::optional<std::string> lineFrom(int fd, std::string& buffer, const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Whether the process `pid` has ended: gone, dead or a zombie nobody reaped,
// or exiting. An exiting process (the kernel's PF_EXITING in the flags, the
// sixth field after the state) lets go of its files, and so of its locks,
// before it becomes a zombie, and runs none of its own code any more.
bool ended(pid_t pid) {
  constexpr unsigned long kExiting = 0x4;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return true;
  std::istringstream fields(text.substr(close + 2));
  char state = 0;
  std::string skipped;
  unsigned long flags = 0;
  fields >> state;
  for (int i = 0; i < 5; ++i) fields >> skipped;  // ppid pgrp session tty_nr tpgid
  if (!(fields >> flags)) return true;
  return state == 'Z' || state == 'X' || (flags & kExiting) != 0;
}

// Whether this process could take the lock on `path` now (let go at once).
bool lockIsFree(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool taken = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
  ::close(fd);
  return taken;
}

// Another process: samples both LOCK files of the cache with F_GETLK every
// 2 ms until its standard input says 'q' (or ends); on 'o' it opens the
// cache itself and says what it got; on 's' it samples both files at once
// and says so. Prints "sampler: ready", "sampler: held" or "sampler: opened
// <pending writes>", "sampler: sampled <samples>", and at the end "sampler:
// <samples> <free samples>".
TEST(FolderLockSampler, SamplesUntilTold) {
  const char* root = std::getenv(kSamplerVariable);
  if (!root) GTEST_SKIP() << "only run as the folder lock case's child";
  os::Container::setRoot(root);
  int fds[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::open(lockFile(i == 0 ? "writes" : "server_data").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fds[i], 0);
  }
  std::printf("sampler: ready\n");
  std::fflush(stdout);
  unsigned long samples = 0, free = 0;
  const auto sample = [&] {
    for (int fd : fds) {
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      if (::fcntl(fd, F_GETLK, &probe) != 0) return false;
      ++samples;
      if (probe.l_type == F_UNLCK) ++free;
    }
    return true;
  };
  for (;;) {
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 2) > 0) {
      char c = 'q';
      if (::read(0, &c, 1) != 1 || c == 'q') break;
      if (c == 's') {
        ASSERT_TRUE(sample()) << std::strerror(errno);
        std::printf("sampler: sampled %lu\n", samples);
        std::fflush(stdout);
        continue;
      }
      std::shared_ptr<FLevelDBStorageEngine> engine =
          FLevelDBStorageEngine::engineWithPath(kLockName);
      if (engine) {
        std::printf("sampler: opened %zu\n", engine->userWrites().size());
        engine->close();
      } else {
        std::printf("sampler: held\n");
      }
      std::fflush(stdout);
      continue;
    }
    ASSERT_TRUE(sample()) << std::strerror(errno);
  }
  std::printf("sampler: %lu %lu\n", samples, free);
  std::fflush(stdout);
}

struct FolderLockTest : ::testing::Test {
  void SetUp() override { root = os::Container::useTemporaryRoot(); }
  void TearDown() override { os::FileManager::remove(root); }
  std::string root;
};

TEST_F(FolderLockTest, TheFoldersStayLockedAcrossARefusedWriteAndAFailedReopen) {
  morvi_test::SmallDisk disk(std::filesystem::path(root) / "disk", 1u << 20);
  if (!disk.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs: " << disk.why();
  os::Container::setRoot(disk.path().string());
  auto engine = FLevelDBStorageEngine::engineWithPath(kLockName);
  ASSERT_TRUE(engine);
  // 300 KB in the writes database's log: opening it again writes them into
  // a table, which a disk with less room refuses.
  // Values that do not compress: the table takes their room.
  std::mt19937 random(7);
  std::string text(10 * 1024, ' ');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  const FNodePtr value = std::make_shared<FLeafNode>(os::Value(text));
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(engine->saveUserOverwrite(value, FPath("/a/" + std::to_string(i)), i));

  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  int out = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  int outPipe[2];
  ASSERT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  const pid_t sampler =
      morvi_test::spawnSelf("FolderLockSampler.SamplesUntilTold",
                            {std::string(kSamplerVariable) + "=" + disk.path().string()}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(outPipe[1]);
  out = outPipe[0];
  ASSERT_GT(sampler, 0);
  std::string buffer;
  ASSERT_EQ(lineFrom(out, buffer, "sampler: "), std::optional<std::string>("ready"));
  // However busy the machine, the sampler has looked at the files in each
  // stage once it says so: after every step the test waits for that.
  unsigned long sampled = 0;
  const auto sampledNow = [&](const char* stage) {
    ASSERT_EQ(::write(in[1], "s", 1), 1);
    const std::optional<std::string> said = lineFrom(out, buffer, "sampler: sampled ");
    ASSERT_TRUE(said) << stage;
    const unsigned long now = std::stoul(*said);
    EXPECT_GT(now, sampled) << stage;
    sampled = now;
  };
  sampledNow("before the disk fills");

  disk.fill();
  morvi_test::DatabaseLogLines log;
  EXPECT_FALSE(engine->saveUserOverwrite(value, FPath("/b/0"), 100));
  sampledNow("after the refused write");
  // Room for a write to open it again, not for the table it then needs.
  disk.freeUp(96 * 1024);
  EXPECT_FALSE(engine->saveUserOverwrite(value, FPath("/b/1"), 101));
  EXPECT_TRUE(log.has("I-RDB076045 Failed to open database persistence file 'writes' again"));
  sampledNow("after the failed reopen");
  // Another process tries the cache now: it is held.
  ASSERT_EQ(::write(in[1], "o", 1), 1);
  EXPECT_EQ(lineFrom(out, buffer, "sampler: "), std::optional<std::string>("held"));

  disk.makeRoom();
  EXPECT_TRUE(engine->saveUserOverwrite(value, FPath("/b/2"), 102));
  EXPECT_EQ(engine->userWrites().size(), 33u);
  sampledNow("after the reopen");
  ASSERT_EQ(::write(in[1], "q", 1), 1);
  const std::optional<std::string> counts = lineFrom(out, buffer, "sampler: ");
  ::close(in[1]);
  ::close(out);
  int status = 0;
  ::waitpid(sampler, &status, 0);
  ASSERT_TRUE(counts);
  unsigned long samples = 0, free = 0;
  ASSERT_EQ(std::sscanf(counts->c_str(), "%lu %lu", &samples, &free), 2) << *counts;
  EXPECT_GT(samples, 0u);
  EXPECT_GE(samples, sampled);
  EXPECT_EQ(free, 0u) << "of " << samples << " samples";
  engine->close();
  // Closed: the folders are free.
  EXPECT_TRUE(lockIsFree(lockFile("writes")));
  EXPECT_TRUE(lockIsFree(lockFile("server_data")));
}

// The parent of a repair: holds the cache's folders and runs a "repair"
// that says its pid and waits; the test kills this process.
TEST(RepairParent, RepairsUntilKilled) {
  const char* root = std::getenv(kRepairParentVariable);
  if (!root) GTEST_SKIP() << "only run as the repair child case's child";
  os::Container::setRoot(root);
  FCacheOpener opener(cacheBase());
  ASSERT_TRUE(opener.lockFolders());
  std::string why;
  FCacheRepair::runOutOfProcess(
      [](const APLevelDB::LogSink&, std::string*) {
        std::printf("repair-child: %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        for (;;) ::pause();
        return true;
      },
      {}, &why);
}

TEST_F(FolderLockTest, ARepairChildEndsWithItsKilledParentAndHoldsTheFolderUntilThen) {
  FCacheOpener::ensureDir(cacheBase(), false);
  int out = -1;
  const pid_t parent = morvi_test::spawnSelfWithOutput(
      "RepairParent.RepairsUntilKilled", {std::string(kRepairParentVariable) + "=" + root}, &out);
  ASSERT_GT(parent, 0);
  std::string buffer;
  const std::optional<std::string> said = lineFrom(out, buffer, "repair-child: ");
  ::close(out);
  if (!said) ::kill(parent, SIGKILL);
  ASSERT_TRUE(said);
  const pid_t child = static_cast<pid_t>(std::stol(*said));
  EXPECT_FALSE(lockIsFree(lockFile("writes")));
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  int status = 0;
  ::waitpid(parent, &status, 0);
  // Until the repair is gone, nobody else takes the folder; it is gone
  // within half a second.
  const auto killed = std::chrono::steady_clock::now();
  bool takenBeside = false;
  while (!ended(child) && std::chrono::steady_clock::now() - killed < std::chrono::seconds(2)) {
    if (lockIsFree(lockFile("writes")) && !ended(child)) takenBeside = true;
  }
  const auto took = std::chrono::steady_clock::now() - killed;
  const bool gone = ended(child);
  if (!gone) ::kill(child, SIGKILL);
  EXPECT_TRUE(gone);
  EXPECT_LT(took, std::chrono::milliseconds(500));
  EXPECT_FALSE(takenBeside);
  // An exiting child lets go of its lock as it closes its files, a moment
  // after it counts as gone.
  const auto exiting = std::chrono::steady_clock::now();
  bool freed = lockIsFree(lockFile("writes"));
  while (!freed && std::chrono::steady_clock::now() - exiting < std::chrono::seconds(2))
    freed = lockIsFree(lockFile("writes"));
  EXPECT_TRUE(freed);
}

}  // namespace
