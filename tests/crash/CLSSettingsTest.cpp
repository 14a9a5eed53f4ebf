/*
 * Pins down where each crash setting takes its value from and which source wins. Downloaded
 * settings arrive as a nested dictionary given to the constructor, while local switches come from
 * environment variables and the main bundle's info dictionary, and prompt texts can also come from
 * a strings file in the bundle. Every test creates the lifecycle environment before the settings
 * object, and puts its overrides in place before constructing the settings.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "crash/CLSSettings.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/PropertyList.h"
#include "tests/crash/CrashLifecycleTestSupport.h"

namespace {

using crashlife_test::LifecycleEnvironment;

TEST(CLSSettingsTest, DefaultsWithoutDownloadedSettings) {
  LifecycleEnvironment env;
  const CLSSettings settings;
  EXPECT_TRUE(settings.crashReportingEnabled());
  EXPECT_TRUE(settings.errorReportingEnabled());
  EXPECT_TRUE(settings.customExceptionsEnabled());
  EXPECT_FALSE(settings.userPromptEnabled());
  EXPECT_FALSE(settings.rudivozeDozedudezarEnabled());
  EXPECT_EQ(65536u, settings.logBufferSize());
  EXPECT_EQ(65536u, settings.errorLogBufferSize());
  EXPECT_EQ(16u, settings.maxCustomExceptions());
  EXPECT_EQ(16u, settings.maxCustomKeys());
  EXPECT_EQ(os::Value(3600), settings.betaSuspendDuration());
  EXPECT_TRUE(settings.shouldPackageReports());
  EXPECT_TRUE(settings.shouldSubmitReports());
  EXPECT_TRUE(settings.canProcessUrgentReports());
  EXPECT_EQ(CLSSettings::kDefaultReportsEndpoint, settings.reportsEndpoint());
  EXPECT_EQ(CLSSettings::kDefaultBetaEndpoint, settings.betaEndpoint());
  // Searching backwards from position 0 can match only at index 0, so this is a test that the
  // endpoint starts with https.
  EXPECT_EQ(0u, settings.reportsEndpoint().rfind("https://", 0));
}

// Values of the wrong type are converted, not rejected: the number 0 reads as false, the string
// "YES" as true, 3.9 is cut to 3 and the string "7" becomes 7.
TEST(CLSSettingsTest, ServerValuesTakeTheirOwnConversions) {
  LifecycleEnvironment env;
  const CLSSettings settings(
      os::Value(os::Dictionary{{"features", os::Dictionary{{"collect_reports", false},
                                                           {"collect_logged_exceptions", 0},
                                                           {"prompt_enabled", "YES"},
                                                           {"rudivoze_dozedudezar_enabled", 1}}},
                               {"session", os::Dictionary{{"log_buffer_size", 1024},
                                                          {"max_custom_exception_events", 3.9},
                                                          {"max_custom_key_value_pairs", "7"}}},
                               {"beta", os::Dictionary{{"update_suspend_duration", "soon"}}}}));
  EXPECT_FALSE(settings.crashReportingEnabled());
  EXPECT_FALSE(settings.errorReportingEnabled());
  // Three getters turn false although only two keys are switched off, so at least one key governs
  // more than one getter.
  EXPECT_FALSE(settings.customExceptionsEnabled());
  EXPECT_TRUE(settings.userPromptEnabled());
  EXPECT_TRUE(settings.rudivozeDozedudezarEnabled());
  EXPECT_EQ(1024u, settings.logBufferSize());
  // Both buffer sizes follow the single log_buffer_size key.
  EXPECT_EQ(1024u, settings.errorLogBufferSize());
  EXPECT_EQ(3u, settings.maxCustomExceptions());
  EXPECT_EQ(7u, settings.maxCustomKeys());
  // Stored as it came, unchecked.
  EXPECT_EQ(os::Value("soon"), settings.betaSuspendDuration());
}

TEST(CLSSettingsTest, LocalValuesComeFromTheEnvironmentThenInfoPlistThenDefaults) {
  LifecycleEnvironment env;
  os::Bundle::mainBundle()->setInfoDictionaryValue(
      "Dozedudezar", os::Dictionary{{"SubmitReports", true},
                                    {"PackageReports", false},
                                    {"ReportsEndpoint", "https://plist.example"}});
  // The variable's name is the info dictionary's key joined to the setting's name. Its NO has to
  // beat the true set above.
  setenv("DozedudezarSubmitReports", "NO", 1);
  // Capture starts before the settings object exists and ends after the getter has run, so the
  // override message is caught whichever of the two logs it.
  testing::internal::CaptureStderr();
  const CLSSettings settings;
  EXPECT_FALSE(settings.shouldSubmitReports());
  const std::string log = testing::internal::GetCapturedStderr();
  // Environment variables belong to the whole process, so this one is removed before it can reach
  // later tests.
  unsetenv("DozedudezarSubmitReports");
  EXPECT_NE(std::string::npos, log.find("[Dozedudezar:Crash] override: 'SubmitReports' => 'NO'"))
      << log;
  EXPECT_FALSE(settings.shouldPackageReports());
  EXPECT_EQ("https://plist.example", settings.reportsEndpoint());
  // Neither source mentions this setting, so the default of true remains.
  EXPECT_TRUE(settings.canProcessUrgentReports());
}

// The title is given in both the strings file and the server's dictionary, and the file wins. The
// send button has only the server's "Go", and the other texts fall through to the built-in ones.
TEST(CLSSettingsTest, PromptTextsPreferTheAppsStringsThenTheServerThenBuiltIn) {
  LifecycleEnvironment env;
  os::PropertyList::writeFile(
      os::Value(os::Dictionary{{"DozedudezarCrashSubmissionPromptTitle", "Rapport senden?"}}),
      env.bundlePath() + "/Dozedudezar.strings", os::PropertyListFormat::XML);
  const CLSSettings settings(os::Value(os::Dictionary{
      {"prompt", os::Dictionary{{"title", "Server title"}, {"send_button_title", "Go"}}}}));
  struct Case {
    std::function<std::string()> text;
    const char* expected;
  };
  const Case cases[] = {
      {[&] { return settings.interactivePromptTitle(); }, "Rapport senden?"},
      {[&] { return settings.interactivePromptSendTitle(); }, "Go"},
      {[&] { return settings.interactivePromptCancelTitle(); }, "Don't Send"},
      {[&] { return settings.interactivePromptAlwaysSendTitle(); }, "Always Send"},
      {[&] { return settings.interactivePromptMessage(); },
       "Looks like we crashed! Please help us fix the problem by sending a crash report."},
  };
  // The expected text is compared with a std::string, so the contents are compared and not the
  // pointers.
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.text());
}

}  // namespace
