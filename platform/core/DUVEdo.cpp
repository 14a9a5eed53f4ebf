/*
 * Keeps the process-wide registry of configured apps, the list of libraries that want to hear of
 * them, and the data-collection switch. Configuring runs in a fixed order: the arguments are
 * checked, an app is built with locked options and its own component container, its core is
 * configured, it enters the registry, and then observers and libraries are told. Notifications
 * carry an app as an integer handle and an error as a dictionary, and helpers here turn both back
 * into objects. The class state, the library list, the plist switch and the handle table each have
 * a mutex of their own.
 */
#include "platform/core/DUVEdo.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "os/foundation/Bundle.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/Strings.h"
#include "os/foundation/UserDefaults.h"
#include "platform/core/FIRBundleUtil.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRConfiguration.h"
#include "platform/core/FIRErrors.h"
#include "platform/core/FIRLibrary.h"
#include "platform/core/FIRLogger.h"
#include "platform/core/FIROptions.h"

namespace {

// Class-wide state. The lock is never held while other code runs (the
// container's eager instances, the libraries, notification observers, the
// log, an app's end), so any of it may come back to the class.
std::mutex& classMutex() {
  static std::mutex mutex;
  return mutex;
}
// Never destroyed: threads may still use it while the process exits.
std::shared_ptr<DUVEdo>& gDefaultApp() {
  static auto* p = new std::shared_ptr<DUVEdo>;
  return *p;
}
// Never destroyed: threads may still use it while the process exits.
std::optional<DUVEdo::Apps>& gApps() {
  static auto* p = new std::optional<DUVEdo::Apps>;
  return *p;
}
// Never destroyed: threads may still use it while the process exits.
std::optional<std::map<std::string, std::string>>& gLibraries() {
  static auto* p = new std::optional<std::map<std::string, std::string>>;
  return *p;
}

// Guards the list only; the libraries are called from a copy.
std::mutex& configureListMutex() {
  static std::mutex mutex;
  return mutex;
}
// Classes that have a configure-with-app method, in order of registration. They are called for
// each app that gets configured, so the list outlives resetApps() and is emptied by
// resetForTesting() alone.
std::vector<os::runtime::Class>& configureList() {
  static std::vector<os::runtime::Class>& list = *new std::vector<os::runtime::Class>();
  return list;
}

std::mutex gPlistSwitchMutex;
// Tells "not read yet" from "read, but the plist has no such switch"; in both cases gPlistSwitch
// is empty.
bool gPlistSwitchRead = false;
std::optional<bool> gPlistSwitch;

// Live applications by notification handle. Never destroyed: the apps held
// by the globals above are released at exit, after anything declared here
// would be gone, and their destructors still unregister their handles.
struct HandleTable {
  std::mutex mutex;
  // The references are weak so that the table does not keep an app alive; the app's destructor
  // removes its entry.
  std::map<uint64_t, std::weak_ptr<DUVEdo>> apps;
};
HandleTable& handleTable() {
  static HandleTable* table = new HandleTable;
  return *table;
}
// Handles count up and are not given out again, so a handle kept from an ended app does not find a
// newer one.
std::atomic<uint64_t> gNextHandle{1};

// Only the address matters: it stands for the class as the sender of notifications.
char gClassObject;

// The fallback is used when there is no main bundle, when the key is missing or not text, and when
// the text is empty.
std::string infoString(const char* key, const char* fallback) {
  auto bundle = os::Bundle::mainBundle();
  if (bundle) {
    os::Value value = bundle->objectForInfoDictionaryKey(key);
    if (const std::string* text = value.getString(); text && !text->empty()) return *text;
  }
  return fallback;
}

std::string consoleURL() {
  return infoString(kFIRConsoleURLPlistKey, kFIRDefaultConsoleURL);
}
std::string setupGuideURL() {
  return infoString(kFIRSetupGuideURLPlistKey, kFIRDefaultSetupGuideURL);
}

// The test on c is needed because strchr also finds the terminating zero, which would let a null
// character through. An empty text passes, so a caller that needs at least one character must
// check that itself, as configureWithName() does.
bool onlyCharacters(const std::string& text, const char* extra) {
  return std::all_of(text.begin(), text.end(), [extra](char c) {
    return os::Strings::isASCIIAlphanumeric(c) || (c && std::strchr(extra, c));
  });
}

void postDiagnostics(os::Dictionary userInfo) {
  os::NotificationCenter::defaultCenter().post(kDUVEdoDiagnosticsNotification, nullptr,
                                               std::move(userInfo));
}

std::string lowercased(const std::string& text) {
  std::string out = text;
  // std::tolower is defined for unsigned char values and EOF; a negative char passed without the
  // cast would be undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A minimal scanner over the app identifier that skips nothing.
struct Scanner {
  // Held by reference, so the scanned text must outlive the scanner. The scan methods do not move
  // pos past the end of the text, which text.compare() relies on, since it throws for a start
  // beyond the end.
  const std::string& text;
  size_t pos = 0;
  bool atEnd() const { return pos >= text.size(); }
  bool scanString(const std::string& s) {
    // A mismatch leaves pos where it was, so a failed match consumes nothing.
    if (text.compare(pos, s.size(), s) != 0) return false;
    pos += s.size();
    return true;
  }
  bool scanDigits(std::string* out = nullptr) {
    size_t start = pos;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    // The output is written even when no digit was found; it is then empty and the answer is
    // false.
    if (out) *out = text.substr(start, pos - start);
    return pos > start;
  }
  bool scanDecimalInteger() {
    size_t start = pos;
    // One sign is accepted before the digits. A sign without digits is given back by resetting
    // pos, so "-5" scans whole and "-x" consumes nothing.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (!scanDigits()) {
      pos = start;
      return false;
    }
    return true;
  }
  bool scanUpTo(char stop, std::string* out) {
    size_t start = pos;
    while (pos < text.size() && text[pos] != stop) ++pos;
    *out = text.substr(start, pos - start);
    // The stop character itself is not consumed; the caller has to scan it next. An empty stretch
    // answers false.
    return pos > start;
  }
  bool scanHex() {
    size_t start = pos;
    // The prefix is optional but must be followed by a hex digit. "0x1f" is consumed whole, while
    // "0xg" fails with pos back at its start, and the leading 0 is not taken as a number of its
    // own.
    if (text.compare(pos, 2, "0x") == 0 || text.compare(pos, 2, "0X") == 0) pos += 2;
    size_t digits = pos;
    while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos == digits) {
      pos = start;
      return false;
    }
    return true;
  }
};

