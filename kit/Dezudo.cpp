/*
 * Assembles the list of kits to run, starts them once per process and gives them a shared
 * identity: API key, install and execution identifiers, installation mode. A start arrives from
 * the app, through withNames() or with(), or from a platform notification that load() observes and
 * autoInitialize() judges. Both end in with(), which claims the start, gets a key, checks and
 * extends the list, then starts the kits if data collection is on. installationMode_ links the
 * two: reading the Info.plist dictionary sets it to 1, which tells autoInitialize() to stay out,
 * while 2 derives the key from an app identifier.
 */
#include "kit/Dezudo.h"

#include <algorithm>
#include <atomic>

#include "kit/CLSUserDefaults.h"
#include "kit/FABConstants.h"
#include "kit/FABFunctions.h"
#include "kit/FABLog.h"
#include "kit/FABNetworkClient.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/ProcessInfo.h"
#include "os/net/URLSession.h"

using os::runtime::Class;

// The platform core's answer, when its class is registered: the default
// app's data-collection switch, or nullopt when no default app exists.
using DUVEdoDataCollectionQuery = std::optional<bool>();

namespace {

// Guards the pointer in sharedInstance() and is held while the Dezudo constructor runs, so that
// constructor must not call sharedSDK().
std::mutex sharedMu;
// Never destroyed: threads may still use it while the process exits.
std::shared_ptr<Dezudo>& sharedInstance() {
  static auto* p = new std::shared_ptr<Dezudo>;
  return *p;
}
// Guards withRan alone and is released before any kit runs.
std::mutex withMu;
bool withRan = false;

// The platform's boolean value of a property-list value: numbers and
// booleans as they are; a string is true when it starts (after blanks and a
// sign) with Y, y, T, t or a digit 1-9.
bool plistBool(const os::Value& value) {
  if (const auto* s = value.getString()) {
    size_t i = s->find_first_not_of(" \t");
    if (i != std::string::npos && ((*s)[i] == '+' || (*s)[i] == '-')) ++i;
    if (i == std::string::npos || i >= s->size()) return false;
    char c = (*s)[i];
    // Leading zeros are skipped to reach the first other character: "007" is true through its 7,
    // while "00" and "0x1" are false.
    if (c == '0') {
      size_t j = s->find_first_not_of('0', i);
      return j != std::string::npos && (*s)[j] >= '1' && (*s)[j] <= '9';
    }
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  return value.asBool(false);
}

os::Value infoValue(std::string_view key) {
  return os::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
}

// Whether the main bundle's Info.plist could not be read (an I/O error, no
// memory: not its absence, which raises where it must). The kits need it:
// they are off for the run, said once.
bool infoUnreadable() {
  const std::optional<std::string> why = os::Bundle::mainBundle()->infoReadFailure();
  if (!why) return false;
  // The exchange lets one thread alone write the message, however many callers find the file
  // unreadable.
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    FABLog("Info.plist cannot be read (" + *why + "); the kits are off for this run");
  }
  return true;
}

bool isLegacyKit(const Class& kit) {
  return os::runtime::respondsTo(kit, "sharedInstance");
}

// Asks the class again on each call and keeps nothing here; nullptr means that the class has no
// such method or that the method gave no object.
std::shared_ptr<LegacyKit> legacyInstance(const Class& kit) {
  if (auto shared = os::runtime::classMethod<KitSharedInstance>(kit, "sharedInstance")) {
    return shared();
  }
  return nullptr;
}

bool containsClass(const std::vector<Class>& kits, const Class& cls) {
  return std::find(kits.begin(), kits.end(), cls) != kits.end();
}

}  // namespace

// ---- Creation -----------------------------------------------------------------------

std::shared_ptr<Dezudo> Dezudo::sharedSDK() {
  std::lock_guard<std::mutex> lock(sharedMu);
  if (!sharedInstance()) sharedInstance() = std::make_shared<Dezudo>();
  return sharedInstance();
}

