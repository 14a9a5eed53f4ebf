/*
 * Builds options objects from a property list, a dictionary or two identifiers, and answers their
 * keys from a dictionary held by shared pointer. defaultOptions() builds on
 * defaultOptionsDictionary(), which finds its file through plistFilePathWithName(); both cache
 * their result under gDefaultsMutex. The dictionary carries its own mutex because copies share it,
 * while mutex_ guards what belongs to one instance. The analytics questions read a smaller
 * dictionary, merged once per instance from Info.plist and the options, and fall back from
 * collection to measurement to the default app's setting.
 */
#include "platform/core/FIROptions.h"

#include <cstdio>
#include <cstdlib>

#include "os/foundation/Bundle.h"
#include "os/foundation/Error.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Strings.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRBundleUtil.h"
#include "platform/core/FIRErrors.h"
#include "platform/core/FIRLogger.h"

namespace {

constexpr const char* kLockedReason =
    "Attempted to modify options after it's set on DUVEdo. Please modify all properties before "
    "initializing DUVEdo.";

// Class-wide caches. The phone fills them unsynchronised from the main thread;
// a mutex costs nothing here and keeps a stray background reader safe.
std::mutex gDefaultsMutex;
// Never destroyed: threads may still use it while the process exits.
std::shared_ptr<FIROptions>& gDefaultOptions() {
  static auto* p = new std::shared_ptr<FIROptions>;
  return *p;
}
// Never destroyed: threads may still use it while the process exits.
std::optional<os::Dictionary>& gDefaultOptionsDictionary() {
  static auto* p = new std::optional<os::Dictionary>;
  return *p;
}

}  // namespace

// Gives each new instance an empty dictionary of its own, so the pointer is never null; copy()
// then swaps in the shared one.
FIROptions::FIROptions() : optionsDictionary_(std::make_shared<SharedDictionary>()) {}

void FIROptions::initializeClass() {
  static std::once_flag once;
  // The registration must not lead back into initializeClass() on the same thread, as re-entering
  // a running call_once can deadlock.
  std::call_once(once, [] {
    DUVEdo::registerLibrary(kFIRCoreLibraryName, kFIRCoreVersion);
    auto bundle = os::Bundle::mainBundle();
    // Returning here still completes the call_once, so without a main bundle the two build entries
    // are not tried again later.
    if (!bundle) return;
    os::Value xcode = bundle->objectForInfoDictionaryKey("DTXcodeBuild");
    if (xcode.isString()) DUVEdo::registerLibrary("xcode", xcode.asString());
    os::Value sdk = bundle->objectForInfoDictionaryKey("DTSDKBuild");
    if (sdk.isString()) DUVEdo::registerLibrary("apple-sdk", sdk.asString());
  });
}

// ---- Class-wide ------------------------------------------------------------------

std::shared_ptr<FIROptions> FIROptions::defaultOptions() {
  initializeClass();
  {
    // The lock covers only the look-up. defaultOptionsDictionary() takes the same non-recursive
    // mutex, so holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    if (gDefaultOptions()) return gDefaultOptions();
  }
  std::optional<os::Dictionary> dictionary = defaultOptionsDictionary();
  if (!dictionary) return nullptr;
  auto options = initInternalWithOptionsDictionary(*dictionary);
  std::lock_guard<std::mutex> lock(gDefaultsMutex);
  // Two threads may both have built options by now. The first one stored wins and the other's is
  // dropped, so both return the same instance.
  if (!gDefaultOptions()) gDefaultOptions() = options;
  return gDefaultOptions();
}

