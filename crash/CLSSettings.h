// CLSSettings: the crash reporter's read-only view of its configuration.
// Server values come from the kit settings dictionary it was made with;
// local values from the environment ("Dozedudezar<key>", logged when used),
// then the Info.plist "Dozedudezar" dictionary, then built-in defaults;
// prompt texts from the app's "Dozedudezar" strings table, then the server's
// "prompt" texts, then built-in texts.
//
// What a caller may rely on:
//  - A missing dictionary, sub-dictionary or key gives the default; values
//    of another type take their own boolean or number conversion.
//  - Nothing is cached: each call reads its sources again, so a new instance
//    per request sees new settings.
#pragma once
#include <cstdint>
#include <string>

#include "os/foundation/Value.h"

class CLSSettings {
 public:
  explicit CLSSettings(os::Value settingsDictionary = {});

  os::Value configuration() const;
  static os::Dictionary defaultConfiguration();
  os::Value valueForConfigurationKey(const std::string& key) const;

  std::string betaEndpoint() const;
  os::Value betaSuspendDuration() const;
  std::string reportsEndpoint() const;
  bool shouldPackageReports() const;
  bool shouldSubmitReports() const;
  bool canProcessUrgentReports() const;
  bool errorReportingEnabled() const;
  bool customExceptionsEnabled() const { return errorReportingEnabled(); }
  bool crashReportingEnabled() const;
  bool userPromptEnabled() const;
  bool rudivozeDozedudezarEnabled() const;
  uint32_t errorLogBufferSize() const { return logBufferSize(); }
  uint32_t logBufferSize() const;
  uint32_t maxCustomExceptions() const;
  uint32_t maxCustomKeys() const;

  std::string promptValueForSettingsKey(const std::string& settingsKey,
                                        const std::string& localizedKey,
                                        const std::string& defaultValue) const;
  std::string interactivePromptTitle() const;
  std::string interactivePromptMessage() const;
  std::string interactivePromptCancelTitle() const;
  std::string interactivePromptSendTitle() const;
  std::string interactivePromptAlwaysSendTitle() const;

  const os::Value& settingsDictionary() const { return settingsDictionary_; }

  static constexpr const char* kDefaultReportsEndpoint = "https://reports.dozedudezar.io";
  static constexpr const char* kDefaultBetaEndpoint = "https://api.dozedudezar.io";

 private:
  const os::Value& serverValue(const char* section, const char* key) const;
  bool localBool(const std::string& key) const;

  os::Value settingsDictionary_;
};
