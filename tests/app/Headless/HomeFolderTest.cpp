// The program itself, headless, started as a user would start it without
// HOME or XDG_DATA_HOME and without --container:
//  - it keeps its data and its keychain under the home folder the user
//    database gives, every folder it makes there the user's alone (0700) and
//    the key files 0600;
//  - a user the database does not know gets one line and status 1;
//  - in neither case does it write anything under /tmp.
// So that nothing reaches the real home or the machine's /tmp, each run
// happens in a mount namespace of its own (inside a user namespace, so no
// privilege is needed) where the user's home folder and /tmp are folders of
// the test's, and, for the unknown user, the user database a file of the
// test's.
// And: a data folder whose name is not UTF-8 is shown as valid text, the
// stray bytes escaped, in every line that names it (python3 decodes the
// output as strict UTF-8); a home, a base folder, a data folder or an
// option that holds control characters (a newline, a tab, an escape) is
// shown with them as \xNN, so that every line the program prints stays one
// line and holds no raw control character (python3 judges each line).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ExternalTool.h"
#include "tests/support/SqliteLock.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// The home folder the real user database gives this process's user.
std::string databaseHome() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(1 << 16);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return {};
  return found->pw_dir ? found->pw_dir : "";
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

// Every entry under `dir`, relative to it, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// One bind mount the child makes: `source` (opened before any mount, so a
// mount that hides it does not matter) over `target`.
struct Bind {
  std::string source;
  std::string target;
};

struct ChildRun {
  int status = -1;
  std::string output;
  std::string failure;  // why the namespace could not be made, when it could not
  int exitCode() const { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// The descriptor number under which the child hands the program its bundle
// (a bind may hide the bundle's path, as it may hide the program's).
constexpr int kBundleFd = 100;

// Runs `argv` with exactly `env` in a user and mount namespace of its own
// where each bind is in place (a source is opened before any mount). The program and the folder
// `bundle` are opened before the mounts: the program starts from its descriptor, and finds the
// bundle at /proc/self/fd/<kBundleFd>. Everything the child does between fork and exec is a system
// call on data made before the fork. The child starts in the folder `cwd` when one is given
// (entered before the mounts, which may hide its path).
ChildRun runInOwnMounts(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::vector<Bind>& binds, const std::string& bundle,
                        const std::string& cwd = {}) {
  ChildRun run;
  const int programFd = ::open(argv[0].c_str(), O_PATH | O_CLOEXEC);
  const int bundleFd = ::open(bundle.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (programFd < 0 || bundleFd < 0) {
    run.failure = "cannot open the program or its bundle: " + std::string(std::strerror(errno));
    if (programFd >= 0) ::close(programFd);
    if (bundleFd >= 0) ::close(bundleFd);
    return run;
  }
  // The bind sources are opened in the child's own namespace, before any
  // mount there (a mount may hide another's source); their descriptors
  // take the numbers from kBundleFd + 1 on.
  std::vector<std::string> fdPaths;
  for (size_t i = 0; i < binds.size(); i++)
    fdPaths.push_back("/proc/self/fd/" + std::to_string(kBundleFd + 1 + int(i)));
  const std::string uidMap = std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1\n";
  const std::string gidMap = std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1\n";
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2], report[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Which step failed, and its errno, go to the parent through `report`.
    auto fail = [&](char step) {
      const int err = errno;
      char message[2 + sizeof err];
      message[0] = step;
      std::memcpy(message + 1, &err, sizeof err);
      (void)!::write(report[1], message, 1 + sizeof err);
      ::_exit(127);
    };
    auto writeFile = [&](const char* path, const std::string& text, char step) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail(step);
      ::close(fd);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) fail('u');
    writeFile("/proc/self/setgroups", "deny", 's');
    writeFile("/proc/self/uid_map", uidMap, 'm');
    writeFile("/proc/self/gid_map", gidMap, 'g');
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) fail('c');
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail('p');
    for (size_t i = 0; i < binds.size(); i++) {
      const int fd = ::open(binds[i].source.c_str(), O_PATH | O_CLOEXEC);
      if (fd < 0 || ::dup3(fd, kBundleFd + 1 + int(i), O_CLOEXEC) < 0) fail('o');
    }
    for (size_t i = 0; i < binds.size(); i++) {
      if (::mount(fdPaths[i].c_str(), binds[i].target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail('b');
    }
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::dup2(bundleFd, kBundleFd) < 0) fail('d');
    ::syscall(SYS_execveat, programFd, "", args.data(), envp.data(), AT_EMPTY_PATH);
    fail('e');
  }
  ::close(out[1]);
  ::close(report[1]);
  ::close(programFd);
  ::close(bundleFd);
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  char message[1 + sizeof(int)];
  const ssize_t got = ::read(report[0], message, sizeof message);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof message)) {
    int err = 0;
    std::memcpy(&err, message + 1, sizeof err);
    run.failure = std::string("step ") + message[0] + ": " + std::strerror(err);
    return run;
  }
  run.status = status;
  return run;
}

