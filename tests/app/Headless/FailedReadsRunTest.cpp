// The program itself, headless, on a container holding the alarms "Car" and
// "Bike" with their settings and the PIN 583, then one launch in which the
// reads of one saved file fail (a preloaded library makes every read, look
// or open of that file fail with an I/O error, for want of memory or of
// descriptors) while the user adds an alarm "Boat", then a normal launch.
// Afterwards each alarm is there with every setting (judged by Python's
// plistlib against what the file held before), the PIN disarms Car, and the
// measurement identity is the one saved before: Boat is kept or refused in
// a line, never at the cost of Car and Bike. A launch whose bundle
// description cannot be read (every second read failing for want of
// memory, or every read) ends as a launch does, and loses nothing. A
// change that still waits in memory for the alarms' file when the run ends
// is said in one line at the end.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/crash/CrashLifecycleTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/FailingReads.h"
#include "tests/support/HeadlessProgram.h"
#include "tests/support/TempDir.h"

namespace failed_reads_run_test {

namespace fs = std::filesystem;

// A headless run takes seconds even on two busy cores under the
// sanitizers; one still going after this is held by something.
constexpr double kRunCap = 180;

constexpr const char* kAlarmsFile = "Library/Preferences/net.morvi.alarm.plist";
constexpr const char* kMeasurementFile = "Library/Preferences/com.rarivu.measurement.plist";

using morvi_test::addingAlarm;

// What the alarms' file and the measurement suite hold that the user
// saved: the list, every key of Car's and Bike's, the PIN's marker, the
// measurement identity (its app instance id and first open time); as text
// Python prints the same way each time.
constexpr const char* kSaved = R"(
import os, plistlib, sys
root = sys.argv[1]
def load(name):
    p = os.path.join(root, name)
    return plistlib.load(open(p, "rb")) if os.path.exists(p) else {}
alarms = load("Library/Preferences/net.morvi.alarm.plist")
names = alarms.get("TavrelNames", [])
assert names[:2] == ["Car", "Bike"], names
assert names[2:] in ([], ["Boat"]), names
for k in sorted(alarms):
    if k.startswith(("Car", "Bike")) or k == "myDefaultMOrviTest":
        print(k, repr(alarms[k]))
m = load("Library/Preferences/com.rarivu.measurement.plist")
for k in sorted(m):
    if k.endswith(("/app_instance_id", "/first_open_timestamp_ms")):
        print(k, repr(m[k]))
)";