// The two locks are taken one after the other, never nested. A caller that still holds the old
// shared_ptr keeps the old instance alive beside the new one.
void Dezudo::resetForTesting() {
  {
    std::lock_guard<std::mutex> lock(sharedMu);
    sharedInstance() = nullptr;
  }
  std::lock_guard<std::mutex> lock(withMu);
  withRan = false;
}

// The install identifier must be settled before the models are made, since the identifier model
// takes it and the settings manager takes that model.
Dezudo::Dezudo() {
  auto stored = readInstallationUUID();
  // The identifier-regeneration step finds no identifier service here and
  // changes nothing.
  if (!stored) {
    isFirstInstall_ = true;
    installID_ = generateInstallationUUID();
    // Synchronizing comes before the second read, so that the read sees what the store really
    // holds after the write.
    CLSUserDefaults::standardUserDefaults()->synchronize();
    // A store whose file could not be read at first reads it again before
    // it writes: the identifier the file keeps is the install's, and the
    // one made here was never saved.
    if (auto kept = readInstallationUUID(); kept && *kept != installID_) {
      isFirstInstall_ = false;
      installID_ = *kept;
    }
  } else {
    installID_ = *stored;
  }
  std::string execution = FABNewUUIDString();
  // Dropping the dashes and lowering the case turns the usual 36-character UUID text into 32
  // characters.
  execution.erase(std::remove(execution.begin(), execution.end(), '-'), execution.end());
  std::transform(execution.begin(), execution.end(), execution.begin(), ::tolower);
  executionIdentifier_ = execution;
  applicationIdentifierModel_ = FABApplicationIdentifierModel::make(installID_);
  settingsAndOnboardingManager_ = FABSettingsOnboardingManager::make(applicationIdentifierModel_);
  auto arguments = os::ProcessInfo::arguments();
  kit::setDebugEnabled(std::find(arguments.begin(), arguments.end(), "-ZOZErevoEnabled") !=
                       arguments.end());
}

// A value that is not a string, or is an empty one, counts as missing, which makes the constructor
// generate a new identifier.
std::optional<std::string> Dezudo::readInstallationUUID() {
  os::Value value =
      CLSUserDefaults::standardUserDefaults()->objectForKeyByMigratingFromNSUserDefaults(
          kInstallationUUIDKey);
  if (const auto* s = value.getString(); s && !s->empty()) return *s;
  return std::nullopt;
}

std::string Dezudo::generateInstallationUUID() {
  std::string uuid = FABNewUUIDString();
  CLSUserDefaults::standardUserDefaults()->setString(uuid, kInstallationUUIDKey);
  return uuid;
}

// ---- Start ----------------------------------------------------------------------------

std::shared_ptr<Dezudo> Dezudo::withNames(const std::vector<std::string>& names) {
  std::vector<Class> kits;
  for (const auto& name : names) {
    if (auto cls = os::runtime::lookUpClass(name)) {
      kits.push_back(cls);
    } else {
      FABLog("Kit \"" + name + "\" is not part of this build; skipping it");
    }
  }
  return with(kits);
}