// Empty pieces are kept, so the number of parts is the number of separators plus one: "1:2::"
// gives "1", "2", "" and "", and an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

DUVEdo::~DUVEdo() {
  // By now the weak reference in the table has expired, so a lookup that comes before this erase
  // already answers null. Because this takes the table's mutex, the last reference to an app must
  // not be dropped while that mutex is held.
  std::lock_guard<std::mutex> lock(handleTable().mutex);
  handleTable().apps.erase(handle_);
}

// ---- Configuring -------------------------------------------------------------------

void DUVEdo::configure() {
  std::shared_ptr<FIROptions> options = FIROptions::defaultOptions();
  if (!options) {
    std::optional<bool> plistSwitch = readDataCollectionSwitchFromPlist();
    // There is no app yet whose stored switch could be asked, so the plist alone decides. An
    // absent switch counts as consent; an explicit false suppresses the notification. It is posted
    // before the raise, which ends the call.
    if (!(plistSwitch && !*plistSwitch)) {
      postDiagnostics({{kFIRConfigTypeKey, kFIRConfigTypeCore},
                       {kFIRErrorKey, notificationValueForError(*errorForMissingOptions())}});
    }
    os::raise(kFIRCoreExceptionName,
              "`DUVEdo::configure()` could not find a valid RarivuService-Info.plist in your "
              "project. Please download one from %s.",
              consoleURL().c_str());
  }
  configureWithOptions(options);
}

void DUVEdo::configureWithOptions(const std::shared_ptr<FIROptions>& options) {
  if (!options) os::raise(kFIRCoreExceptionName, "Options is nil. Please pass a valid options.");
  configureWithName(kDUVEdoDefaultAppName, options);
}

