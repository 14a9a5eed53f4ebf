// A child engine killed with SIGKILL while its upload is in flight: after a
// restart on the same files the batch is sent again (at least once, never
// lost).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/measurement/engine/UploadHarness.h"
#include "tests/support/SpawnSelf.h"

namespace {

using engine_test::EngineHarness;
using engine_test::kStartWall;
using engine_test::UploadHarness;

constexpr const char* kChildRootVariable = "MORVI_ENGINE_CRASH_CHILD_ROOT";
constexpr const char* kChildPortVariable = "MORVI_ENGINE_CRASH_CHILD_PORT";

// The child: runs only when the parent starts this executable with its
// container and the service's port in the environment. It logs one event,
// lets the upload start, and waits to be killed.
TEST(APMMeasurementEngineCrashChild, UploadsUntilKilled) {
  const char* root = std::getenv(kChildRootVariable);
  const char* port = std::getenv(kChildPortVariable);
  if (root == nullptr || port == nullptr) GTEST_SKIP() << "runs as the crash test's child only";
  EngineHarness harness(kStartWall, root);
  const std::string host = std::string("127.0.0.1:") + port;
  APMMeasurementEngine::setUploadURL("https://" + host + "/a");
  APMMeasurementRemoteConfig::setConfigurationHost(host);
  ASSERT_TRUE(harness.start());
  APMAnalytics::logEventWithName("precious", {{"n", os::Value(int64_t{42})}});
  harness.time().runUntilIdle();
  harness.time().advance(15);
  // The upload is on the wire; the parent kills this process meanwhile.
  os::dispatch::waitUntil([] { return false; }, 120);
  FAIL() << "not killed";
}

TEST(APMMeasurementEngineCrashTest, AKilledUploadIsSentAgainAfterRestart) {
  UploadHarness h;
  // The first upload hangs at the service until long after the kill.
  services::MeasurementService::Fault hang;
  hang.delaySeconds = 10;
  h.service().injectFault(services::MeasurementService::Path::Upload, hang);

  const pid_t pid = morvi_test::spawnSelf(
      "APMMeasurementEngineCrashChild.UploadsUntilKilled",
      {std::string(kChildRootVariable) + "=" + os::Container::root(),
       std::string(kChildPortVariable) + "=" + std::to_string(h.service().port())});
  ASSERT_NE(-1, pid);
  const bool posted = os::dispatch::waitUntil(
      [&] {
        for (const auto& request : h.service().requests()) {
          if (request.method == "POST") return true;
        }
        return false;
      },
      120);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(posted) << "the child never uploaded";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ("1", EngineHarness::query("SELECT count(*) FROM queue").at(0));

  // The restart on the same files sends the queued bundle again.
  ASSERT_TRUE(h.start());
  const double due = UploadHarness::timerDueIn().value_or(-1);
  ASSERT_GE(due, 0);
  h.advanceAndSettle(due);
  bool resent = false;
  for (const auto& upload : h.service().uploads()) {
    if (!upload.accepted) continue;
    const std::string text = measurement_test::judge(
        os::Data(upload.body.begin(), upload.body.end()), "MeasurementBatch");
    resent = resent || (text.find("name: \"precious\"") != std::string::npos &&
                        text.find("int_value: 42") != std::string::npos);
  }
  EXPECT_TRUE(resent);
  EXPECT_EQ("0", EngineHarness::query("SELECT count(*) FROM queue").at(0));
}

}  // namespace