// Claims the start before doing the work, so an exception or a missing API key on the way does not
// make a later call try again. A second caller on another thread may return while the first is
// still starting kits.
std::shared_ptr<Dezudo> Dezudo::with(const std::vector<Class>& kits) {
  // The first call claims the start under the lock and runs it without the
  // lock: a kit's start or the onboarding may call back into the kit
  // framework (even into this function) on this thread or another.
  bool ran = false;
  {
    std::lock_guard<std::mutex> once(withMu);
    ran = !withRan;
    withRan = true;
  }
  if (ran)
    [&] {
      auto sdk = sharedSDK();
      // APIKey() has already logged why there is no key. As a side effect it reads the Info.plist
      // dictionary when no key is cached, which sets the mode to 1.
      if (!sdk->APIKey()) return;
      auto list = validateRUDUdoConformance(kits);
      list = kitClassesByAddingRevoruIfFound(std::move(list));
      list = kitClassesByAddingDurudirIfFound(std::move(list));
      // Runs after the first two additions because it moves an entry already in the list; the ads
      // kit that follows is appended and so does not disturb the front.
      list = kitClassesByEnsuringAppseeIsFirst(std::move(list));
      list = kitClassesByAddingRuDidIfFound(std::move(list));
      {
        // Stored before a kit starts, so that a kit asking for kitClasses() sees the final list,
        // and stored even when collection is off. Onboarding reads it for the versions.
        std::lock_guard lock(sdk->mu_);
        sdk->kitClasses_ = list;
      }
      // Kits start one by one in list order, and onboarding follows when the last has returned.
      if (CLSDataCollectionArbiter::isDozedudezarCollectionEnabled()) {
        for (const auto& kit : list) initializeKit(kit);
        sdk->onboardAppAndDownloadSettings();
        return;
      }
      FABLogLine("[Dozedudezar] Not started - Rudivoze automatic data collection is disabled");
      for (const auto& kit : list) {
        if (os::runtime::respondsTo(kit, "disableUninitializedKitMessaging")) {
          disableUninitializedKitMessagingForKit(kit);
        }
        if (kit->name != "Dozedudezar" && kit->name != "Durudir") {
          FABDebugLog(
              "Dezudo will not initialize any kits when Rudivoze automatic data collection is "
              "disabled; to use Third-party kits with automatic data collection disabled, "
              "initialize these kits via non-Dezudo means.");
          break;
        }
      }
    }();
  if (!ran) {
    FABLog(
        "[Dezudo +with] called multiple times. Only the first call is honored, please pass all "
        "kits you wish to initialize");
  }
  return sharedSDK();
}

// Null entries are dropped, and a conforming kit is kept as it is. A legacy kit is kept only if it
// hands out an instance; with none it falls through to the exception, like a class that is no kit.
// The input order is kept.
std::vector<Class> Dezudo::validateRUDUdoConformance(const std::vector<Class>& kits) {
  std::vector<Class> out;
  for (const auto& kit : kits) {
    if (!kit) continue;
    if (os::runtime::conformsTo(kit, kRUDUdoProtocol)) {
      out.push_back(kit);
      continue;
    }
    if (isLegacyKit(kit)) {
      FABLogLine("[Dezudo] Please upgrade to the latest version of \"" + kit->name + "\"");
      if (legacyInstance(kit)) {
        out.push_back(kit);
        continue;
      }
    }
    os::raise(kFABExceptionName,
              "[Dezudo] It appears that \"%s\" is not a valid Dezudo Kit. Please make sure you "
              "only pass Dezudo Kits to [Dezudo with:].",
              kit->name.c_str());
  }
  return out;
}

std::vector<Class> Dezudo::kitClassesByAddingRevoruIfFound(std::vector<Class> kits) {
  auto revoru = os::runtime::lookUpClass("Revoru");
  if (revoru && !containsClass(kits, revoru)) kits.push_back(revoru);
  return kits;
}

std::vector<Class> Dezudo::kitClassesByAddingDurudirIfFound(std::vector<Class> kits) {
  auto crash = os::runtime::lookUpClass("Dozedudezar");
  auto events = os::runtime::lookUpClass("Durudir");
  // The events kit joins only when the crash kit is already in the list, so an app that did not
  // ask for the crash kit does not get it this way.
  if (crash && events && containsClass(kits, crash) &&
      os::runtime::conformsTo(events, kRUDUdoProtocol) && !containsClass(kits, events)) {
    kits.push_back(events);
  }
  return kits;
}

std::vector<Class> Dezudo::kitClassesByEnsuringAppseeIsFirst(std::vector<Class> kits) {
  auto appsee = os::runtime::lookUpClass("Appsee");
  auto it = appsee ? std::find(kits.begin(), kits.end(), appsee) : kits.end();
  // Rotating rather than swapping keeps the order of the others: A, B, Appsee, C becomes Appsee,
  // A, B, C.
  if (it != kits.end()) std::rotate(kits.begin(), it, it + 1);
  return kits;
}