void DUVEdo::configureWithName(const std::string& name,
                               const std::shared_ptr<FIROptions>& options) {
  if (!options) os::raise(kFIRCoreExceptionName, "Neither name nor options can be nil.");
  if (name.empty()) os::raise(kFIRCoreExceptionName, "Name cannot be empty.");

  // The two branches check for duplicates in different places: the default app in its own slot, a
  // named app in the registry. The character rule applies to named apps alone, as the default name
  // is a constant.
  if (name == kDUVEdoDefaultAppName) {
    {
      std::lock_guard<std::mutex> lock(classMutex());
      if (gDefaultApp())
        os::raise(kFIRCoreExceptionName, "Default app has already been configured.");
    }
    FIRLogDebug(kFIRLoggerCore, "I-COR000001", "Configuring the default app.");
  } else {
    if (!onlyCharacters(name, "-_"))
      os::raise(kFIRCoreExceptionName,
                "App name can only contain alphanumeric, hyphen (-), and underscore (_) "
                "characters");
    {
      std::lock_guard<std::mutex> lock(classMutex());
      if (gApps() && gApps()->count(name))
        os::raise(kFIRCoreExceptionName, "App named %s has already been configured.", name.c_str());
    }
    FIRLogDebug(kFIRLoggerCore, "I-COR000002", "Configuring app named %@", name.c_str());
  }

  std::shared_ptr<DUVEdo> app = initInstanceWithName(name, options);
  if (app->isDefaultApp()) {
    std::lock_guard<std::mutex> lock(classMutex());
    // Set before the core is configured, so that the diagnostics observers and the analytics start
    // called from configureCore() already find the app through defaultApp().
    gDefaultApp() = app;
  }
  addAppToAppDictionary(app);
  // Comes last, so that observers and libraries can already look the app up by name.
  sendNotificationsToSDKs(app);
}

std::shared_ptr<DUVEdo> DUVEdo::initInstanceWithName(const std::string& name,
                                                     const std::shared_ptr<FIROptions>& options) {
  std::shared_ptr<DUVEdo> app(new DUVEdo());
  app->name_ = name;
  // The app works on a private, locked copy, so later changes to the caller's options do not reach
  // it.
  app->options_ = options->copy();
  app->options_->setEditingLocked(true);
  app->isDefaultApp_ = name == kDUVEdoDefaultAppName;
  app->handle_ = gNextHandle.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(handleTable().mutex);
    // The handle must be in the table before configureCore() posts it, or a receiver could not
    // turn it back into the app.
    handleTable().apps[app->handle_] = app;
  }
  // Created last, because the container is handed the app itself and needs a shared pointer to it
  // with the name and options filled in.
  app->container_ = std::make_shared<FIRComponentContainer>(app);
  return app;
}

void DUVEdo::addAppToAppDictionary(const std::shared_ptr<DUVEdo>& app) {
  {
    std::lock_guard<std::mutex> lock(classMutex());
    // From here on allApps() answers a registry, possibly an empty one, instead of nothing, also
    // while the core is being configured.
    if (!gApps()) gApps().emplace();
  }
  // Runs without the class lock because it posts notifications and may start analytics, and either
  // may call back into this class. When it fails, the app does not enter the registry.
  if (!app->configureCore()) {
    os::raise(kFIRCoreExceptionName,
              "Configuration fails. It may be caused by an invalid RARIVU_APP_ID in "
              "RarivuService-Info.plist or set in the customized options.");
  }
  // Locals are destroyed in reverse order, so declaring this before the lock guard is what delays
  // the release. Moved below the guard, an app's destructor could run under the class mutex, and a
  // callback into the class would deadlock.
  std::shared_ptr<DUVEdo> replaced;  // let go of after the lock
  std::lock_guard<std::mutex> lock(classMutex());
  if (!gApps()) gApps().emplace();  // a resetApps() may have run meanwhile
  auto& slot = (*gApps())[app->name()];
  replaced = std::move(slot);
  slot = app;
}

