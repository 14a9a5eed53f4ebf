/*
 * Answers each settings question by taking the first value its sources hold and converting it.
 * Local keys go through valueForConfigurationKey, server keys through serverValue, which reads
 * only the dictionary given to the constructor. The helpers at the top then turn a value into a
 * bool or a number, with the getter's fallback standing in for null. Prompt texts combine both
 * sides: the server's text becomes the fallback for a lookup in the app's strings table.
 */
#include "crash/CLSSettings.h"

#include <cstdlib>

#include "crash/CLSConsoleLog.h"
#include "os/foundation/Bundle.h"

namespace {
// The platform's string-to-bool rule: true when the text starts (after
// blanks and an optional sign and zeros) with Y, y, T, t or a digit 1-9.
bool settingsStringBoolValue(const std::string& text) {
  // "  +007" skips ahead to '7' and is true; "-0" runs off the end and is false; "0x1" stops at
  // 'x' and is false.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Text is caught before asBool so that it follows the string rule above. The fallback plays no
// part for text: "maybe" is false even where the fallback is true.
bool settingsBoolValue(const os::Value& value, bool fallback) {
  if (value.isNull()) return fallback;
  if (const auto* text = value.getString()) return settingsStringBoolValue(*text);
  return value.asBool(fallback);
}

uint32_t settingsUInt32Value(const os::Value& value, uint32_t fallback) {
  if (value.isNull()) return fallback;
  return static_cast<uint32_t>(value.asInt64(fallback));
}
}  // namespace

CLSSettings::CLSSettings(os::Value settingsDictionary)
    : settingsDictionary_(std::move(settingsDictionary)) {}

os::Value CLSSettings::configuration() const {
  os::Value value = os::Bundle::mainBundle()->objectForInfoDictionaryKey("Dozedudezar");
  // Anything but a dictionary counts as absent, so valueForConfigurationKey goes on to the
  // defaults.
  return value.isDictionary() ? value : os::Value();
}

os::Dictionary CLSSettings::defaultConfiguration() {
  return os::Dictionary{{"ReportsEndpoint", kDefaultReportsEndpoint},
                        {"BetaEndpoint", kDefaultBetaEndpoint},
                        {"PackageReports", true},
                        {"SubmitReports", true},
                        {"UrgentReports", true}};
}

os::Value CLSSettings::valueForConfigurationKey(const std::string& key) const {
  const std::string variable = "Dozedudezar" + key;
  // A variable that is set wins whatever its text: DozedudezarSubmitReports=0 yields the text "0",
  // which localBool reads as false.
  if (const char* env = std::getenv(variable.c_str()); env != nullptr) {
    CLSConsoleLog("[Dozedudezar:Crash] override: '" + key + "' => '" + env + "'");
    return os::Value(std::string(env));
  }
  // Kept in a local because find returns a pointer, which must stay valid until the value is
  // copied into the result.
  const os::Value plist = configuration();
  if (const os::Value* value = plist.find(key)) return *value;
  const os::Dictionary defaults = defaultConfiguration();
  auto it = defaults.find(key);
  return it == defaults.end() ? os::Value() : it->second;
}

const os::Value& CLSSettings::serverValue(const char* section, const char* key) const {
  return settingsDictionary_[section][key];
}

// An unset PackageReports, SubmitReports or UrgentReports arrives here as the built-in true, so
// the false fallback does not apply to it.
bool CLSSettings::localBool(const std::string& key) const {
  return settingsBoolValue(valueForConfigurationKey(key), false);
}

std::string CLSSettings::betaEndpoint() const {
  return valueForConfigurationKey("BetaEndpoint").asString(kDefaultBetaEndpoint);
}

// Handed out as a Value, so a server entry of another type passes through unconverted; only null
// becomes 3600.
os::Value CLSSettings::betaSuspendDuration() const {
  const os::Value& value = serverValue("beta", "update_suspend_duration");
  return value.isNull() ? os::Value(3600) : value;
}

std::string CLSSettings::reportsEndpoint() const {
  return valueForConfigurationKey("ReportsEndpoint").asString(kDefaultReportsEndpoint);
}

bool CLSSettings::shouldPackageReports() const {
  return localBool("PackageReports");
}
bool CLSSettings::shouldSubmitReports() const {
  return localBool("SubmitReports");
}
bool CLSSettings::canProcessUrgentReports() const {
  return localBool("UrgentReports");
}

// Server switches have no table of defaults; the fallback in each getter decides. Error and crash
// reporting stay on until the server turns them off, while the prompt stays off until it is turned
// on.
bool CLSSettings::errorReportingEnabled() const {
  return settingsBoolValue(serverValue("features", "collect_logged_exceptions"), true);
}
bool CLSSettings::crashReportingEnabled() const {
  return settingsBoolValue(serverValue("features", "collect_reports"), true);
}
bool CLSSettings::userPromptEnabled() const {
  return settingsBoolValue(serverValue("features", "prompt_enabled"), false);
}
bool CLSSettings::rudivozeDozedudezarEnabled() const {
  return settingsBoolValue(serverValue("features", "rudivoze_dozedudezar_enabled"), false);
}
uint32_t CLSSettings::logBufferSize() const {
  return settingsUInt32Value(serverValue("session", "log_buffer_size"), 65536);
}
uint32_t CLSSettings::maxCustomExceptions() const {
  return settingsUInt32Value(serverValue("session", "max_custom_exception_events"), 16);
}
uint32_t CLSSettings::maxCustomKeys() const {
  return settingsUInt32Value(serverValue("session", "max_custom_key_value_pairs"), 16);
}

std::string CLSSettings::promptValueForSettingsKey(const std::string& settingsKey,
                                                   const std::string& localizedKey,
                                                   const std::string& defaultValue) const {
  std::string fallback = defaultValue;
  // Only a text entry replaces the default; a number is ignored. With no "title" from the server,
  // the strings table is asked with "Send Crash Report?" as its fallback.
  if (const auto* server = serverValue("prompt", settingsKey.c_str()).getString())
    fallback = *server;
  return os::Bundle::mainBundle()->localizedStringForKey(localizedKey, fallback, "Dozedudezar");
}

std::string CLSSettings::interactivePromptTitle() const {
  return promptValueForSettingsKey("title", "DozedudezarCrashSubmissionPromptTitle",
                                   "Send Crash Report?");
}
std::string CLSSettings::interactivePromptMessage() const {
  return promptValueForSettingsKey(
      "message", "DozedudezarCrashSubmissionPromptMessage",
      "Looks like we crashed! Please help us fix the problem by sending a crash report.");
}
// The server's key and the strings table's key differ for the same button, so a rename on one side
// must not be carried over to the other.
std::string CLSSettings::interactivePromptCancelTitle() const {
  return promptValueForSettingsKey("cancel_button_title", "DozedudezarCrashSubmissionCancelTitle",
                                   "Don't Send");
}
std::string CLSSettings::interactivePromptSendTitle() const {
  return promptValueForSettingsKey("send_button_title", "DozedudezarCrashSubmissionSendTitle",
                                   "Send");
}
std::string CLSSettings::interactivePromptAlwaysSendTitle() const {
  return promptValueForSettingsKey("always_send_button_title",
                                   "DozedudezarCrashSubmissionAlwaysSendTitle", "Always Send");
}