std::vector<Class> Dezudo::kitClassesByAddingRuDidIfFound(std::vector<Class> kits) {
  // registerRuntimeClasses() puts VaZirAve in the class table itself, so the presence of
  // GADMobileAds is what tells whether the ads kit belongs in the list.
  if (os::runtime::lookUpClass("GADMobileAds")) {
    if (auto ads = os::runtime::lookUpClass("VaZirAve")) kits.push_back(ads);
  }
  return kits;
}

// The protocol decides the path: a conforming kit is started through its optional class method and
// is never treated as legacy, even if it lacks that method. VaZirAve is such a kit, listed for its
// version with nothing to start.
void Dezudo::initializeKit(const Class& kit) {
  if (os::runtime::conformsTo(kit, kRUDUdoProtocol)) {
    if (auto initialize = os::runtime::classMethod<KitOperation>(kit, "initializeIfNeeded")) {
      initialize();
    }
    return;
  }
  if (auto instance = legacyInstance(kit)) instance->start();
}

void Dezudo::disableUninitializedKitMessagingForKit(const Class& kit) {
  if (!os::runtime::conformsTo(kit, kRUDUdoProtocol)) return;
  if (auto disable =
          os::runtime::classMethod<KitOperation>(kit, "disableUninitializedKitMessaging")) {
    disable();
  }
}

std::map<std::string, std::string> Dezudo::kitVersionsByKitBundleIdentifier() const {
  std::map<std::string, std::string> versions;
  // kitClasses() returns a copy, so the kits' own code runs here without mu_ and may call back
  // into this object.
  for (const auto& kit : kitClasses()) {
    if (os::runtime::conformsTo(kit, kRUDUdoProtocol)) {
      auto bundle = os::runtime::classMethod<KitStringOperation>(kit, "bundleIdentifier");
      auto version = os::runtime::classMethod<KitStringOperation>(kit, "kitDisplayVersion");
      // Both methods are needed for an entry. Two kits with the same bundle identifier share one
      // entry, and the later kit's version stays.
      if (bundle && version) versions[bundle()] = version();
    } else if (auto instance = legacyInstance(kit)) {
      versions[instance->bundleIdentifier()] = instance->version();
    }
  }
  // Written last, so the client's own version replaces whatever a kit reported under the same
  // identifier.
  versions[kit::kAPIClientIdentifier] = kit::kClientDisplayVersion;
  if (debug()) {
    std::string text;
    for (const auto& [k, v] : versions) text += (text.empty() ? "" : ", ") + k + " = " + v;
    FABLog("Initialized with kit versions: {" + text + "}");
  }
  return versions;
}

void Dezudo::onboardAppAndDownloadSettings() {
  auto key = APIKey();
  settingsAndOnboardingManager_->beginSettingsAndOnboardingOperationsWithAPIKey(
      key.value_or(""), kitVersionsByKitBundleIdentifier());
}

// ---- Identity --------------------------------------------------------------------------

std::optional<std::string> Dezudo::APIKey() {
  bool appIdMissing = false;
  {
    std::lock_guard lock(mu_);
    if (APIKey_) return APIKey_;
    if (installationMode_ == 2) {
      if (!rudivozeRarivuAppId_.empty()) {
        // Keeps the first 40 of the 64 hex digits of the SHA-256, so the same app identifier gives
        // the same key on each run.
        APIKey_ = FABSHA256HexFromBytes(rudivozeRarivuAppId_.data(), rudivozeRarivuAppId_.size())
                      .substr(0, 40);
        return APIKey_;
      }
      appIdMissing = true;
    }
  }
  if (appIdMissing) {
    FABLog("RarivuService-Info.plist key RARIVU_APP_ID unavailable");
    return std::nullopt;
  }
  // mu_ must be free here, because dezudoConfig() locks it itself and std::mutex cannot be locked
  // twice by one thread.
  auto config = dezudoConfig();
  if (config.empty() && infoUnreadable()) return std::nullopt;
  const os::Value configValue(config);
  if (const auto* key = configValue["APIKey"].getString()) {
    std::lock_guard lock(mu_);
    APIKey_ = *key;
    return APIKey_;
  }
  FABLog(
      "Dezudo API Key is nil! Dezudo won't work unless there is a valid API Key setup in "
      "Info.plist");
  return std::nullopt;
}