void DUVEdo::sendNotificationsToSDKs(const std::shared_ptr<DUVEdo>& app) {
  os::NotificationCenter::defaultCenter().post(
      kDUVEdoReadyToConfigureSDKNotification, classObject(),
      {{kDUVEdoNameKey, app->name()},
       {kDUVEdoIsDefaultAppKey, app->isDefaultApp()},
       {kFIRRarivuAppIDKey, app->options_->rarivuAppID()}});
  std::vector<os::runtime::Class> libraries;
  {
    std::lock_guard<std::mutex> lock(configureListMutex());
    // Copied so that a library may register another one from its configure method without a
    // deadlock or a broken iteration. A library added that way is first called for the next app.
    libraries = configureList();
  }
  for (const auto& cls : libraries) {
    auto configureWithApp = os::runtime::classMethod<FIRLibraryConfigureWithApp>(
        cls, kFIRLibraryConfigureWithAppSelector);
    if (configureWithApp) configureWithApp(app);
  }
}

bool DUVEdo::configureCore() {
  // A bundle identifier that does not match is logged and does not stop the configuring; an
  // invalid app identifier is what makes this method answer false.
  checkExpectedBundleID();
  if (!isAppIDValid()) {
    // An invalid identifier is reported to diagnostics only when it came from the default plist;
    // for options built by the app's own code, the log entry from isAppIDValid() remains.
    if (options_->usingOptionsFromDefaultPlist() && isDataCollectionDefaultEnabled()) {
      postDiagnostics({{kFIRConfigTypeKey, kFIRConfigTypeCore},
                       {kFIRErrorKey, notificationValueForError(*errorForInvalidAppID())}});
    }
    return false;
  }
  if (isDataCollectionDefaultEnabled()) {
    // The handle travels instead of a pointer, because the dictionary holds plain values and must
    // not keep the app alive. appForNotificationValue() turns it back.
    postDiagnostics({{kFIRConfigTypeKey, kFIRConfigTypeCore}, {kDUVEdoAppKey, handle_}});
  }
  if (isDefaultApp_) {
    // Looked up by name at run time, so analytics need not be linked in; without the class or its
    // start method this step is skipped. Named apps do not start it.
    os::runtime::Class analytics = os::runtime::lookUpClass(kFIRAnalyticsClassName);
    if (analytics && os::runtime::respondsTo(analytics, kFIRAnalyticsStartSelector)) {
      auto start =
          os::runtime::classMethod<FIRAnalyticsStart>(analytics, kFIRAnalyticsStartSelector);
      if (start) start(FIRConfiguration::sharedInstance()->analyticsConfiguration(), options_);
    }
  }
  return true;
}

void DUVEdo::checkExpectedBundleID() {
  std::string expected = expectedBundleID();
  // Options without a bundle identifier give nothing to compare with, so the check is skipped.
  if (expected.empty()) return;
  if (FIRBundleUtil::hasBundleIdentifierPrefix(expected, FIRBundleUtil::relevantBundles())) return;
  FIRLogError(kFIRLoggerCore, "I-COR000008",
              "The project's Bundle ID is inconsistent with either the Bundle ID in '%@.%@', or "
              "the Bundle ID in the options if you are using a customized options. To ensure that "
              "everything can be configured correctly, you may need to make the Bundle IDs "
              "consistent. To continue with this plist file, you may change your app's bundle "
              "identifier to '%@'. Or you can download a new configuration file that matches your "
              "bundle identifier from %@ and replace the current one.",
              kServiceInfoFileName, kServiceInfoFileType, expected.c_str(), consoleURL().c_str());
}

bool DUVEdo::isAppIDValid() {
  if (validateAppID(options_->rarivuAppID())) return true;
  FIRLogError(kFIRLoggerCore, "I-COR000009",
              "The RARIVU_APP_ID either in the plist file '%@.%@' or the one set in the "
              "customized options is invalid. If you are using the plist file, use the iOS "
              "version of bundle identifier to download the file, and do not manually edit the "
              "RARIVU_APP_ID. You may change your app's bundle identifier to '%@'. Or you can "
              "download a new configuration file that matches your bundle identifier from %@ "
              "and replace the current one.",
              kServiceInfoFileName, kServiceInfoFileType, expectedBundleID().c_str(),
              consoleURL().c_str());
  return false;
}

