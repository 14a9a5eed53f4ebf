// The crash reporter's permission alert in the program itself, headless:
// with the prompt switched on in the kit's cached settings, a report an
// earlier launch left is offered in the alert; "Don't Send" removes it,
// "Send" uploads it over HTTPS to the loopback report service (its test
// authority pinned); inside an app extension no alert is shown and the
// report is sent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "tests/crash/CrashLifecycleTestSupport.h"
#include "tests/support/ExternalTool.h"

namespace {

namespace fs = std::filesystem;
using namespace crashlife_test;

class CrashPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(morvi_test::tempDir()) /
           ("morvi crash prompt " + std::to_string(::getpid()) + " " +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    server_ = std::make_unique<ReportsServer>((dir_ / "reports-service").string());
    ASSERT_TRUE(server_->ok());
    // The program finds the report host, and the kit's hosts (where nothing
    // listens), through its hosts file.
    writeText((dir_ / "hosts").string(),
              std::string("127.0.0.1 ") + kReportsHost + " settings.dezudo.io api.dezudo.io\n");
    setenv("MORVI_HOSTS_FILE", (dir_ / "hosts").c_str(), 1);
    // The kit settings an earlier launch downloaded: the prompt is on.
    const fs::path caches = dir_ / "data" / "Library" / "Caches";
    writeText((caches / "io.dezudo.sdk.ios.data" / kBundleIdentifier / "settings.json").string(),
              R"({"app":{"status":"activated","update_required":false},)"
              R"("features":{"prompt_enabled":true,"collect_reports":true}})");
    CLSFileManager manager((caches / "com.morvi.crash.data" / kBundleIdentifier).string());
    ASSERT_TRUE(manager.prepareForNewLaunch());
    report_ = writeEarlierReport(manager, "EARLIER-1");
  }
  void TearDown() override {
    unsetenv("MORVI_HOSTS_FILE");
    server_.reset();
    fs::remove_all(dir_);
  }

  morvi_test::ToolResult morvi(const std::string& script,
                               const std::vector<std::string>& more = {}) {
    const fs::path file = dir_ / "prompt.morvi";
    writeText(file.string(), script);
    std::vector<std::string> argv{MORVI_PROGRAM, "--headless",  "--script",
                                  file.string(), "--container", (dir_ / "data").string()};
    argv.insert(argv.end(), more.begin(), more.end());
    return morvi_test::runTool(argv);
  }
  // The upload runs while the script pauses; on a loaded machine it may
  // not be done when the program ends, and the next launch finishes it (a
  // package or a report in processing is sent unasked): the program runs
  // again, at most twice, until the service has the report.
  void runUntilUploaded(const std::vector<std::string>& more = {}) {
    // A request the ended program sent whole may still be in the service's
    // hands: give it a moment before calling the upload unfinished.
    auto arrived = [this] { return os::dispatch::waitUntil([this] { return uploads() > 0; }, 5); };
    for (int run = 0; run < 2 && !arrived(); ++run) {
      const auto again = morvi("pause 15\n", more);
      ASSERT_EQ(again.exitCode(), 0) << again.output;
    }
  }
  size_t uploads() const {
    auto reports = server_->service->reports();
    auto it = reports.find("EARLIER-1");
    return it == reports.end() ? 0 : it->second.uploads;
  }

  fs::path dir_;
  std::unique_ptr<ReportsServer> server_;
  std::string report_;
};

TEST_F(CrashPromptTest, DontSendRemovesTheReport) {
  const auto result = morvi(
      "within 30 expect title \"Send Crash Report?\"\n"
      "alert \"Don't Send\"\n"
      "pause 2\n");
  ASSERT_EQ(result.exitCode(), 0) << result.output;
  EXPECT_FALSE(fs::exists(report_));
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(server_->service->requestCount(), 0u);
}

TEST_F(CrashPromptTest, SendUploadsTheReport) {
  const auto result = morvi(
      "within 30 expect title \"Send Crash Report?\"\n"
      "alert Send\n"
      "pause 15\n");
  ASSERT_EQ(result.exitCode(), 0) << result.output;
  // The report left the active stage in this run.
  EXPECT_FALSE(fs::exists(report_));
  runUntilUploaded();
  EXPECT_EQ(uploads(), 1u) << result.output;
  EXPECT_TRUE(server_->service->rejections().empty());
}

TEST_F(CrashPromptTest, InsideAnAppExtensionTheReportIsSentUnasked) {
  // The app's bundle, described as an extension.
  const fs::path bundle = dir_ / "bundle";
  fs::copy(MORVI_SOURCE_DIR "/resources", bundle, fs::copy_options::recursive);
  const auto edit = morvi_test::runPython(
      "import plistlib, sys\n"
      "p = sys.argv[1]\n"
      "info = plistlib.load(open(p, 'rb'))\n"
      "info['NSExtension'] = {'NSExtensionPointIdentifier': 'com.example.widget'}\n"
      "plistlib.dump(info, open(p, 'wb'))\n",
      {(bundle / "Info.plist").string()});
  ASSERT_EQ(edit.exitCode(), 0) << edit.output;
  const auto result = morvi("pause 15\n", {"--resources", bundle.string()});
  ASSERT_EQ(result.exitCode(), 0) << result.output;
  EXPECT_FALSE(fs::exists(report_));
  runUntilUploaded({"--resources", bundle.string()});
  EXPECT_EQ(uploads(), 1u) << result.output;
}

}  // namespace