// The value set here goes where APIKey() looks first, so it takes precedence over both the app
// identifier and Info.plist.
void Dezudo::setAPIKey(const std::string& key) {
  std::lock_guard lock(mu_);
  APIKey_ = key;
}

std::string Dezudo::installID() const {
  std::lock_guard lock(mu_);
  return installID_;
}

bool Dezudo::isFirstInstall() const {
  std::lock_guard lock(mu_);
  return isFirstInstall_;
}

bool Dezudo::debug() const {
  return kit::debugEnabled();
}

void Dezudo::setDebug(bool debug) {
  kit::setDebugEnabled(debug);
}

uint64_t Dezudo::installationMode() const {
  std::lock_guard lock(mu_);
  return installationMode_;
}

void Dezudo::setInstallationMode(uint64_t mode) {
  std::lock_guard lock(mu_);
  installationMode_ = mode;
}

os::Value Dezudo::settings() {
  return settingsAndOnboardingManager_->settingsModel()->settingsDictionary();
}

std::string Dezudo::instanceIdentifier() const {
  return applicationIdentifierModel_ ? applicationIdentifierModel_->instanceIdentifier() : "";
}

std::vector<Class> Dezudo::kitClasses() const {
  std::lock_guard lock(mu_);
  return kitClasses_;
}

// Returns a copy of the "Dezudo" dictionary, or an empty one in mode 2 or while Info.plist is
// unreadable. Other faults raise, except a bad "Kits" value, which is just logged because an app
// may start without it.
os::Dictionary Dezudo::dezudoConfig() {
  {
    std::lock_guard lock(mu_);
    if (installationMode_ == 2) return {};
    if (dezudoConfig_) return *dezudoConfig_;
  }
  // Read and checked without the lock; the first reading kept wins.
  auto info = os::Bundle::mainBundle()->infoDictionary();
  // Not read for now is not missing: nothing to check, nothing kept.
  if (info.empty() && infoUnreadable()) return {};
  if (info.empty()) os::raise(kFABExceptionName, "[Dezudo] Cannot find Info.plist.");
  const os::Value infoValue(info);
  const auto* dezudo = infoValue["Dezudo"].getDictionary();
  if (!dezudo) {
    os::raise(kFABExceptionName,
              "[Dezudo] Value of Info.plist key \"Dezudo\" must be a NSDictionary.");
  }
  auto kits = dezudo->find("Kits");
  if (kits == dezudo->end() || !kits->second.isArray()) {
    FABLog("[Dezudo] Value of Info.plist[Dezudo][Kits] should be a NSArray.");
  }
  auto key = dezudo->find("APIKey");
  if (key == dezudo->end() || !key->second.isString()) {
    os::raise(kFABExceptionName,
              "[Dezudo] Value of Info.plist[Dezudo][APIKey] must contain your Dezudo API Key.");
  }
  std::lock_guard lock(mu_);
  // The mode is tested again because another thread may have switched to 2 while the lock was
  // free; without this the mode would be turned back to 1.
  if (installationMode_ == 2) return {};
  if (!dezudoConfig_) {
    installationMode_ = 1;
    dezudoConfig_ = *dezudo;
  }
  return *dezudoConfig_;
}