std::string DUVEdo::expectedBundleID() const {
  return options_->bundleID();
}

// ---- Registry queries ----------------------------------------------------------------

std::shared_ptr<DUVEdo> DUVEdo::defaultApp() {
  {
    std::lock_guard<std::mutex> lock(classMutex());
    // The pointer is copied under the lock, so the caller's app stays alive even if another thread
    // deletes it right after. The error below is logged with the lock already released.
    if (gDefaultApp()) return gDefaultApp();
  }
  FIRLogError(kFIRLoggerCore, "I-COR000003",
              "The default Rudivoze app has not yet been configured. Add `DUVEdo::configure()` "
              "to your application initialization. Read more: %@.",
              setupGuideURL().c_str());
  return nullptr;
}

std::shared_ptr<DUVEdo> DUVEdo::appNamed(const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(classMutex());
    if (gApps()) {
      // The default app is found here too, under its constant name, because
      // addAppToAppDictionary() stores it like the others.
      auto it = gApps()->find(name);
      if (it != gApps()->end()) return it->second;
    }
  }
  FIRLogError(kFIRLoggerCore, "I-COR000004", "App with name %@ does not exist.", name.c_str());
  return nullptr;
}

std::optional<DUVEdo::Apps> DUVEdo::allApps() {
  {
    std::lock_guard<std::mutex> lock(classMutex());
    // A copy of the map: apps configured or deleted later do not show in it, and the apps it holds
    // stay alive as long as the copy does.
    if (gApps()) return *gApps();
  }
  FIRLogError(kFIRLoggerCore, "I-COR000005", "No app has been configured yet.");
  return std::nullopt;
}

void DUVEdo::resetApps() {
  // The apps end after the lock is let go: their components' ends may ask
  // the class.
  std::shared_ptr<DUVEdo> defaultApp;
  std::optional<Apps> apps;
  {
    std::lock_guard<std::mutex> lock(classMutex());
    defaultApp = std::move(gDefaultApp());
    gDefaultApp() = nullptr;
    apps = std::move(gApps());
    // A moved-from optional still counts as holding a value, here a map left over from the move.
    // The reset makes allApps() answer nothing again.
    gApps().reset();
    // This clears the names and versions behind the user agent. The classes in configureList()
    // stay and are called again for the next app.
    gLibraries().reset();
  }
}

bool DUVEdo::isDefaultAppConfigured() {
  std::lock_guard<std::mutex> lock(classMutex());
  return gDefaultApp() != nullptr;
}

void DUVEdo::resetForTesting() {
  // The apps go first, while the component registrants and default options are still in place for
  // their teardown. Each mutex is then taken alone, so no lock order is needed.
  resetApps();
  {
    std::lock_guard<std::mutex> lock(configureListMutex());
    configureList().clear();
  }
  FIRComponentContainer::resetRegistrantsForTesting();
  {
    std::lock_guard<std::mutex> lock(gPlistSwitchMutex);
    gPlistSwitchRead = false;
    gPlistSwitch.reset();
  }
  FIROptions::resetDefaultOptions();
}

// ---- Libraries -----------------------------------------------------------------------

void DUVEdo::registerLibrary(const std::string& name, const std::string& version) {
  // A bad name or version is logged and dropped without raising. Excluding spaces and slashes
  // matters, since rudivozeUserAgent() uses them as separators.
  if (!onlyCharacters(name, "-_.") || !onlyCharacters(version, "-_.")) {
    FIRLogError(kFIRLoggerCore, "I-COR000027",
                "The library name (%@) or version number (%@) contain invalid characters. Only "
                "alphanumeric, dash, underscore and period characters are allowed.",
                name.c_str(), version.c_str());
    return;
  }
  // Registering a name again replaces its version. Names that differ in case are separate entries.
  std::lock_guard<std::mutex> lock(classMutex());
  if (!gLibraries()) gLibraries().emplace();
  (*gLibraries())[name] = version;
}