// python3's reading of what the program printed: "N lines, M with control
// characters" (C0 or DEL inside a line), or why it is no text of lines.
std::string judgeLines(const std::string& output) {
  return morvi_test::runPython(
             "import sys\n"
             "data = sys.stdin.buffer.read()\n"
             "try:\n"
             "    text = data.decode('utf-8', 'strict')\n"
             "except UnicodeDecodeError as e:\n"
             "    sys.exit('not UTF-8: %s' % e)\n"
             "lines = text.split('\\n')\n"
             "if lines[-1] != '':\n"
             "    sys.exit('the last line has no newline')\n"
             "bad = [l for l in lines[:-1] if any(ord(c) < 0x20 or ord(c) == 0x7f for c in l)]\n"
             "print('%d lines, %d with control characters' % (len(lines) - 1, len(bad)))\n",
             {}, output)
      .output;
}

// `text` with each control character written as the program's lines write
// it (\xNN), as a test spells it out.
std::string escapedControls(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Under `base`, data folders the program names in a line: `name` + "1"
// holds a file where its Documents folder goes and `name` + "2" is held by
// this process as a running copy would hold it (both refused), and
// `name` + "3" has a folder where its lock file goes (moved aside). Answers
// the descriptor that holds the second (-1 when it could not be held).
int refusingDataFolders(const fs::path& base, const std::string& name) {
  fs::create_directories(base / (name + "1"));
  std::ofstream(base / (name + "1") / "Documents") << "in the way\n";
  fs::create_directories(base / (name + "2"));
  const int lockFd =
      ::open((base / (name + "2") / "morvi.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return -1;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(lockFd, F_SETLK, &lock) != 0) {
    ::close(lockFd);
    return -1;
  }
  fs::create_directories(base / (name + "3") / "morvi.lock");
  return lockFd;
}

class HomeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = databaseHome();
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "etc");
  }

  // The environment of a user who has neither HOME nor XDG_DATA_HOME.
  static std::vector<std::string> environment() {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "SDL_VIDEODRIVER=dummy",
                                 "SDL_AUDIODRIVER=dummy"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }

  // A headless run of a short script, the home folder and /tmp being
  // folders of the test's (and the user database too, when given).
  ChildRun morvi(const std::vector<Bind>& more = {},
                 const std::vector<std::string>& moreEnvironment = {},
                 const std::string& cwd = {}) {
    // The script lies in the home folder of the run, where the program sees
    // it (the test's folder may itself be under the /tmp it cannot see).
    std::ofstream(dir_.path() / "home" / "run.morvi") << "wait 1\ntap add\nexpect title Alarm\n";
    std::vector<Bind> binds{{(dir_.path() / "home").string(), home_},
                            {(dir_.path() / "tmp").string(), "/tmp"}};
    binds.insert(binds.end(), more.begin(), more.end());
    std::vector<std::string> env = environment();
    env.insert(env.end(), moreEnvironment.begin(), moreEnvironment.end());
    return runInOwnMounts({MORVI_PROGRAM, "--headless", "--script", home_ + "/run.morvi",
                           "--resources", "/proc/self/fd/" + std::to_string(kBundleFd)},
                          env, binds, MORVI_RESOURCES_DIR, cwd);
  }

  // A user database, read from files alone, that gives this process's user
  // the relative home folder rel/home; the binds that put it in place.
  std::vector<Bind> relativeHomeDatabase() const {
    std::ofstream(dir_.path() / "etc" / "passwd")
        << "me:x:" << ::getuid() << ":" << ::getgid() << "::rel/home:/bin/false\n";
    std::ofstream(dir_.path() / "etc" / "nsswitch.conf") << "passwd: files\ngroup: files\n";
    return {{(dir_.path() / "etc" / "passwd").string(), "/etc/passwd"},
            {(dir_.path() / "etc" / "nsswitch.conf").string(), "/etc/nsswitch.conf"}};
  }

  std::string home_;
  morvi_test::ScopedTempDir dir_{"morvi home folder"};
};

