// A domain's file that cannot be read for now (a read failing with an I/O
// error or for want of memory, a look at it failing, its open failing for
// want of descriptors) is not an empty domain: the file stays as it is
// while changes are made, one line names it and the error, the changes are
// answered from memory, and once the file can be read again they are
// written onto what it holds, which Python's plistlib then finds whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "PythonJudge.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/UserDefaults.h"
#include "tests/support/FailingReads.h"

namespace os {
namespace {

using morvi_test::FailingCalls;
using morvi_test::FailingReads;
using morvi_test::ScopedFailingReads;

struct FailedRead {
  const char* calls;
  int error;
  const char* domain;
};

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UserDefaultsFailedReadsTest : public ::testing::TestWithParam<FailedRead> {
 protected:
  void SetUp() override {
    root_ = Container::useTemporaryRoot();
    Bundle::setMainBundlePath(root_);
    Bundle::mainBundle()->setInfoDictionaryValue("CFBundleIdentifier", "net.morvi.alarm");
    UserDefaults::resetAll();
  }
  std::string root_;
};

TEST_P(UserDefaultsFailedReadsTest, TheFileKeepsWhatItHeldAndGetsTheChangesOnceRead) {
  MORVI_UNDER_FAILING_READS();
  const FailedRead p = GetParam();
  const std::string domain = p.domain;
  const std::string file = UserDefaults::pathForDomain(domain);
  {
    UserDefaults d(domain);
    UserDefaults::Batch before;
    before.setObject(Value(Array{Value("Car"), Value("Bike")}), "TavrelNames");
    before.setInteger(5, "CararmDelay");
    before.setInteger(7, "BikearmDelay");
    before.setObject(Value("kept as it was"), "app_instance_id");
    ASSERT_TRUE(d.apply(before));
  }
  const std::string held = bytesOf(file);
  ASSERT_FALSE(held.empty());
  UserDefaults::resetAll();  // as a new launch would

  std::string said;
  {
    ScopedFailingReads failing(
        FailingCalls{"Library/Preferences/" + domain + ".plist", p.calls, p.error});
    ::testing::internal::CaptureStderr();
    UserDefaults d(domain);
    // Nothing could be read: nothing is known.
    EXPECT_TRUE(d.objectForKey("CararmDelay").isNull());
    UserDefaults::Batch change;
    change.setInteger(9, "BoatarmDelay");
    change.setInteger(6, "BikearmDelay");
    change.setObject(Value(Array{Value("Boat")}), "BoatNames");
    EXPECT_FALSE(d.apply(change)) << "not in the file";
    d.setObject(Value("on"), "Morvi_Notification");
    // A whole domain set from what is known (as a store that caches its
    // changes flushes them) changes only what it changes.
    Dictionary known = d.persistentDomainForName(domain);
    known["first_open_timestamp_ms"] = Value(int64_t{1700000000000});
    d.setPersistentDomain(known, domain);
    EXPECT_FALSE(d.synchronize());
    // The changes are answered from memory.
    EXPECT_EQ(d.integerForKey("BoatarmDelay"), 9);
    EXPECT_EQ(d.integerForKey("BikearmDelay"), 6);
    EXPECT_EQ(d.stringForKey("Morvi_Notification"), "on");
    EXPECT_EQ(d.integerForKey("first_open_timestamp_ms"), 1700000000000);
    ASSERT_TRUE(d.readFailure().has_value());
    EXPECT_NE(d.readFailure()->find(file), std::string::npos) << *d.readFailure();
    said = ::testing::internal::GetCapturedStderr();
    ASSERT_GT(FailingReads::failed(), 0u) << "nothing failed: the case shows nothing";
  }
  EXPECT_EQ(bytesOf(file), held) << "the file was written over while it could not be read";
  // One line, naming the file and the system's reason.
  const std::string line = "UserDefaults: cannot read " + file + ": ";
  EXPECT_EQ(said.rfind(line, 0), 0u) << said;
  EXPECT_NE(said.find(std::strerror(p.error)), std::string::npos) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;

  // Read again at the next change: the changes kept meanwhile are written
  // onto what the file holds.
  {
    UserDefaults d(domain);
    d.setInteger(3, "CardisarmDelay");
    EXPECT_FALSE(d.readFailure().has_value());
    EXPECT_EQ(d.integerForKey("CararmDelay"), 5);
    EXPECT_TRUE(d.synchronize());
  }
  auto r = testing::runPython(R"(
import plistlib, sys
d = plistlib.load(open(sys.argv[1], "rb"))
want = {"TavrelNames": ["Car", "Bike"], "CararmDelay": 5, "BikearmDelay": 6,
        "app_instance_id": "kept as it was", "BoatarmDelay": 9, "BoatNames": ["Boat"],
        "Morvi_Notification": "on", "first_open_timestamp_ms": 1700000000000,
        "CardisarmDelay": 3}
assert d == want, d
print("whole")
)",
                              {file});
  EXPECT_EQ(r.out, "whole\n");
}

// A domain whose file is not there reads empty and is written at once, as
// before: only a read that failed for another reason holds the changes.
TEST_F(UserDefaultsFailedReadsTest, AFileNotThereIsAnEmptyDomainWrittenAtOnce) {
  UserDefaults d("com.rarivu.measurement");
  EXPECT_FALSE(d.readFailure().has_value());
  EXPECT_TRUE(d.objectForKey("app_instance_id").isNull());
  d.setObject(Value("new"), "app_instance_id");
  EXPECT_TRUE(d.synchronize());
  UserDefaults::resetAll();
  EXPECT_EQ(UserDefaults("com.rarivu.measurement").stringForKey("app_instance_id"), "new");
}

INSTANTIATE_TEST_SUITE_P(Failures, UserDefaultsFailedReadsTest,
                         ::testing::Values(FailedRead{"read", EIO, "net.morvi.alarm"},
                                           FailedRead{"read", ENOMEM, "net.morvi.alarm"},
                                           FailedRead{"fstat", EIO, "net.morvi.alarm"},
                                           FailedRead{"open", EMFILE, "net.morvi.alarm"},
                                           FailedRead{"read", EIO, "com.rarivu.measurement"},
                                           FailedRead{"read", ENOMEM, "com.rarivu.measurement"},
                                           FailedRead{"fstat", EIO, "com.rarivu.measurement"},
                                           FailedRead{"open", EMFILE, "com.rarivu.measurement"}),
                         [](const ::testing::TestParamInfo<FailedRead>& info) {
                           std::string name = std::string(info.param.calls) + "_" +
                                              morvi_test::errnoName(info.param.error) + "_" +
                                              info.param.domain;
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace os