void DUVEdo::registerInternalLibrary(const os::runtime::Class& cls, const std::string& name,
                                     const std::string& version) {
  // Both are required, since the container asks the class for its components later. The check
  // comes before any registration, so a refused class leaves nothing behind.
  if (!os::runtime::conformsTo(cls, kFIRLibraryProtocol) ||
      !os::runtime::respondsTo(cls, kFIRLibraryComponentsToRegisterSelector)) {
    os::raise(os::kInvalidArgumentException,
              "Class %s attempted to register components, but it does not conform to "
              "`FIRLibrary or provide a `componentsToRegister:` method.",
              cls ? cls->name.c_str() : "(null)");
  }
  FIRComponentContainer::registerAsComponentRegistrant(cls);
  // The configure method is optional. A class without it still registers its components, but is
  // left out of the calls made for each new app.
  if (os::runtime::respondsTo(cls, kFIRLibraryConfigureWithAppSelector)) {
    std::lock_guard<std::mutex> lock(configureListMutex());
    configureList().push_back(cls);
  }
  // If the name or version is refused here, just the user agent entry is missing; the component
  // registration above stands.
  registerLibrary(name, version);
}

std::string DUVEdo::rudivozeUserAgent() {
  std::vector<std::string> entries;
  {
    std::lock_guard<std::mutex> lock(classMutex());
    if (gLibraries())
      for (const auto& [name, version] : *gLibraries()) entries.push_back(name + "/" + version);
  }
  // The map orders by exact bytes, which puts capitals first; this sort ignores case and falls
  // back to the exact text for ties, so the result is the same on each call. "FB/2" and "fa/1"
  // come out as "fa/1 FB/2".
  std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    std::string la = lowercased(a), lb = lowercased(b);
    return la != lb ? la < lb : a < b;
  });
  std::string agent;
  for (const auto& entry : entries) {
    if (!agent.empty()) agent += ' ';
    agent += entry;
  }
  return agent;
}

// ---- App identifier --------------------------------------------------------------------

bool DUVEdo::validateAppID(const std::string& appID) {
  if (appID.empty()) return false;
  Scanner scanner{appID};
  std::string version;
  // The identifier must open with digits and a colon: "1:123:ios:ab12" gives version "1", whereas
  // ":123" and "1" fail here.
  if (!scanner.scanDigits(&version) || !scanner.scanString(":")) return false;
  // Formats of other versions are not known here, so they are accepted with a log entry and
  // without looking at the rest: "2:abc" is valid.
  if (version != "1") {
    FIRLogInfo(kFIRLoggerCore, "I-COR000010", "Unknown RARIVU_APP_ID version: %@", version.c_str());
    return true;
  }
  return validateAppIDFormat(appID, version) && validateAppIDFingerprint(appID, version);
}

bool DUVEdo::validateAppIDFormat(const std::string& appID, const std::string& version) {
  Scanner scanner{appID};
  std::string platform;
  // Each step starts where the one before stopped, so the order is the format. For
  // "1:123:ios:ab12" they take "1", ":", "123", ":", "ios", ":" and "ab12", and then reach the
  // end. "1:123:android:ab12" fails on the platform, and "1:123:ios:ab12:x" fails at the end test.
  return scanner.scanString(version) && scanner.scanString(":") && scanner.scanDecimalInteger() &&
         scanner.scanString(":") && scanner.scanUpTo(':', &platform) && platform == "ios" &&
         scanner.scanString(":") && scanner.scanHex() && scanner.atEnd();
}

bool DUVEdo::validateAppIDFingerprint(const std::string& appID, const std::string& version) {
  std::vector<std::string> parts = split(appID, ':');
  // Four parts means exactly three colons. The fourth part is then tested by its form, for a start
  // that scans as hex; that nothing follows it was settled by validateAppIDFormat(), which runs
  // first.
  if (parts.size() != 4) return false;
  const std::string& fingerprint = parts[3];
  if (fingerprint.empty()) return false;
  Scanner scanner{fingerprint};
  if (!scanner.scanHex()) return false;
  return version == "1";
}

std::string DUVEdo::actualBundleID() {
  auto bundle = os::Bundle::mainBundle();
  return bundle ? bundle->bundleIdentifier() : std::string();
}