TEST_F(HomeFolderTest, WithoutHomeTheUserDatabaseGivesTheFolderAndEveryFolderMadeIsPrivate) {
  if (home_.empty() || home_ == "/" || !fs::is_directory(home_))
    GTEST_SKIP() << "the user has no home folder of its own";
  const ChildRun run = morvi();
  if (!run.failure.empty()) GTEST_SKIP() << "no namespace of its own: " << run.failure;
  ASSERT_EQ(run.exitCode(), 0) << run.output;

  const fs::path home = dir_.path() / "home";
  const fs::path share = home / ".local" / "share";
  ASSERT_TRUE(fs::is_directory(share / "morvi")) << run.output;
  // Every folder the app made for itself: the user's alone.
  std::vector<fs::path> folders{home / ".local", share, share / "morvi", share / "morvi-keychain"};
  for (const char* sub : {"Documents", "Library", "Library/Preferences", "Library/Caches",
                          "Library/Application Support", "tmp"}) {
    folders.push_back(share / "morvi" / sub);
  }
  for (const auto& folder : folders) EXPECT_EQ(modeOf(folder), 0700u) << folder;
  // Its keychain beside the data folder, the key and the store 0600.
  for (const char* name : {"keychain.key", "keychain.sealed"}) {
    EXPECT_EQ(modeOf(share / "morvi-keychain" / name), 0600u) << name;
  }
  EXPECT_EQ(modeOf(share / "morvi" / "morvi.lock"), 0600u);
  // Nothing under /tmp: not the data folder, not the keychain, nothing else.
  EXPECT_EQ(entries(dir_.path() / "tmp"), std::vector<std::string>{});
}

TEST_F(HomeFolderTest, AUserTheDatabaseDoesNotKnowGetsOneLineAndStatusOne) {
  if (home_.empty() || home_ == "/" || !fs::is_directory(home_))
    GTEST_SKIP() << "the user has no home folder of its own";
  // A user database that knows only another user, read from files alone.
  const uid_t other = ::getuid() + 1;
  std::ofstream(dir_.path() / "etc" / "passwd")
      << "someone-else:x:" << other << ":" << other << "::/nonexistent:/bin/false\n";
  std::ofstream(dir_.path() / "etc" / "nsswitch.conf") << "passwd: files\ngroup: files\n";
  const ChildRun run =
      morvi({{(dir_.path() / "etc" / "passwd").string(), "/etc/passwd"},
             {(dir_.path() / "etc" / "nsswitch.conf").string(), "/etc/nsswitch.conf"}});
  if (!run.failure.empty()) GTEST_SKIP() << "no namespace of its own: " << run.failure;
  EXPECT_EQ(run.exitCode(), 1) << run.output;
  EXPECT_EQ(run.output,
            "morvi: no folder for the app's data: HOME is not set and the user database has no "
            "entry for user " +
                std::to_string(::getuid()) + " (give one with --container)\n");
  // Nothing written, in /tmp or anywhere else the test can see.
  EXPECT_EQ(entries(dir_.path() / "tmp"), std::vector<std::string>{});
  EXPECT_EQ(entries(dir_.path() / "home"), std::vector<std::string>{"run.morvi"});
}