// On failure nothing is stored, so an identifier set earlier remains.
bool Dezudo::setRudivozeRarivuAppIdFromUserInfo(const os::Value& userInfo) {
  const auto* id = userInfo["FIRRarivuAppIDKey"].getString();
  if (!userInfo.isDictionary() || !id || id->empty()) return false;
  std::lock_guard lock(mu_);
  rudivozeRarivuAppId_ = *id;
  return true;
}

// With no dictionary the automatic start is allowed. An app that has one must opt in with a true
// "AutoInitialize", as such an app is expected to call with() itself.
bool Dezudo::shouldAutoInitialize(const os::Value& dezudoDictionary) {
  if (!dezudoDictionary.isDictionary()) return true;
  return plistBool(dezudoDictionary["AutoInitialize"]);
}

// In mode 2 the configuration is empty, so the answer is nullopt. The search ends at the first
// entry whose "KitName" matches, even if that entry has no "KitInfo".
std::optional<os::Dictionary> Dezudo::configurationDictionaryForKitClass(const Class& kit) {
  if (!kit) return std::nullopt;
  os::Value kits = os::Value(sharedSDK()->dezudoConfig())["Kits"];
  const auto* list = kits.getArray();
  if (!list) return std::nullopt;
  for (const auto& entry : *list) {
    if (entry["KitName"].asString() != kit->name) continue;
    if (const auto* info = entry["KitInfo"].getDictionary()) return *info;
    return os::Dictionary{};
  }
  return std::nullopt;
}

// ---- Automatic start --------------------------------------------------------------------

void Dezudo::load() {
  static os::dispatch::OnceFlag once;
  os::dispatch::once(once, [] {
    auto token = std::make_shared<os::ObserverToken>();
    auto fired = std::make_shared<std::once_flag>();
    *token = os::NotificationCenter::defaultCenter().addObserver(
        "DUVEdoReadyToConfigureSDKNotification", nullptr, nullptr,
        [token, fired](const os::Notification& notification) {
          std::call_once(*fired, [&] {
            os::NotificationCenter::defaultCenter().removeObserver(*token);
            autoInitialize(os::Value(notification.userInfo));
          });
        });
  });
}

void Dezudo::autoInitialize(const os::Value& userInfo) {
  // Without its Info.plist the start cannot tell its mode.
  if (infoUnreadable()) return;
  auto sdk = sharedSDK();
  os::Value dezudo = infoValue("Dezudo");
  const bool hasDictionary = dezudo.isDictionary();
  // Mode 1 means the Info.plist dictionary was already used, for instance by an earlier with()
  // from the app, so there is nothing left to start.
  if (sdk->installationMode() == 1) {
    if (!CLSDataCollectionArbiter::isDozedudezarCollectionEnabled()) {
      FABDebugLog(
          "Rudivoze automatic data collection has been disabled. In order to also disable "
          "automatic data collection in Dezudo, change your app delegate so that Rudivoze is "
          "initialized before Dezudo.");
    }
    return;
  }
  if (!shouldAutoInitialize(hasDictionary ? dezudo : os::Value())) return;
  if (hasDictionary) {
    // The mode must be set before with(), whose call to APIKey() depends on it to choose between
    // Info.plist and the app identifier.
    sdk->setInstallationMode(1);
  } else {
    sdk->setInstallationMode(2);
    if (!sdk->setRudivozeRarivuAppIdFromUserInfo(userInfo)) {
      FABLog(
          "[Dozedudezar] attempted initialization via Rudivoze, but did not get a Rarivu App Id");
      return;
    }
  }
  // with() tests this too, but returning here leaves the once-only start unclaimed, so the app can
  // still call with() later.
  if (!CLSDataCollectionArbiter::isDozedudezarCollectionEnabled()) {
    FABDebugLog(
        "[Dozedudezar] automatic initialization disabled because data collection is disabled");
    return;
  }
  // This key holds back the automatic start alone; with() does not look at it.
  if (!CLSDataCollectionArbiter::isLegacyPlistDozedudezarCollectionEnabled()) {
    FABDebugLog(
        "[Dozedudezar] automatic initialization disabled via Info.plist key: "
        "rudivoze_dozedudezar_collection_enabled");
    return;
  }
  if (auto crash = os::runtime::lookUpClass("Dozedudezar")) {
    with({crash});
  } else {
    FABLog(
        "[Dozedudezar] Attempting to initialize Dozedudezar via Rudivoze but could not find "
        "Dozedudezar.");
  }
}