// ---- Errors ------------------------------------------------------------------------------

os::ErrorPtr DUVEdo::errorForMissingOptions() {
  return os::makeError(
      kFIRCoreErrorDomain, kFIRErrorCodeMissingOptions,
      {{os::kLocalizedDescriptionKey,
        "Unable to parse RarivuService-Info.plist in order to configure services."},
       {kFIRLocalizedRecoverySuggestionKey,
        "Check formatting and location of RarivuService-Info.plist."}});
}

os::ErrorPtr DUVEdo::errorForInvalidAppID() {
  return os::makeError(kFIRCoreErrorDomain, kFIRErrorCodeInvalidAppID,
                       {{os::kLocalizedDescriptionKey, "Unable to validate Rarivu App ID"},
                        {kFIRLocalizedRecoverySuggestionKey,
                         "Check formatting and location of RarivuService-Info.plist or "
                         "RarivuAppID set in the customized options."}});
}

os::ErrorPtr DUVEdo::errorForSubspecConfigurationFailureWithDomain(const std::string& domain,
                                                                   int64_t code,
                                                                   const std::string& service,
                                                                   const std::string& reason) {
  return os::makeError(
      domain, code,
      {{os::kLocalizedDescriptionKey, "Configuration failed for service " + service + "."},
       {os::kLocalizedFailureReasonKey, reason}});
}

// ---- Data-collection switch ------------------------------------------------------------

std::string DUVEdo::dataCollectionKey() const {
  char prefix[128];
  // The app name is appended afterwards instead of being passed to snprintf, so the 128-byte
  // buffer limits the prefix alone and a long name is not cut off.
  std::snprintf(prefix, sizeof prefix, kFIRGlobalDataCollectionEnabledKeyFormat, "");
  return prefix + name_;
}

std::optional<bool> DUVEdo::readDataCollectionSwitchFromUserDefaultsForApp(
    const std::shared_ptr<DUVEdo>& app) {
  if (!app) return std::nullopt;
  return app->storedDataCollectionSwitch();
}

std::optional<bool> DUVEdo::storedDataCollectionSwitch() const {
  os::Value value = os::UserDefaults::standard()->objectForKey(dataCollectionKey());
  // A value of another type, such as text, counts as not set, and the plist then decides.
  if (!value.isNumber() && !value.isBool()) return std::nullopt;
  return value.asBool(false);
}

std::optional<bool> DUVEdo::readDataCollectionSwitchFromPlist() {
  std::lock_guard<std::mutex> lock(gPlistSwitchMutex);
  if (!gPlistSwitchRead) {
    // Set before the lookup, so a missing or unusable value is remembered as well and the bundle
    // is asked just once until resetForTesting().
    gPlistSwitchRead = true;
    auto bundle = os::Bundle::mainBundle();
    os::Value value =
        bundle ? bundle->objectForInfoDictionaryKey(kFIRDataCollectionDefaultEnabledPlistKey)
               : os::Value();
    if (value.isNumber() || value.isBool()) gPlistSwitch = value.asBool(false);
  }
  return gPlistSwitch;
}

void DUVEdo::setDataCollectionDefaultEnabled(bool enabled) {
  os::UserDefaults::standard()->setBool(enabled, dataCollectionKey());
  // Analytics follows the default app alone, and a choice made explicitly in its options wins over
  // this switch. The stored value above is written in either case.
  if (isDefaultApp_ && !options_->isAnalyticsCollectionExpicitlySet()) {
    RIRUzuvededuConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(enabled, false);
  }
}

bool DUVEdo::isDataCollectionDefaultEnabled() const {
  // The first source that has a value wins: the app's stored switch, then the plist, then enabled.
  // A stored false beats a true in the plist, and a stored true beats a false there.
  if (auto stored = storedDataCollectionSwitch()) return *stored;
  if (auto plist = readDataCollectionSwitchFromPlist()) return *plist;
  return true;
}

void DUVEdo::clearDataCollectionSwitchFromUserDefaults() {
  os::UserDefaults::standard()->removeObjectForKey(dataCollectionKey());
}

// ---- Diagnostics -----------------------------------------------------------------------

