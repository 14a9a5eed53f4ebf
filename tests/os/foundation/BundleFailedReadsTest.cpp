// A bundle whose Info.plist cannot be read for now is not a bundle without
// one: a read that fails now and then is tried again and the description
// read; one that keeps failing is said in one line naming the file and the
// error, and infoReadFailure() tells it apart from a missing Info.plist.
// The app's defaults then take no other domain for its own: nothing is
// written under the process's name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "tests/support/FailingReads.h"

namespace os {
namespace {

using morvi_test::FailingCalls;
using morvi_test::FailingReads;
using morvi_test::ScopedFailingReads;

struct InfoFailure {
  const char* name;
  const char* calls;
  int error;
  unsigned long every;
  bool readInTheEnd;  // the tries again get through
};

class BundleFailedReadsTest : public ::testing::TestWithParam<InfoFailure> {};

TEST_P(BundleFailedReadsTest, AnInfoPlistNotReadForNowIsNotAMissingOne) {
  MORVI_UNDER_FAILING_READS();
  const InfoFailure p = GetParam();
  const std::string root = Container::useTemporaryRoot();
  const std::string dir = root + "/Morvi.bundle";
  ASSERT_TRUE(FileManager::createDirectories(dir));
  ASSERT_TRUE(PropertyList::writeFile(Value(Dictionary{{"CFBundleIdentifier", "net.morvi.alarm"}}),
                                      dir + "/Info.plist", PropertyListFormat::XML));
  UserDefaults::resetAll();
  std::string said;
  {
    ScopedFailingReads failing(FailingCalls{"Morvi.bundle/Info.plist", p.calls, p.error, p.every});
    ::testing::internal::CaptureStderr();
    Bundle::setMainBundlePath(dir);
    said = ::testing::internal::GetCapturedStderr();
    ASSERT_GT(FailingReads::failed(), 0u) << "nothing failed: the case shows nothing";
  }
  auto bundle = Bundle::mainBundle();
  if (p.readInTheEnd) {
    EXPECT_EQ(bundle->bundleIdentifier(), "net.morvi.alarm");
    EXPECT_FALSE(bundle->infoReadFailure().has_value());
    EXPECT_EQ(said, "");
    EXPECT_EQ(UserDefaults::standard()->domainName(), "net.morvi.alarm");
    return;
  }
  EXPECT_EQ(bundle->bundleIdentifier(), "");
  ASSERT_TRUE(bundle->infoReadFailure().has_value());
  const std::string file = dir + "/Info.plist";
  EXPECT_EQ(said.rfind("Bundle: cannot read " + file + ": ", 0), 0u) << said;
  EXPECT_NE(said.find(std::strerror(p.error)), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  // The app's domain is unknown, not the process's: a change is answered
  // from memory and written nowhere.
  ::testing::internal::CaptureStderr();
  auto defaults = UserDefaults::standard();
  EXPECT_NE(defaults->domainName(), ProcessInfo::processName());
  defaults->setObject(Value("Boat"), "TavrelNames");
  EXPECT_EQ(defaults->stringForKey("TavrelNames"), "Boat");
  EXPECT_FALSE(defaults->synchronize());
  ASSERT_TRUE(defaults->readFailure().has_value());
  EXPECT_NE(defaults->readFailure()->find(file), std::string::npos) << *defaults->readFailure();
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find(file), std::string::npos) << said;
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(Container::preferences(), ec) || ec)
      << "a file was written under another domain's name";
}

// A bundle without Info.plist is one: no line, nothing to tell.
TEST(BundleFailedReadsTest, AMissingInfoPlistIsNoFailure) {
  const std::string dir = Container::useTemporaryRoot() + "/Empty.bundle";
  ASSERT_TRUE(FileManager::createDirectories(dir));
  ::testing::internal::CaptureStderr();
  Bundle::setMainBundlePath(dir);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(Bundle::mainBundle()->infoDictionary().empty());
  EXPECT_FALSE(Bundle::mainBundle()->infoReadFailure().has_value());
  UserDefaults::resetAll();
  EXPECT_EQ(UserDefaults::standard()->domainName(), ProcessInfo::processName());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BundleFailedReadsTest,
    ::testing::Values(InfoFailure{"everySecondReadENOMEM", "read", ENOMEM, 2, true},
                      InfoFailure{"everyReadENOMEM", "read", ENOMEM, 1, false},
                      InfoFailure{"everyReadEIO", "read", EIO, 1, false},
                      InfoFailure{"everyOpenEMFILE", "open", EMFILE, 1, false}),
    [](const ::testing::TestParamInfo<InfoFailure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace os