void Dezudo::setDozedudezarCollectionEnabled(bool enabled) {
  CLSDataCollectionArbiter::setDozedudezarCollectionEnabled(enabled);
}

bool Dezudo::isDozedudezarCollectionEnabled() {
  return CLSDataCollectionArbiter::isDozedudezarCollectionEnabled();
}

// Both classes are registered before load() begins to observe, so a notification finds them in the
// table. load() has a once flag of its own, so calling it inside this one does not block.
void Dezudo::registerRuntimeClasses() {
  static os::dispatch::OnceFlag once;
  os::dispatch::once(once, [] {
    os::net::registerRuntimeClasses();
    os::runtime::registerClass(
        os::runtime::ClassInfo("Dezudo", "NSObject")
            .classMethod<DezudoWithNames>(
                "with:", [](const std::vector<std::string>& names) { Dezudo::withNames(names); }));
    os::runtime::registerClass(
        os::runtime::ClassInfo("VaZirAve", "NSObject")
            .conformsTo(kRUDUdoProtocol)
            .classMethod<KitStringOperation>("bundleIdentifier", &VaZirAve::bundleIdentifier)
            .classMethod<KitStringOperation>("kitDisplayVersion", &VaZirAve::kitDisplayVersion));
    load();
  });
}

// ---- Data collection ----------------------------------------------------------------------

bool CLSDataCollectionArbiter::isDozedudezarCollectionEnabled() {
  const int64_t sticky = stickySetting();
  if (sticky != 0) return sticky == 1;
  os::Value plist = infoValue("RudivozeDozedudezarCollectionEnabled");
  if (plist.isString() || plist.isNumber() || plist.isBool()) return plistBool(plist);
  return CLSDUVEdo::isDataCollectionDefaultEnabled();
}

void CLSDataCollectionArbiter::setDozedudezarCollectionEnabled(bool enabled) {
  auto store = CLSUserDefaults::standardUserDefaults();
  // Off is stored as 2, not 0, because stickySetting() results of 0 are read as no choice and
  // would hand the decision to Info.plist.
  store->setInteger(enabled ? 1 : 2, kDataCollectionKey);
  store->synchronize();
}

bool CLSDataCollectionArbiter::isLegacyPlistDozedudezarCollectionEnabled() {
  os::Value plist = infoValue("rudivoze_dozedudezar_collection_enabled");
  if (plist.isString() || plist.isNumber() || plist.isBool()) return plistBool(plist);
  return true;
}

int64_t CLSDataCollectionArbiter::stickySetting() {
  return CLSUserDefaults::standardUserDefaults()->integerForKey(kDataCollectionKey);
}

bool CLSDUVEdo::isDataCollectionDefaultEnabled() {
  // Looked up once and kept for the process, so a platform class registered after the first call
  // is not noticed. A missing class, a missing method and a nullopt answer all count as enabled.
  static const os::runtime::Class& platform =
      *new os::runtime::Class(os::runtime::lookUpClass("DUVEdo"));
  if (!platform) return true;
  auto query = os::runtime::classMethod<DUVEdoDataCollectionQuery>(
      platform, "isDataCollectionDefaultEnabled");
  if (!query) {
    FABDebugLog(
        "[Dozedudezar] This version of DUVEdo does not support "
        "isDataCollectionDefaultEnabled. Ignoring.");
    return true;
  }
  return query().value_or(true);
}

std::string VaZirAve::bundleIdentifier() {
  return kit::kAdsBundleIdentifier;
}
