/*
 * Checks what a process reports about itself: arguments, environment, unique strings, locale,
 * kernel names and host name. Expected values are literals, the output of python's os.uname(), or
 * a comparison between parent and child. Two tests run work in a forked child through
 * answerOfChild, which brings the child's text back over a pipe. The tests change state the whole
 * process shares, namely the argument list and the environment variables.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "os/foundation/ProcessInfo.h"
#include "os/foundation/Strings.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/ScopedEnvironment.h"

namespace os {
namespace {

TEST(ProcessInfoTest, ArgumentsIdentityAndUniqueStrings) {
  // The list set here is process-wide. The name is the last path component of its first entry:
  // "/opt/app/morvi" gives "morvi".
  ProcessInfo::setArguments({"/opt/app/morvi", "-flag", "1"});
  EXPECT_EQ(ProcessInfo::arguments(), (std::vector<std::string>{"/opt/app/morvi", "-flag", "1"}));
  EXPECT_EQ(ProcessInfo::processName(), "morvi");

  setenv("MORVI_TEST_ENV", "v=1", 1);
  EXPECT_EQ(ProcessInfo::environment().at("MORVI_TEST_ENV"), "v=1");
  EXPECT_EQ(ProcessInfo::environmentValue("MORVI_TEST_ENV"), "v=1");

  // XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX, upper-case hex.
  auto isUUIDv4 = [](const std::string& s) {
    // The length test must come first, since it makes the reads of s[14] and s[19] valid. strchr
    // also finds the terminating zero, so a zero byte at 19 gets past this line and is refused by
    // the loop.
    if (s.size() != 36 || s[14] != '4' || !strchr("89AB", s[19])) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // The conditional binds more loosely than ||, so both the hex and the lower-case test belong
      // to the non-dash positions. islower only sees characters that already passed isxdigit.
      if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i])) || islower(s[i])) {
        return false;
      }
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string s = ProcessInfo::globallyUniqueString();
    EXPECT_TRUE(isUUIDv4(s)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_GE(ProcessInfo::processorCount(), 1u);
  EXPECT_FALSE(ProcessInfo::hostName().empty());
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(ProcessInfo::operatingSystemVersionString().rfind("Linux ", 0), 0u);
}

// What `work` answers in a forked child; nothing when the child failed.
std::optional<std::string> answerOfChild(const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(fds[0]);
    const std::string s = work();
    ssize_t written = write(fds[1], s.data(), s.size());
    // _exit runs no exit handlers and flushes no inherited stdio buffers, so the child can't
    // repeat the test program's output. A short or failed write becomes status 1, which the parent
    // turns into nullopt.
    _exit(written == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  // The parent must drop its own write end, or the read loop would never see the end of the pipe.
  close(fds[1]);
  std::string theirs;
  char buffer[256];
  // The pipe is drained before waitpid. The other order would hang once an answer outgrew the
  // pipe's capacity, with the child blocked in write.
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, n);
  close(fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return theirs;
}

// A forked child does not repeat the identifiers its parent hands out next.
TEST(ProcessInfoTest, UniqueStringsDifferAcrossFork) {
  ProcessInfo::globallyUniqueString();  // the parent's thread holds random bytes in reserve
  const auto answer = answerOfChild([] {
    std::string s;
    for (int i = 0; i < 4; ++i) s += ProcessInfo::globallyUniqueString();
    return s;
  });
  std::string mine;
  for (int i = 0; i < 4; ++i) mine += ProcessInfo::globallyUniqueString();
  ASSERT_TRUE(answer);
  const std::string& theirs = *answer;
  ASSERT_EQ(theirs.size(), 4u * 36);
  // Each side contributes four strings of 36 characters. One string shared between parent and
  // child, or repeated within either, leaves fewer than eight in the set.
  std::set<std::string> seen;
  for (size_t i = 0; i < 4; ++i) {
    seen.insert(mine.substr(i * 36, 36));
    seen.insert(theirs.substr(i * 36, 36));
  }
  EXPECT_EQ(seen.size(), 8u);
}

// The environment's locale names, whatever their bytes: the first of LC_ALL,
// LC_MESSAGES and LANG that is set, without encoding and modifier, as text.
TEST(ProcessInfoTest, TheLocaleComesFromTheEnvironmentAsText) {
  // A null pointer stands for a variable that is not set, which differs from one set to "".
  struct Case {
    const char* all;
    const char* messages;
    const char* lang;
    std::optional<std::string> identifier;
  };
  // An empty LC_ALL is passed over, but "C" in LC_ALL settles the search: no identifier, although
  // LANG names fr_FR. The lone byte E9 is read as Latin-1 and becomes C3 A9, while a name that
  // already is UTF-8 keeps its bytes.
  const std::vector<Case> cases{
      {nullptr, nullptr, "de_CH.UTF-8", "de_CH"},
      {nullptr, nullptr, "sr_RS@latin", "sr_RS"},
      {nullptr, nullptr, "fr\xE9_FR.ISO-8859-1", "fr\xC3\xA9_FR"},
      {nullptr, nullptr, "\xC3\xA9s_ES.UTF-8", "\xC3\xA9s_ES"},
      {"it_IT.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "it_IT"},
      {"", "de_DE\xFF", "fr_FR.UTF-8", "de_DE\xC3\xBF"},
      {nullptr, nullptr, "C.UTF-8", std::nullopt},
      {nullptr, nullptr, "POSIX", std::nullopt},
      {"C", nullptr, "fr_FR.UTF-8", std::nullopt},
      {nullptr, nullptr, ".UTF-8", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  morvi_test::ScopedEnvironment environment;
  auto set = [&](const char* name, const char* value) {
    environment.set(name, value ? std::optional<std::string>(value) : std::nullopt);
  };
  for (const auto& c : cases) {
    set("LC_ALL", c.all);
    set("LC_MESSAGES", c.messages);
    set("LANG", c.lang);
    SCOPED_TRACE(c.lang ? c.lang : "(no LANG)");
    EXPECT_EQ(ProcessInfo::localeIdentifier(), c.identifier);
    // The raw LANG of the third case holds a lone E9, so both ways of reading the environment have
    // to convert it.
    EXPECT_TRUE(Strings::isValidUTF8(ProcessInfo::environmentValue("LANG")));
    EXPECT_TRUE(Strings::isValidUTF8(ProcessInfo::environment()["LANG"]));
  }
}

// The kernel's names as python's os.uname() reads them; and a host name that
// is no UTF-8 (set in a UTS namespace of a child's own) comes out as text.
TEST(ProcessInfoTest, TheKernelsNamesAreText) {
  auto names = ProcessInfo::systemNames();
  ASSERT_TRUE(names);
  auto judged = morvi_test::runPython(
      "import os\nu = os.uname()\nprint(u.sysname, u.release, u.machine, sep='|')\n");
  EXPECT_EQ(judged.output, names->sysname + "|" + names->release + "|" + names->machine + "\n");
  EXPECT_EQ(ProcessInfo::operatingSystemVersionString(), names->sysname + " " + names->release);

  // unshare moves only the calling process to a new UTS namespace, so the odd host name is set in
  // the child and the parent's stays as it was.
  const auto answer = answerOfChild([] {
    const char name[] = "h\xF4te-\xE9t\xE9";
    // The size leaves out the terminating zero, which is no part of the host name.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(name, sizeof name - 1) != 0) {
      return std::string("skip: ") + std::strerror(errno);
    }
    auto kernel = ProcessInfo::systemNames();
    return ProcessInfo::hostName() + "|" + (kernel ? kernel->nodename : "none");
  });
  ASSERT_TRUE(answer);
  const std::string& theirs = *answer;
  // A refused unshare or sethostname arrives as a normal answer and skips the test. A child that
  // failed otherwise gave nullopt and was caught by the assertion above.
  if (theirs.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no UTS namespace here: " << theirs;
  EXPECT_EQ(theirs, "h\xC3\xB4te-\xC3\xA9t\xC3\xA9|h\xC3\xB4te-\xC3\xA9t\xC3\xA9");
}

}  // namespace
}  // namespace os
