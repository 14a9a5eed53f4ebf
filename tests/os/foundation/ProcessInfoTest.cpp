#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <set>

#include "os/foundation/ProcessInfo.h"

namespace os {
namespace {

TEST(ProcessInfoTest, ArgumentsIdentityAndUniqueStrings) {
  ProcessInfo::setArguments({"/opt/app/morvi", "-flag", "1"});
  EXPECT_EQ(ProcessInfo::arguments(), (std::vector<std::string>{"/opt/app/morvi", "-flag", "1"}));
  EXPECT_EQ(ProcessInfo::processName(), "morvi");

  setenv("MORVI_TEST_ENV", "v=1", 1);
  EXPECT_EQ(ProcessInfo::environment().at("MORVI_TEST_ENV"), "v=1");
  EXPECT_EQ(ProcessInfo::environmentValue("MORVI_TEST_ENV"), "v=1");

  // XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX, upper-case hex.
  auto isUUIDv4 = [](const std::string& s) {
    if (s.size() != 36 || s[14] != '4' || !strchr("89AB", s[19])) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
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
  EXPECT_EQ(ProcessInfo::operatingSystemVersionString().rfind("Linux ", 0), 0u);
}

// A forked child does not repeat the identifiers its parent hands out next.
TEST(ProcessInfoTest, UniqueStringsDifferAcrossFork) {
  ProcessInfo::globallyUniqueString();  // the parent's thread holds random bytes in reserve
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += ProcessInfo::globallyUniqueString();
    ssize_t written = write(fds[1], s.data(), s.size());
    _exit(written == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string mine;
  for (int i = 0; i < 4; ++i) mine += ProcessInfo::globallyUniqueString();
  std::string theirs;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) theirs.append(buffer, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(theirs.size(), 4u * 36);
  std::set<std::string> seen;
  for (size_t i = 0; i < 4; ++i) {
    seen.insert(mine.substr(i * 36, 36));
    seen.insert(theirs.substr(i * 36, 36));
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace os