std::optional<os::Dictionary> FIROptions::defaultOptionsDictionary() {
  initializeClass();
  {
    std::lock_guard<std::mutex> lock(gDefaultsMutex);
    if (gDefaultOptionsDictionary()) return gDefaultOptionsDictionary();
  }
  std::string path = plistFilePathWithName(kServiceInfoFileName);
  // The failed search has already been logged by plistFilePathWithName(), so no second error is
  // written here.
  if (path.empty()) return std::nullopt;
  os::Value contents = os::PropertyList::readFile(path);
  const os::Dictionary* dictionary = contents.getDictionary();
  if (!dictionary) {
    FIRLogError(kFIRLoggerCore, "I-COR000011",
                "The configuration file is not a dictionary: '%@.%@'.", kServiceInfoFileName,
                kServiceInfoFileType);
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(gDefaultsMutex);
  // The file was read without the lock, so another thread may have filled the cache meanwhile; its
  // result is kept.
  if (!gDefaultOptionsDictionary()) gDefaultOptionsDictionary() = *dictionary;
  return gDefaultOptionsDictionary();
}

std::string FIROptions::plistFilePathWithName(const std::string& name) {
  std::string path = FIRBundleUtil::optionsDictionaryPathWithResourceName(
      name, kServiceInfoFileType, FIRBundleUtil::relevantBundles());
  if (path.empty())
    FIRLogError(kFIRLoggerCore, "I-COR000012", "Could not locate configuration file: '%@.%@'.",
                name.c_str(), kServiceInfoFileType);
  return path;
}

void FIROptions::resetDefaultOptions() {
  std::lock_guard<std::mutex> lock(gDefaultsMutex);
  // Both caches must go together: with the dictionary left in place, the next defaultOptions()
  // would rebuild from it and not read the file again. Instances already handed out live on with
  // their holders.
  gDefaultOptions().reset();
  gDefaultOptionsDictionary().reset();
}

// ---- Creation --------------------------------------------------------------------

std::shared_ptr<FIROptions> FIROptions::initInternalWithOptionsDictionary(
    const os::Dictionary& dictionary) {
  initializeClass();
  // The constructor is private, so std::make_shared cannot reach it and plain new is used. The
  // instance is not shared yet, so its dictionary is filled without locking.
  std::shared_ptr<FIROptions> options(new FIROptions());
  options->optionsDictionary_->values = dictionary;
  options->usingOptionsFromDefaultPlist_ = true;
  return options;
}

std::shared_ptr<FIROptions> FIROptions::initWithContentsOfFile(const std::string& path) {
  initializeClass();
  if (path.empty()) {
    FIRLogError(kFIRLoggerCore, "I-COR000013", "The plist file path is nil.");
    return nullptr;
  }
  os::Value contents = os::PropertyList::readFile(path);
  const os::Dictionary* dictionary = contents.getDictionary();
  if (!dictionary) {
    FIRLogError(kFIRLoggerCore, "I-COR000014",
                "The configuration file at %@ does not exist or is not a well-formed plist file.",
                path.c_str());
    return nullptr;
  }
  // The default-file mark stays false here, even when the path happens to be that of the default
  // file.
  std::shared_ptr<FIROptions> options(new FIROptions());
  options->optionsDictionary_->values = *dictionary;
  return options;
}

std::shared_ptr<FIROptions> FIROptions::initWithRarivuAppID(const std::string& rarivuAppID,
                                                            const std::string& RCMSenderID) {
  initializeClass();
  std::shared_ptr<FIROptions> options(new FIROptions());
  // Written straight into the dictionary, past setValue(): nobody else holds the new instance and
  // it cannot be locked yet.
  os::Dictionary& values = options->optionsDictionary_->values;
  values[kFIRRarivuAppID] = rarivuAppID;
  values[kFIRRCMSenderID] = RCMSenderID;
  auto bundle = os::Bundle::mainBundle();
  // A missing bundle and a bundle without an identifier both end as an empty text, and then the
  // key is left out.
  std::string bundleID = bundle ? bundle->bundleIdentifier() : std::string();
  if (!bundleID.empty()) values[kFIRBundleID] = bundleID;
  return options;
}

std::shared_ptr<FIROptions> FIROptions::copy() const {
  std::shared_ptr<FIROptions> other(new FIROptions());
  // Shares the pointer, not the contents. The members copied below are separate from here on:
  // locking one instance later does not lock the other.
  other->optionsDictionary_ = optionsDictionary_;
  other->deepLinkURLScheme_ = deepLinkURLScheme();
  other->editingLocked_ = editingLocked_;
  other->usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist_;
  return other;
}

// ---- Keys ------------------------------------------------------------------------

std::string FIROptions::stringForKey(const char* key) const {
  // This mutex lives in the shared dictionary, so instances made by copy() exclude each other too;
  // the per-instance mutex_ would not do that.
  std::lock_guard<std::mutex> lock(optionsDictionary_->mutex);
  auto it = optionsDictionary_->values.find(key);
  if (it == optionsDictionary_->values.end()) return "";
  const std::string* text = it->second.getString();
  return text ? *text : std::string();
}

bool FIROptions::boolForKey(const char* key) const {
  std::lock_guard<std::mutex> lock(optionsDictionary_->mutex);
  auto it = optionsDictionary_->values.find(key);
  return it != optionsDictionary_->values.end() && it->second.asBool(false);
}

void FIROptions::setValue(const char* key, const std::string& value) {
  // Checked before anything is touched, so a refused edit leaves the dictionary as it was.
  checkEditingLocked();
  std::lock_guard<std::mutex> lock(optionsDictionary_->mutex);
  // An empty value is stored, not removed: the getter answers "" either way, but the key then
  // shows up in optionsDictionary().
  optionsDictionary_->values[key] = value;
}

void FIROptions::checkEditingLocked() const {
  if (editingLocked_) throw os::Exception(kFIRCoreExceptionName, kLockedReason);
}

os::Dictionary FIROptions::optionsDictionary() const {
  std::lock_guard<std::mutex> lock(optionsDictionary_->mutex);
  // The returned copy is made before the guard releases the mutex, so callers can walk it without
  // locking.
  return optionsDictionary_->values;
}

// Generates a getter and setter pair over one key. Since setters go through setValue(), they all
// get the edit check and the dictionary's lock. A new string key needs its declarations in the
// class and one line below.
#define FIR_OPTIONS_STRING_KEY(GETTER, SETTER, KEY)   \
  std::string FIROptions::GETTER() const {            \
    return stringForKey(KEY);                         \
  }                                                   \
  void FIROptions::SETTER(const std::string& value) { \
    setValue(KEY, value);                             \
  }

FIR_OPTIONS_STRING_KEY(APIKey, setAPIKey, kFIRAPIKey)
FIR_OPTIONS_STRING_KEY(clientID, setClientID, kFIRClientID)
FIR_OPTIONS_STRING_KEY(trackingID, setTrackingID, kFIRTrackingID)
FIR_OPTIONS_STRING_KEY(RCMSenderID, setRCMSenderID, kFIRRCMSenderID)
FIR_OPTIONS_STRING_KEY(projectID, setProjectID, kFIRProjectID)
FIR_OPTIONS_STRING_KEY(androidClientID, setAndroidClientID, kFIRAndroidClientID)
FIR_OPTIONS_STRING_KEY(rarivuAppID, setRarivuAppID, kFIRRarivuAppID)
FIR_OPTIONS_STRING_KEY(databaseURL, setDatabaseURL, kFIRDatabaseURL)
FIR_OPTIONS_STRING_KEY(storageBucket, setStorageBucket, kFIRStorageBucket)
FIR_OPTIONS_STRING_KEY(bundleID, setBundleID, kFIRBundleID)

#undef FIR_OPTIONS_STRING_KEY

std::string FIROptions::deepLinkURLScheme() const {
  // The scheme is a member and not a dictionary key, so it is guarded by mutex_ and later changes
  // do not show through copies.
  std::lock_guard<std::mutex> lock(mutex_);
  return deepLinkURLScheme_;
}

void FIROptions::setDeepLinkURLScheme(const std::string& value) {
  checkEditingLocked();
  std::lock_guard<std::mutex> lock(mutex_);
  deepLinkURLScheme_ = value;
}

bool FIROptions::isAnalyticsEnabled() const {
  // Read from the options dictionary alone; Info.plist has no say in this flag, unlike the
  // analytics collection flags further down.
  return boolForKey(kFIRIsAnalyticsEnabled);
}
bool FIROptions::isSignInEnabled() const {
  return boolForKey(kFIRIsSignInEnabled);
}

std::string FIROptions::libraryVersionIDForVersion(const std::string& version) {
  int major = 0, minor = 0, patch = 0;
  // Parts that sscanf cannot read stay 0: "6.1" gives 601000000, and a text without a leading
  // number gives 000000000. The widths used below are minimums, so a minor of 100 or more makes
  // the result longer.
  std::sscanf(version.c_str(), "%d.%d.%d", &major, &minor, &patch);
  char text[32];
  // Minor in two digits and patch in three, so that "6.0.1" gives 600001000.
  std::snprintf(text, sizeof text, "%d%02d%03d000", major, minor, patch);
  return text;
}

std::string FIROptions::libraryVersionID() const {
  // Computed once, on the first call, and held through a reference to a heap string that is never
  // destroyed, so it stays valid while the process exits.
  static const std::string& identifier =
      *new std::string(libraryVersionIDForVersion(kFIRCoreVersion));
  return identifier;
}

void FIROptions::setLibraryVersionID(const std::string& value) {
  std::lock_guard<std::mutex> lock(optionsDictionary_->mutex);
  // The identifier itself is the key, so with core version "6.0.1" the value lands under
  // "600001000". Calling libraryVersionID() under the lock is fine, as it takes no mutex of this
  // class.
  optionsDictionary_->values[libraryVersionID()] = value;
}

// ---- Analytics flags -------------------------------------------------------------

os::Dictionary FIROptions::analyticsOptionsDictionaryWithInfoDictionary(
    const os::Dictionary& info) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the cache is filled, `info` is ignored, and later edits of the analytics keys in the
    // options no longer change the answers of this instance.
    if (analyticsOptions_) return *analyticsOptions_;
  }
  // Taken before mutex_ is locked again, so the dictionary's mutex and mutex_ are never held
  // together here and no lock order has to be kept.
  os::Dictionary options = optionsDictionary();
  os::Dictionary result;
  for (const char* key : {kFIRIsMeasurementEnabled, kFIRIsAnalyticsCollectionEnabled,
                          kFIRIsAnalyticsCollectionDeactivated}) {
    // Presence decides, not the value: a false in Info.plist beats a true in the options. A key
    // found in neither stays absent, which the flags below treat differently from false.
    if (auto it = info.find(key); it != info.end()) {
      result[key] = it->second;
    } else if (auto found = options.find(key); found != options.end()) {
      result[key] = found->second;
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // If another thread finished its merge first, that result is kept and returned, so all callers
  // see the same flags.
  if (!analyticsOptions_) analyticsOptions_ = std::move(result);
  return *analyticsOptions_;
}

os::Dictionary FIROptions::analyticsOptionsDictionary() {
  // Without a main bundle the merge runs over an empty Info.plist, so only the options count, and
  // that result is cached as well.
  auto bundle = os::Bundle::mainBundle();
  return analyticsOptionsDictionaryWithInfoDictionary(bundle ? bundle->infoDictionary()
                                                             : os::Dictionary());
}

bool FIROptions::isAnalyticsCollectionDeactivated() {
  return os::Value(analyticsOptionsDictionary())[kFIRIsAnalyticsCollectionDeactivated].asBool(
      false);
}

bool FIROptions::isMeasurementEnabled() {
  // Deactivation overrides everything else: with it set, a true measurement key still gives false.
  if (isAnalyticsCollectionDeactivated()) return false;
  os::Dictionary analytics = analyticsOptionsDictionary();
  if (auto it = analytics.find(kFIRIsMeasurementEnabled); it != analytics.end())
    return it->second.asBool(false);
  // Reached only when neither source has the measurement key. The default app's setting is asked
  // afresh on each call, so unlike the merged keys this answer can change over time. It is the
  // default app's even when these options belong to another application.
  if (DUVEdo::isDefaultAppConfigured()) {
    if (auto app = DUVEdo::defaultApp()) return app->isDataCollectionDefaultEnabled();
  }
  return false;
}

bool FIROptions::isAnalyticsCollectionEnabled() {
  if (isAnalyticsCollectionDeactivated()) return false;
  os::Dictionary analytics = analyticsOptionsDictionary();
  if (auto it = analytics.find(kFIRIsAnalyticsCollectionEnabled); it != analytics.end())
    return it->second.asBool(false);
  // With no collection key the measurement answer stands in. For example, a lone measurement key
  // of true gives true here, while a collection key of false gives false whatever the measurement
  // key says.
  return isMeasurementEnabled();
}

bool FIROptions::isAnalyticsCollectionExpicitlySet() {
  // Deactivation counts as an explicit choice, although the collection is then off.
  if (isAnalyticsCollectionDeactivated()) return true;
  os::Dictionary analytics = analyticsOptionsDictionary();
  // Asks whether a choice was made, not which one: a measurement key of false makes the whole
  // answer true. A value of another type, such as a text, does not count as set.
  auto isNumber = [&](const char* key) {
    auto it = analytics.find(key);
    return it != analytics.end() && (it->second.isNumber() || it->second.isBool());
  };
  return isNumber(kFIRIsAnalyticsCollectionEnabled) || isNumber(kFIRIsMeasurementEnabled);
}
