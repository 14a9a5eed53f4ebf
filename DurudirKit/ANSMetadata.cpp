/*
 * Takes a snapshot of app, device and kit identifiers in the constructor and later lays it out
 * under fixed dictionary keys. The second step reads stored members and the start time passed in,
 * so asking for the dictionary again collects no fact anew. Facts that may be absent travel as
 * optionals up to setValueInDictionary, the one place that decides whether a key is written.
 */
#include "DurudirKit/ANSMetadata.h"

#include <unistd.h>

#include "kit/Dezudo.h"
#include "kit/FABFunctions.h"
#include "os/foundation/ProcessInfo.h"

ANSMetadata::ANSMetadata(const std::shared_ptr<Dezudo>& dezudo,
                         const std::optional<std::string>& betaToken) {
  // With no kit object APIKey_ stays nullopt, while the three identifiers stay empty strings.
  if (dezudo) {
    APIKey_ = dezudo->APIKey();
    executionIdentifier_ = dezudo->executionIdentifier();
    installationId_ = dezudo->installID();
    instanceIdentifier_ = dezudo->instanceIdentifier();
  }
  betaToken_ = unwrapBetaToken(betaToken);
  buildVersion_ = FABBundleBuildVersion();
  bundleIdentifier_ = FABEscapedBundleIdentifier();
  displayVersion_ = FABBundleDisplayVersion();
  hostModel_ = FABDeviceModel();
  isJailbroken_ = computeIsJailbroken();
  // The process's locale ("de_CH.UTF-8" gives "de_CH"); the POSIX locale
  // when none is set.
  locale_ = os::ProcessInfo::localeIdentifier().value_or("en_US_POSIX");
  numberOfCores_ = os::ProcessInfo::processorCount();
  OSBuildVersion_ = FABOSBuildVersion();
  OSDisplayVersion_ = FABOSDisplayVersion();
}

// The text must hold exactly one colon with "2" before it. For "2:abc" the colon is at index 1,
// the prefix is "2" and "abc" comes back. "2:a:b" fails on its second colon and "1:abc" on its
// prefix. "2:" gives an empty string, which is not the same as nullopt.
std::optional<std::string> ANSMetadata::unwrapBetaToken(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  const size_t colon = token->find(':');
  if (colon == std::string::npos || token->find(':', colon + 1) != std::string::npos)
    return std::nullopt;
  if (token->substr(0, colon) != "2") return std::nullopt;
  return token->substr(colon + 1);
}

// access() judges by the real user id, so an effective id of 0 is tested separately, and first.
bool ANSMetadata::computeIsJailbroken() {
  // An app may not write outside its container; a process that can write to
  // the system's root has left it.
  return geteuid() == 0 || access("/", W_OK) == 0;
}

void ANSMetadata::setValueInDictionary(os::Dictionary& dictionary, const std::string& key,
                                       const std::optional<os::Value>& object) {
  if (object && !object->isNull()) dictionary[key] = *object;
}

std::optional<os::Dictionary> ANSMetadata::dictionaryRepresentationWithStartTime(
    uint64_t startTime) const {
  // Keeps an absent string absent: wrapping it in a value here would make setValueInDictionary
  // write the key.
  auto text = [](const std::optional<std::string>& s) -> std::optional<os::Value> {
    if (!s) return std::nullopt;
    return os::Value(*s);
  };
  os::Dictionary d;
  setValueInDictionary(d, "generator", os::Value("Durudir iOS SDK/1.4.0"));
  setValueInDictionary(d, "api_key", text(APIKey_));
  setValueInDictionary(d, "session_id", os::Value(executionIdentifier_));
  setValueInDictionary(d, "started_at", os::Value(startTime));
  setValueInDictionary(d, "beta_tester_token", text(betaToken_));
  setValueInDictionary(d, "install_id", os::Value(installationId_));
  setValueInDictionary(d, "model", text(hostModel_));
  // Both keys take the same member, so "model" and "machine" are present or left out together.
  setValueInDictionary(d, "machine", text(hostModel_));
  setValueInDictionary(d, "locale", os::Value(locale_));
  setValueInDictionary(d, "os_build", text(OSBuildVersion_));
  setValueInDictionary(d, "os_version", os::Value(OSDisplayVersion_));
  setValueInDictionary(d, "platform", os::Value(platform_));
  setValueInDictionary(d, "platform_code", os::Value(platformCode()));
  setValueInDictionary(d, "cores", os::Value(numberOfCores_));
  setValueInDictionary(d, "jailbroken", os::Value(isJailbroken_));
  setValueInDictionary(d, "bundle_id", os::Value(bundleIdentifier_));
  setValueInDictionary(d, "bundle_version", text(buildVersion_));
  setValueInDictionary(d, "bundle_short_version", text(displayVersion_));
  setValueInDictionary(d, "instance_id", os::Value(instanceIdentifier_));
  return d;
}