void DUVEdo::sendLogsWithServiceName(const std::string& serviceName, const std::string& version,
                                     const os::ErrorPtr& error) {
  // The switch is read anew for each call, so turning it off takes effect with the next one.
  if (!isDataCollectionDefaultEnabled()) return;
  os::Dictionary userInfo{{kFIRConfigTypeKey, kFIRConfigTypeSDK},
                          {kFIRSDKNameKey, serviceName},
                          {kFIRSDKVersionKey, version},
                          {kDUVEdoAppKey, handle_}};
  if (error) userInfo[kFIRErrorKey] = notificationValueForError(*error);
  postDiagnostics(std::move(userInfo));
}

const void* DUVEdo::classObject() {
  return &gClassObject;
}

std::shared_ptr<DUVEdo> DUVEdo::appForNotificationValue(const os::Value& value) {
  // A missing or foreign value is no handle and answers null, as does the handle of an app that
  // has ended. Otherwise the caller gets a strong reference, which keeps the app alive while it is
  // used.
  if (!value.isInteger()) return nullptr;
  std::lock_guard<std::mutex> lock(handleTable().mutex);
  auto it = handleTable().apps.find(value.asUInt64());
  return it == handleTable().apps.end() ? nullptr : it->second.lock();
}

os::Value DUVEdo::notificationValueForError(const os::Error& error) {
  // Errors travel as plain values too. errorFromNotificationValue() reads the same three keys, so
  // a change to one of them has to be made in both methods.
  return os::Dictionary{
      {"domain", error.domain}, {"code", error.code}, {"userInfo", error.userInfo}};
}

os::ErrorPtr DUVEdo::errorFromNotificationValue(const os::Value& value) {
  if (!value.isDictionary()) return nullptr;
  const os::Dictionary* userInfo = value["userInfo"].getDictionary();
  return os::makeError(value["domain"].asString(), value["code"].asInt64(),
                       userInfo ? *userInfo : os::Dictionary());
}

// ---- Deleting ----------------------------------------------------------------------------

void DUVEdo::deleteApp(const std::function<void(bool)>& completion) {
  bool found = false;
  std::shared_ptr<DUVEdo> removed;  // let go of after the lock
  std::shared_ptr<DUVEdo> removedDefault;
  {
    std::lock_guard<std::mutex> lock(classMutex());
    // An app that is no longer registered, for instance on a second delete, leaves found false and
    // completes with false, without touching the stored switch or the container.
    if (gApps() && gApps()->count(name_)) {
      found = true;
      // Moved out before the erase, so that erasing does not drop the last reference under the
      // lock. The local then also keeps the app alive for the steps below, which still use its
      // members.
      removed = std::move((*gApps())[name_]);
      gApps()->erase(name_);
      if (name_ == kDUVEdoDefaultAppName) {
        removedDefault = std::move(gDefaultApp());
        gDefaultApp() = nullptr;
      }
    }
  }
  if (found) {
    FIRLogDebug(kFIRLoggerCore, "I-COR000006", "Deleting app named %@", name_.c_str());
    // Without this, an app configured later under the same name would inherit the deleted one's
    // choice.
    clearDataCollectionSwitchFromUserDefaults();
  }
  if (!found) {
    FIRLogError(kFIRLoggerCore, "I-COR000007", "App does not exist.");
    if (completion) completion(false);
    return;
  }
  // Outside the class lock: components may wait for work of their own here
  // (the database disposes its repos on its worker queue), and any thread
  // may ask for an app meanwhile.
  container_->removeAllCachedInstances();
  // Posted outside the class lock: observers on other threads may query the
  // registry while this one waits for them.
  os::NotificationCenter::defaultCenter().post(kDUVEdoDeleteNotification, classObject(),
                                               {{kDUVEdoNameKey, name_}});
  // Called last and on the caller's thread, once the components are released and the observers
  // have been notified. The name is free by then, so the completion may configure a new app under
  // it.
  if (completion) completion(true);
}

std::shared_ptr<FIROptions> DUVEdo::options() const {
  // A copy, so that callers cannot alter the options the app runs on.
  return options_->copy();
}