struct Case {
  const char* name;
  const char* path;  // the failing file's end
  const char* calls;
  int error;
  unsigned long every;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class FailedReadsRunTest : public ::testing::TestWithParam<Case> {
 protected:
  morvi_test::EndedProgram run(const std::string& script,
                               const std::vector<std::string>& env = {}) {
    const std::string n = std::to_string(++runs_);
    const fs::path file = dir_.path() / ("script-" + n + ".morvi");
    crashlife_test::writeText(file.string(), script);
    return morvi_test::finishProgram(
        morvi_test::startProgram(
            {MORVI_PROGRAM, "--headless", "--script", file.string(), "--container", data_.string()},
            dir_.path(), dir_.path() / ("output-" + n), env),
        kRunCap);
  }
  std::string saved() {
    const auto judged = morvi_test::runPython(kSaved, {data_.string()});
    EXPECT_EQ(judged.exitCode(), 0) << judged.output;
    return judged.output;
  }

  morvi_test::ScopedTempDir dir_{"morvi failed reads run"};
  const fs::path data_ = dir_.path() / "data";
  int runs_ = 0;
};

TEST_P(FailedReadsRunTest, EveryAlarmItsSettingsThePinAndTheIdentityAreKept) {
  const Case c = GetParam();
  {
    const auto first = run(morvi_test::savingCarAndBike());
    ASSERT_TRUE(first.ended) << "held past its usual time:\n" << first.output;
    ASSERT_EQ(first.exitCode, 0) << first.output;
  }
  const std::string before = saved();
  ASSERT_NE(before.find("CararmDelay"), std::string::npos) << before;
  ASSERT_NE(before.find("BikearmDelay"), std::string::npos) << before;
  const bool measured = before.find("/app_instance_id") != std::string::npos &&
                        before.find("/first_open_timestamp_ms") != std::string::npos;
  if (std::string(c.path) == kMeasurementFile && !measured) {
    GTEST_SKIP() << "a headless run keeps no measurement identity here:\n" << before;
  }

  // The launch with the failing reads, in which the user adds Boat. Reads
  // that get through when made again show the alarms saved.
  const std::string shown = c.every > 1 ? "expect text nameLabel#0 Car\n" : "";
  const auto failing = run("wait 1\nexpect title \"My Alarms\"\n" + shown +
                               addingAlarm("Boat", 2, 2, 3, 0) + "pause 2\n",
                           morvi_test::failingReadsEnvironment(
                               morvi_test::FailingCalls{c.path, c.calls, c.error, c.every}));
  ASSERT_TRUE(failing.ended) << "held past its usual time:\n" << failing.output;
  EXPECT_EQ(failing.exitCode, 0) << "a passing error ended the launch:\n" << failing.output;
  const std::string reason = std::strerror(c.error);
  if (c.every == 1) {
    // One true line names the file and the error.
    const auto lines = failing.linesWith(fs::path(c.path).filename().string());
    bool named = false;
    for (const auto& line : lines) named = named || line.find(reason) != std::string::npos;
    EXPECT_TRUE(named) << "no line names " << c.path << " and \"" << reason << "\":\n"
                       << failing.output;
  }
  EXPECT_TRUE(failing.linesWith("Cannot find Info.plist").empty()) << failing.output;
  EXPECT_EQ(saved(), before) << "after the launch with the failing reads:\n" << failing.output;

  // A normal launch: both alarms listed, and the PIN 583 disarms Car.
  const auto after = run(
      "wait 1\nexpect title \"My Alarms\"\nexpect text nameLabel#0 Car\n"
      "expect text nameLabel#1 Bike\ntap circleButton#0\nexpect visible launch\ntap launch\n"
      "expect title Arming\ntap arm\nexpect state arming\nwithin 20 expect state armed\n"
      "wait 1.5\nmotion 0.6 0 -1\nwait 0.1\nmotion 0 0 -1\nwithin 20 expect visible passwordView\n"
      "within 20 expect state fired\ntap \"key 5\"\ntap \"key 8\"\ntap \"key 3\"\n"
      "within 10 expect state disarmed\npause 1\n");
  ASSERT_TRUE(after.ended) << "held past its usual time:\n" << after.output;
  EXPECT_EQ(after.exitCode, 0) << after.output;
  const std::string afterwards = saved();
  EXPECT_EQ(afterwards, before) << "after the normal launch:\n" << after.output;
}

INSTANTIATE_TEST_SUITE_P(
    Files, FailedReadsRunTest,
    ::testing::Values(Case{"alarms_readEIO", kAlarmsFile, "read", EIO, 1},
                      Case{"alarms_readENOMEM", kAlarmsFile, "read", ENOMEM, 1},
                      Case{"alarms_fstatEIO", kAlarmsFile, "fstat", EIO, 1},
                      Case{"alarms_openEMFILE", kAlarmsFile, "open", EMFILE, 1},
                      Case{"measurement_readEIO", kMeasurementFile, "read", EIO, 1},
                      Case{"measurement_readENOMEM", kMeasurementFile, "read", ENOMEM, 1},
                      Case{"measurement_fstatEIO", kMeasurementFile, "fstat", EIO, 1},
                      Case{"measurement_openEMFILE", kMeasurementFile, "open", EMFILE, 1},
                      Case{"info_everySecondReadENOMEM", "resources/Info.plist", "read", ENOMEM, 2},
                      Case{"info_everyReadENOMEM", "resources/Info.plist", "read", ENOMEM, 1}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The alarms' file (a file of the app's own, made by python's plistlib)
// cannot be read through a whole launch in which the user opens the about
// screen, which marks its notice seen: the change waits in memory, and at
// the end of the run one line names the file, the flag and the error. The
// file keeps its bytes.
TEST(FailedReadsEndTest, AChangeStillWaitingForTheAlarmsFileIsSaidAtTheEnd) {
  morvi_test::ScopedTempDir dir("morvi failed reads end");
  const fs::path data = dir.path() / "data";
  const fs::path alarms = data / kAlarmsFile;
  fs::create_directories(alarms.parent_path());
  const auto made = morvi_test::runPython(
      "import os, plistlib, sys\n"
      "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)\n"
      "os.write(fd, plistlib.dumps({'TavrelNames': []}, fmt=plistlib.FMT_BINARY))\n"
      "os.close(fd)\n",
      {alarms.string()});
  ASSERT_EQ(made.exitCode(), 0) << made.output;
  const std::string bytes = morvi_test::textOfFile(alarms);
  const fs::path script = dir.path() / "about.morvi";
  crashlife_test::writeText(script.string(),
                            "wait 1\nexpect title \"My Alarms\"\ntap info\nexpect title About\n"
                            "wait 5\n");
  const auto ran = morvi_test::finishProgram(
      morvi_test::startProgram(
          {MORVI_PROGRAM, "--headless", "--script", script.string(), "--container", data.string()},
          dir.path(), dir.path() / "output",
          morvi_test::failingReadsEnvironment(morvi_test::FailingCalls{kAlarmsFile, "read", EIO})),
      kRunCap);
  ASSERT_TRUE(ran.ended) << "held past its usual time:\n" << ran.output;
  EXPECT_EQ(ran.exitCode, 0) << ran.output;
  const auto lines = ran.linesWith("not written at the end of the run");
  ASSERT_EQ(lines.size(), 1u) << ran.output;
  const std::string start =
      "UserDefaults: " + alarms.string() + ": not written at the end of the run: the ";
  const std::string end = ": " + std::string(std::strerror(EIO)) + ")";
  EXPECT_EQ(lines[0].rfind(start, 0), 0u) << ran.output;
  EXPECT_NE(lines[0].find("Morvi_Notification"), std::string::npos) << ran.output;
  EXPECT_NE(lines[0].find(" (the file could not be read: "), std::string::npos) << ran.output;
  EXPECT_TRUE(lines[0].size() > end.size() &&
              lines[0].compare(lines[0].size() - end.size(), end.size(), end) == 0)
      << ran.output;
  EXPECT_EQ(morvi_test::textOfFile(alarms), bytes) << ran.output;
}

}  // namespace failed_reads_run_test