// A relative HOME or XDG_DATA_HOME is no base folder: the program, started in
// a folder of its own, ignores it with one line and keeps its data and its
// keychain under the user database's home folder; nothing is written in the
// folder it started in. A relative home folder from the user database is
// none either: one line and status 1.
TEST_F(HomeFolderTest, ARelativeBaseFolderIsIgnoredAndNothingIsWrittenInTheCurrentFolder) {
  if (home_.empty() || home_ == "/" || !fs::is_directory(home_))
    GTEST_SKIP() << "the user has no home folder of its own";
  const fs::path work = dir_.path() / "work";
  const fs::path home = dir_.path() / "home";
  const fs::path share = home / ".local" / "share";
  const std::string ignoring = ": a base folder must be an absolute path; ";
  const std::string uid = std::to_string(::getuid());
  const std::vector<Bind> relativeDatabase = relativeHomeDatabase();
  struct Case {
    std::vector<std::string> environment;
    std::vector<Bind> binds;
    int status;
    std::string line;  // the one line about the base folder
  };
  const Case cases[] = {
      {{"HOME=rel/home"},
       {},
       0,
       "folders: ignoring HOME=rel/home" + ignoring + "the user database's home folder " + home_ +
           " is used instead"},
      {{"XDG_DATA_HOME=rel/data"},
       {},
       0,
       "folders: ignoring XDG_DATA_HOME=rel/data" + ignoring + home_ +
           "/.local/share is used instead"},
      {{"HOME=rel/home"},
       relativeDatabase,
       1,
       "morvi: no folder for the app's data: HOME (rel/home) is not an absolute path and the "
       "user database gives user " +
           uid + " the relative home folder rel/home (give one with --container)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment[0] + (c.binds.empty() ? "" : ", relative in the user database"));
    fs::remove_all(work);
    fs::remove_all(home / ".local");
    fs::create_directories(work);
    const ChildRun run = morvi(c.binds, c.environment, work.string());
    if (!run.failure.empty()) GTEST_SKIP() << "no namespace of its own: " << run.failure;
    EXPECT_EQ(run.exitCode(), c.status) << run.output;
    const std::string prefix = c.line.substr(0, c.line.find(':') + 1);
    size_t said = 0;
    for (size_t at = run.output.find(prefix + " "); at != std::string::npos;
         at = run.output.find(prefix + " ", at + 1)) {
      ++said;
    }
    EXPECT_EQ(said, 1u) << run.output;
    EXPECT_NE(run.output.find(c.line + "\n"), std::string::npos)
        << run.output << "\nexpected the line: " << c.line;
    // Nothing in the folder it started in, nor under /tmp.
    EXPECT_EQ(entries(work), std::vector<std::string>{});
    EXPECT_EQ(entries(dir_.path() / "tmp"), std::vector<std::string>{});
    if (c.status == 0) {
      EXPECT_TRUE(fs::is_directory(share / "morvi" / "Documents")) << run.output;
      EXPECT_TRUE(fs::is_regular_file(share / "morvi-keychain" / "keychain.key")) << run.output;
    } else {
      EXPECT_EQ(entries(home), std::vector<std::string>{"run.morvi"});
    }
  }
}

// A relative HOME or XDG_DATA_HOME, an absolute HOME, and a HOME the data
// folder cannot be made in, each holding control characters: the line that
// names it shows them as \xNN, and every line of the run is one line with no
// raw control character.
TEST_F(HomeFolderTest, ControlCharactersInAHomeAreEscapedAndEveryLineStaysOneLine) {
  if (home_.empty() || home_ == "/" || !fs::is_directory(home_))
    GTEST_SKIP() << "the user has no home folder of its own";
  const fs::path home = dir_.path() / "home";
  const std::string ignoring = ": a base folder must be an absolute path; ";
  const std::string uid = std::to_string(::getuid());
  const std::string relative = "rel\nho\tme\x1b[7m";
  const std::string relativeData = "rel\r\ndata\x7f";
  const std::string absolute = "ho\nme\t";
  const std::string file = "fi\nle\x1b";
  const std::vector<Bind> relativeDatabase = relativeHomeDatabase();
  struct Case {
    const char* what;
    std::string environment;
    std::vector<Bind> binds;
    int status;
    std::string line;  // the start of the line that names it
  };
  const Case cases[] = {
      {"a relative HOME",
       "HOME=" + relative,
       {},
       0,
       "folders: ignoring HOME=rel\\x0aho\\x09me\\x1b[7m" + ignoring +
           "the user database's home folder " + home_ + " is used instead\n"},
      {"a relative XDG_DATA_HOME",
       "XDG_DATA_HOME=" + relativeData,
       {},
       0,
       "folders: ignoring XDG_DATA_HOME=rel\\x0d\\x0adata\\x7f" + ignoring + home_ +
           "/.local/share is used instead\n"},
      {"a relative HOME and a relative home in the user database", "HOME=" + relative,
       relativeDatabase, 1,
       "morvi: no folder for the app's data: HOME (rel\\x0aho\\x09me\\x1b[7m) is not an "
       "absolute path and the user database gives user " +
           uid + " the relative home folder rel/home (give one with --container)\n"},
      {"a HOME that is a file",
       "HOME=" + home_ + "/" + file,
       {},
       1,
       "morvi: cannot make the data folder " + home_ + "/fi\\x0ale\\x1b/.local/share/morvi: "},
      {"an absolute HOME", "HOME=" + home_ + "/" + absolute, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home / ".local");
    fs::remove_all(home / absolute);
    fs::remove_all(home / file);
    fs::create_directories(home / absolute);
    std::ofstream(home / file) << "a file, not a folder\n";
    const ChildRun run = morvi(c.binds, {c.environment});
    if (!run.failure.empty()) GTEST_SKIP() << "no namespace of its own: " << run.failure;
    EXPECT_EQ(run.exitCode(), c.status) << run.output;
    const std::string judged = judgeLines(run.output);
    EXPECT_NE(judged.find(" lines, 0 with control characters\n"), std::string::npos)
        << judged << run.output;
    if (c.status == 1) {
      EXPECT_EQ(judged, "1 lines, 0 with control characters\n") << run.output;
    }
    if (!c.line.empty()) {
      const size_t at = run.output.find(c.line);
      EXPECT_TRUE(at != std::string::npos && (at == 0 || run.output[at - 1] == '\n'))
          << run.output << "\nexpected the line: " << c.line;
    }
  }
  // The absolute HOME was used as it is.
  EXPECT_TRUE(fs::is_directory(home / absolute / ".local" / "share" / "morvi" / "Documents"));
}

// Each line that names the data folder, for a folder whose name holds the
// bytes 0xFF 0xFE: the line is valid UTF-8 and shows them as \xff\xfe.
TEST_F(HomeFolderTest, ADataFolderWhoseNameIsNotUtf8IsShownAsValidText) {
  const fs::path base = dir_.path();
  const std::string odd = "data\xff\xfe";
  struct Case {
    const char* what;
    std::string container;
    std::string expected;  // the start of the line, valid text
    int status = 1;        // 0: the run goes on, saying more
  };
  std::ofstream(base / "file\xff") << "a file, not a folder\n";
  const std::string shownBase = base.string();
  const std::vector<Case> cases{
      {"made under a file", (base / "file\xff" / "data").string(),
       "morvi: cannot make the data folder " + shownBase + "/file\\xff/data: "},
      {"a file where a folder goes", (base / (odd + "1")).string(),
       "morvi: cannot keep the app's data in " + shownBase + "/data\\xff\\xfe1: Documents: "},
      {"held by another process", (base / (odd + "2")).string(),
       "morvi: the data folder " + shownBase +
           "/data\\xff\\xfe2 is in use by another copy of "
           "the app (pid " +
           std::to_string(::getpid()) + ")"},
      // Moved aside, and the run goes on.
      {"a folder where the lock file goes", (base / (odd + "3")).string(),
       "morvi: the lock file " + shownBase +
           "/data\\xff\\xfe3/morvi.lock was a folder, not a "
           "file of the app's own; it is moved aside, as it was, to " +
           shownBase + "/data\\xff\\xfe3/morvi.lock.moved-aside\n",
       0},
  };
  const int lockFd = refusingDataFolders(base, odd);
  ASSERT_GE(lockFd, 0);

  const fs::path script = base / "run.morvi";
  std::ofstream(script) << "wait 1\n";
  for (const auto& c : cases) {
    const auto result = morvi_test::runTool(
        {MORVI_PROGRAM, "--headless", "--script", script.string(), "--container", c.container});
    EXPECT_EQ(result.exitCode(), c.status) << c.what << ": " << result.output;
    const auto judged = morvi_test::runPython(
        "import sys\n"
        "text = sys.stdin.buffer.read().decode('utf-8', 'strict')\n"
        "sys.stdout.write('%d lines\\n' % text.count('\\n'))\n",
        {}, result.output);
    ASSERT_EQ(judged.exitCode(), 0) << c.what << ": " << result.output;
    if (c.status == 1) {
      EXPECT_EQ(judged.output, "1 lines\n") << c.what << ": " << result.output;
    }
    EXPECT_EQ(result.output.rfind(c.expected, 0), 0u)
        << c.what << ": " << result.output << "\nexpected the start: " << c.expected;
  }
  ::close(lockFd);
}

// Each line that names the data folder, for a folder whose name holds a
// newline, a tab, an escape and a carriage return: the line shows them as
// \xNN. So do the lines about a kept clock that holds no time, a measurement
// store another process holds, and options whose values hold them; every
// line of each run is one line with no raw control character.
TEST_F(HomeFolderTest, ControlCharactersInADataFolderNameAreEscapedInEveryLine) {
  const fs::path base = dir_.path();
  const std::string odd = "da\nta\t\x1b[1m\r";
  const std::string shownBase = base.string();
  const std::string shownOdd = shownBase + "/" + escapedControls(odd);
  struct Case {
    const char* what;
    std::vector<std::string> options;
    int status;
    std::string expected;  // a line, or the start of one
    size_t lines;          // how many lines the run prints; 0: any number
  };
  std::ofstream(base / ("file" + odd)) << "a file, not a folder\n";
  const fs::path script = base / "run.morvi";
  std::ofstream(script) << "wait 1\n";
  const std::vector<Case> cases{
      {"made under a file",
       {"--container", (base / ("file" + odd) / "data").string()},
       1,
       "morvi: cannot make the data folder " + shownBase + "/file" + escapedControls(odd) +
           "/data: ",
       1},
      {"a file where a folder goes",
       {"--container", (base / (odd + "1")).string()},
       1,
       "morvi: cannot keep the app's data in " + shownOdd + "1: Documents: ",
       1},
      {"held by another process",
       {"--container", (base / (odd + "2")).string()},
       1,
       "morvi: the data folder " + shownOdd + "2 is in use by another copy of the app (pid " +
           std::to_string(::getpid()) + ")",
       1},
      {"a folder where the lock file goes",
       {"--container", (base / (odd + "3")).string()},
       0,
       "morvi: the lock file " + shownOdd +
           "3/morvi.lock was a folder, not a file of the app's "
           "own; it is moved aside, as it was, to " +
           shownOdd + "3/morvi.lock.moved-aside\n",
       0},
      {"a kept clock that holds no time",
       {"--container", (base / (odd + "4")).string()},
       0,
       "morvi: " + shownOdd +
           "4/Library/morvi-headless-clock does not hold a time; the clock "
           "starts from the real time\n",
       0},
      {"a measurement store another process holds",
       {"--container", (base / (odd + "5")).string()},
       0,
       "measurement: the event store " + shownOdd +
           "5/Library/Application Support/Rarivu/"
           "Measurement/rarivu-rer-ozeridazadu.sql cannot be ",
       0},
      {"a zoom that is no number",
       {"--zoom", "1\n2\t"},
       2,
       "morvi: --zoom needs a number above 0, not 1\\x0a2\\x09\n",
       1},
      {"a screen there is none of",
       {"--open-screen", "Login\nScreen"},
       2,
       "morvi: --open-screen takes LoginScreenVC or ViewControllerRudivoze, not "
       "Login\\x0aScreen\n",
       1},
      {"an unknown option",
       {"--he\rlp\x1b"},
       2,
       "morvi: unknown option --he\\x0dlp\\x1b (see --help)\n",
       1},
  };
  const int lockFd = refusingDataFolders(base, odd);
  ASSERT_GE(lockFd, 0);
  fs::create_directories(base / (odd + "4") / "Library");
  std::ofstream(base / (odd + "4") / "Library" / "morvi-headless-clock") << "no time\n";
  const fs::path store = base / (odd + "5") / "Library" / "Application Support" / "Rarivu" /
                         "Measurement" / "rarivu-rer-ozeridazadu.sql";
  fs::create_directories(store.parent_path());
  std::ofstream(store).flush();
  morvi_test::SqliteLock held(store.string());
  ASSERT_TRUE(held.held());

  for (const auto& c : cases) {
    std::vector<std::string> argv{MORVI_PROGRAM, "--headless", "--script", script.string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // The store is let go once the run has said it is held: a run's end
    // waits for the events kept for a held store.
    const auto result = morvi_test::runTool(argv, {}, true, [&](const std::string& output) {
      if (held.held() && output.find(c.expected) != std::string::npos &&
          c.expected.find("measurement: the event store") == 0) {
        held.release();
      }
    });
    EXPECT_EQ(result.exitCode(), c.status) << c.what << ": " << result.output;
    const std::string judged = judgeLines(result.output);
    if (c.lines > 0) {
      EXPECT_EQ(judged, std::to_string(c.lines) + " lines, 0 with control characters\n")
          << c.what << ": " << result.output;
      EXPECT_EQ(result.output.rfind(c.expected, 0), 0u)
          << c.what << ": " << result.output << "\nexpected the start: " << c.expected;
    } else {
      EXPECT_NE(judged.find(" lines, 0 with control characters\n"), std::string::npos)
          << c.what << ": " << judged << result.output;
      const size_t at = result.output.find(c.expected);
      EXPECT_TRUE(at != std::string::npos && (at == 0 || result.output[at - 1] == '\n'))
          << c.what << ": " << result.output << "\nexpected the line: " << c.expected;
    }
  }
  ::close(lockFd);
}

}  // namespace
