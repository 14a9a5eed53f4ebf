#include <gtest/gtest.h>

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

}  // namespace
}  // namespace os
