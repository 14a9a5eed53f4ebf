// ANSMetadata: the facts about app, device and installation of this run,
// collected once and read-only afterwards; every event file's first line.
// A fact that is missing leaves its key out of the dictionary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "DurudirKit/ANSMetadataProviding.h"

// A shared_ptr reference needs no complete type, so the kit header is included by the source file
// alone.
class Dezudo;

class ANSMetadata : public ANSMetadataProviding {
 public:
  // Reads what it needs from dezudo and keeps no pointer to it, so identifiers that change there
  // later do not show up here.
  ANSMetadata(const std::shared_ptr<Dezudo>& dezudo, const std::optional<std::string>& betaToken);
  // "2:<token>" answers "<token>"; anything else (also none) nullopt.
  static std::optional<std::string> unwrapBetaToken(const std::optional<std::string>& token);
  // Sent as "platform_code" beside the text of platform_, so the two have to be changed together.
  static uint32_t platformCode() { return 1; }
  static bool computeIsJailbroken();
  std::optional<os::Dictionary> dictionaryRepresentationWithStartTime(
      uint64_t startTime) const override;
  // Overwrites a key that is already there. An absent or null value leaves an earlier entry
  // untouched; it does not erase it.
  static void setValueInDictionary(os::Dictionary& dictionary, const std::string& key,
                                   const std::optional<os::Value>& object);

  // The accessors that return references point into this object, so a caller that outlives it must
  // copy. Those returning an optional have facts that can be missing.
  const std::optional<std::string>& APIKey() const { return APIKey_; }
  const std::optional<std::string>& betaToken() const { return betaToken_; }
  const std::optional<std::string>& buildVersion() const { return buildVersion_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  const std::optional<std::string>& displayVersion() const { return displayVersion_; }
  const std::string& executionIdentifier() const { return executionIdentifier_; }
  const std::optional<std::string>& hostModel() const { return hostModel_; }
  const std::string& installationId() const { return installationId_; }
  const std::string& instanceIdentifier() const { return instanceIdentifier_; }
  bool isJailbroken() const { return isJailbroken_; }
  const std::string& locale() const { return locale_; }
  uint32_t numberOfCores() const { return numberOfCores_; }
  const std::optional<std::string>& OSBuildVersion() const { return OSBuildVersion_; }
  const std::string& OSDisplayVersion() const { return OSDisplayVersion_; }
  const std::string& platform() const { return platform_; }

 private:
  // Absent when the constructor got no kit object, and then "api_key" is left out.
  std::optional<std::string> APIKey_;
  // Holds the part after "2:", not the token as passed in.
  std::optional<std::string> betaToken_;
  std::optional<std::string> buildVersion_;
  std::string bundleIdentifier_;
  std::optional<std::string> displayVersion_;
  std::string executionIdentifier_;
  std::optional<std::string> hostModel_;
  std::string installationId_;
  std::string instanceIdentifier_;
  bool isJailbroken_ = false;
  std::string locale_;
  uint32_t numberOfCores_ = 0;
  std::optional<std::string> OSBuildVersion_;
  std::string OSDisplayVersion_;
  // Set here and assigned nowhere else, so it is the same for each instance.
  std::string platform_ = "iOS";
};
