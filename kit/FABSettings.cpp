/*
 * Loads the cached settings document on demand, answers questions from it and builds the URL the
 * settings are fetched from. The instance readers reach the document through settingsDictionary(),
 * which keeps the parsed value until clearSettingsDictionary() drops it. One mutex covers that
 * value and its loaded flag. The static functions use no instance state, so a URL can be built
 * before a document exists.
 */
#include "kit/FABSettings.h"

#include <cerrno>
#include <cstring>

#include "kit/FABFunctions.h"
#include "kit/FABLog.h"
#include "kit/FABURLBuilder.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"

// The lock is held across the whole read, so a thread that asks meanwhile waits and then gets the
// finished result instead of parsing the file again.
os::Value FABSettings::settingsDictionary() {
  std::lock_guard<std::mutex> lock(mu_);
  if (loaded_) return document_;
  // Set before the read, so that a missing or unparsable file is remembered as null too; the
  // failure paths below set it back.
  loaded_ = true;
  document_ = os::Value();
  os::ErrorPtr error;
  // Read from its folder held open (a link there not followed): the file
  // read and the file removed below are that folder's entry, wherever its
  // path leads meanwhile.
  const size_t slash = settingsPath_.rfind('/');
  // "/a/b/settings.json" splits into "/a/b" and "settings.json"; a bare "settings.json" is looked
  // up in "."; "/settings.json" leaves an empty folder, which is opened as "/".
  const std::string folderPath = slash == std::string::npos ? "." : settingsPath_.substr(0, slash);
  const std::string name =
      slash == std::string::npos ? settingsPath_ : settingsPath_.substr(slash + 1);
  // A look or read that failed is no missing file: nothing is known of the
  // settings now, and they are read again at the next ask.
  auto folder = os::HeldFolder::open(folderPath.empty() ? "/" : folderPath);
  if (!folder.isHere()) {
    if (!folder.kind().empty()) {
      FABLog("Could not load settings: " + folderPath + " is " + folder.kind() +
             ", not a folder of the app's own; left as it is");
    } else if (folder.code() != ENOENT) {
      FABLog("Could not load settings from " + settingsPath_ + ": " + std::strerror(folder.code()));
    }
    if (folder.hasFailed()) loaded_ = false;
    return document_;
  }
  auto bytes = folder->readFile(name, kMaxSettingsFileBytes);
  if (!bytes.isHere()) {
    const std::string kind = bytes.kind();
    if (!kind.empty()) {
      FABLog("Could not load settings: " + settingsPath_ + " is " + kind +
             ", not a file of the app's own; left as it is");
    } else if (bytes.code() != ENOENT) {
      FABLog("Could not load settings from " + settingsPath_ + ": " + std::strerror(bytes.code()));
    }
    if (bytes.hasFailed()) loaded_ = false;
    return document_;
  }
  os::Value parsed = os::JSON::parse(*bytes, {}, &error);
  // A document holding just the JSON literal null is treated like one that does not parse.
  if (error || parsed.isNull()) {
    FABLog("Could not load settings with error: " +
           (error ? error->localizedDescription() : std::string("not a JSON document")));
    // Read as ours a moment ago; removed only while it still is.
    if (auto kind = folder->kindOf(name); kind.isHere() && kind->empty()) folder->removeEntry(name);
    return document_;
  }
  document_ = std::move(parsed);
  return document_;
}

void FABSettings::clearSettingsDictionary() {
  std::lock_guard<std::mutex> lock(mu_);
  loaded_ = false;
  document_ = os::Value();
}

os::Value FABSettings::appSettings() {
  os::Value app = settingsDictionary()["app"];
  return app;
}

std::optional<std::string> FABSettings::appStatus() {
  os::Value status = appSettings()["status"];
  if (const auto* s = status.getString()) return *s;
  return std::nullopt;
}

// An absent or non-string status is nullopt, which compares unequal to "new" and so gives false.
bool FABSettings::appNeedsOnboarding() {
  return appStatus() == "new";
}

bool FABSettings::appUpdateRequired() {
  return appSettings()["update_required"].asBool(false);
}

std::string FABSettings::appBundleIdentifier() {
  return FABEscapedBundleIdentifier();
}

std::optional<std::string> FABSettings::appBuildVersion() {
  return FABBundleBuildVersion();
}

std::optional<std::string> FABSettings::appDisplayVersion() {
  return FABBundleDisplayVersion();
}

int64_t FABSettings::appSource() {
  return FABAppInstallSource();
}

// For identifier "com.x.y" the path becomes /spi/v2/platforms/ios/apps/com.x.y/settings after the
// endpoint. Versions or an instance that are missing drop out of the query, and the result is
// nullopt when the finished text is no absolute URL.
std::optional<std::string> FABSettings::settingsURLForEndpoint(
    const std::string& endpoint, const std::optional<std::string>& appInstanceIdentifier) {
  auto builder = FABURLBuilder::URLWithBase(endpoint);
  builder.appendComponent("/spi/v2/platforms/");
  builder.escapeAndAppendComponent(appPlatform());
  builder.appendComponent("/apps/");
  builder.escapeAndAppendComponent(appBundleIdentifier());
  builder.appendComponent("/settings");
  auto optional = [](const std::optional<std::string>& s) {
    return s ? os::Value(*s) : os::Value();
  };
  builder.appendValue(optional(appBuildVersion()), "build_version");
  builder.appendValue(optional(appDisplayVersion()), "display_version");
  builder.appendValue(optional(appInstanceIdentifier), "instance");
  builder.appendValue(appSource(), "source");
  return builder.URL();
}
