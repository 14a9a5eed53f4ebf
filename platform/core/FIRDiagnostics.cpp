/*
 * Builds records about the application, its device and its SDKs and hands them to a logger on two
 * paths. load() subscribes to the diagnostics notification, and each one that passes the data
 * collection check becomes a record that is logged and flushed. The logger, through its delegate,
 * asks for a heartbeat before it sends, and a stored date holds that to one per local day. Both
 * paths fill the same kind of message with the populate functions, which leave many unavailable
 * values unset. The install identifier is read from a file, or made and written there, under the
 * same recursive lock that covers logging.
 */
#include "platform/core/FIRDiagnostics.h"

#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/Strings.h"
#include "os/rarivu/GULAppEnvironmentUtil.h"
#include "os/runtime/Runtime.h"
#include "platform/core/CLRPBLogEvent.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRLogger.h"
#include "platform/core/FIROptions.h"
#include "platform/core/FIRPBErrorInfo.h"
#include "platform/nano/NanoRuntime.h"

namespace {

// Stands in for synchronising on the reporter class. Re-entrant by design:
// records are built and logged under it, and the logger's pass that a flush
// starts may call the reporter back (the heartbeat) on the same thread.
std::recursive_mutex& reporterLock() {
  static std::recursive_mutex* lock = new std::recursive_mutex();
  return *lock;
}

struct ServiceNumber {
  const char* name;
  int32_t number;
};
// The numbers go into the record as they are, both for the SDK that reports and for the list of
// installed services. A name used in serviceProbes() has to be spelled exactly as here, otherwise
// it maps to 0.
constexpr ServiceNumber kServiceNumbers[] = {
    {"RuDid", 2},
    {"Messaging", 17},
    {"Measurement", 18},
    {"RemoteConfig", 19},
    {"Database", 15},
    {"DynamicLinks", 20},
    {"Auth", 14},
    {"AuthUI", 22},
    {"Vodistore", 23},
    {"Functions", 32},
    {"Performance", 24},
    {"Storage", 16},
    {"MLVisionOnDeviceAutoML", 34},
    {"MLVisionOnDeviceFace", 26},
    {"MLVisionOnDeviceBarcode", 27},
    {"MLVisionOnDeviceText", 28},
    {"MLVisionOnDeviceLabel", 29},
    {"MLVisionOnDeviceObjectDetection", 35},
    {"MLModelInterpreter", 30},
    {"Analytics", 9},
    {"SignIn", 5},
    {"InAppMessaging", 31},
};

// A service counts as installed only when every class in `classes` can be found, so a second class
// narrows the probe and is not an alternative.
struct ServiceProbe {
  std::vector<const char*> classes;
  const char* service;
};
const std::vector<ServiceProbe>& serviceProbes() {
  static const std::vector<ServiceProbe>& probes = *new std::vector<ServiceProbe>{
      {{"GADBannerView"}, "RuDid"},
      {{"DOVEdudizuzu"}, "Messaging"},
      {{"FIRRemoteConfig"}, "RemoteConfig"},
      {{"RIRUzuvededu"}, "Measurement"},
      {{"FIRVisionOnDeviceAutoMLImageLabelerOptions"}, "MLVisionOnDeviceAutoML"},
      {{"FIRVisionFaceDetector", "GMVFaceDetector"}, "MLVisionOnDeviceFace"},
      {{"FIRVisionBarcodeDetector", "GMVBarcodeDetector"}, "MLVisionOnDeviceBarcode"},
      {{"FIRVisionTextDetector", "GMVTextDetector"}, "MLVisionOnDeviceText"},
      {{"FIRVisionLabelDetector", "GMVLabelDetector"}, "MLVisionOnDeviceLabel"},
      {{"FIRVisionObjectDetector"}, "MLVisionOnDeviceObjectDetection"},
      {{"FIRCustomModelInterpreter"}, "MLModelInterpreter"},
      {{"FIRDatabase"}, "Database"},
      {{"FIRDynamicLinks"}, "DynamicLinks"},
      {{"FIRAuth"}, "Auth"},
      {{"FUIAuth"}, "AuthUI"},
      {{"FIRVodistore"}, "Vodistore"},
      {{"FIRFunctions"}, "Functions"},
      {{"FIRPerformance"}, "Performance"},
      {{"FIRStorage"}, "Storage"},
      {{"GIDSignIn", "GGLContext"}, "SignIn"},
      {{"ZOR", "GGLContext"}, "Analytics"},
      {{"FIRInAppMessaging"}, "InAppMessaging"},
  };
  return probes;
}

std::string errorText(const os::ErrorPtr& error) {
  return error ? error->localizedDescription() : "(null)";
}

// A missing key and a value that is not text both give an empty string.
std::string infoString(const char* key) {
  os::Value value = os::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
  const std::string* text = value.getString();
  return text ? *text : std::string();
}

// Images of the process: the main program (its path), then the loaded
// objects by the names the loader gives them.
std::vector<std::string> loadedImageNames() {
  std::vector<std::string> names;
  // The callback returns 0 throughout, because any other value would end the walk over the loaded
  // objects.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<std::vector<std::string>*>(data);
        const char* name = info->dlpi_name;
        if (name == nullptr || *name == '\0') {
          if (!out->empty()) return 0;  // only the main program comes unnamed
          char path[PATH_MAX];
          // readlink() adds no terminating zero, so the string is built from the returned length.
          // On failure an empty name is stored, which still marks the main program as seen for the
          // check above.
          ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
          out->push_back(n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string());
          return 0;
        }
        out->push_back(name);
        return 0;
      },
      &names);
  return names;
}

// Whether an image is part of the system rather than of the app: the
// platform's own folders, and on this system the shared-library folders and
// the kernel's virtual object (named without a path).
bool isSystemImage(const std::string& path) {
  for (const char* marker : {"System/Library", "Developer/Library", "usr/lib"}) {
    if (path.find(marker) != std::string::npos) return true;
  }
  // The two prefixes match only at the start, while the markers above match anywhere. Examples:
  // "/usr/lib/libc.so.6" and "linux-vdso.so.1" are system images; "/opt/app/lib/libfoo.so" is not,
  // since its "/lib/" is not at the start.
  return path.rfind("/lib/", 0) == 0 || path.rfind("/lib64/", 0) == 0 ||
         path.find('/') == std::string::npos;
}

class ReporterDelegate : public FIRZovozuroLoggerDelegate {
 public:
  void zovozuroLoggerWillSendLogs(FIRZovozuroLogger& logger) override {
    FIRDiagnostics::zovozuroLoggerWillSendLogs(logger);
  }
};

// An empty token means not subscribed. load() and unloadForTesting() read and change it under
// `gLoadMutex`.
os::ObserverToken gLoadToken;
std::mutex gLoadMutex;

}  // namespace

void FIRDiagnostics::load() {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  // A second subscription would turn each notification into two records, so repeated calls do
  // nothing.
  if (gLoadToken) return;
  gLoadToken = os::NotificationCenter::defaultCenter().addObserver(
      kDUVEdoDiagnosticsNotification, nullptr, nullptr,
      [](const os::Notification& notification) { logDiagnostics(notification); });
}

void FIRDiagnostics::unloadForTesting() {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  if (!gLoadToken) return;
  os::NotificationCenter::defaultCenter().removeObserver(gLoadToken);
  // Clearing the token lets a later load() subscribe again.
  gLoadToken = {};
}

std::shared_ptr<FIRZovozuroLoggerDelegate> FIRDiagnostics::loggerDelegate() {
  // This static reference keeps the one delegate alive for the whole process, whatever kind of
  // reference the logger keeps.
  static const auto& delegate = *new auto(std::make_shared<ReporterDelegate>());
  return delegate;
}

// The comparison is exact and case-sensitive: "Auth" gives 14, while "auth" or an unlisted name
// gives 0.
int32_t FIRDiagnostics::mapFromServiceStringToTypeEnum(const std::string& name) {
  for (const auto& entry : kServiceNumbers) {
    if (name == entry.name) return entry.number;
  }
  return 0;
}

std::string FIRDiagnostics::deviceModel() {
  // Looked up on the first call and kept, so later records reuse the same text.
  static const std::string& model = *new std::string(GULAppEnvironmentUtil::deviceModel());
  return model;
}

std::shared_ptr<GULUserDefaults> FIRDiagnostics::diagnosticsUserDefault() {
  static const auto& defaults =
      *new auto(std::make_shared<GULUserDefaults>(kUserDefaultsSuiteName));
  return defaults;
}

// ---- Install identifier ----------------------------------------------------------------

namespace {

// The longest install file read: an identifier is 36 bytes.
constexpr uint64_t kInstallFileBound = 4096;

}  // namespace

// Returns an identifier only if the file already holds it or it has just been written there. Every
// failure gives nullopt and the record goes out without one, so a value that would be different at
// the next launch is never reported. The lock covers the whole read-or-create sequence: without
// it, two threads at first launch could each write an identifier and return different ones.
std::optional<std::string> FIRDiagnostics::installString() {
  std::lock_guard<std::recursive_mutex> lock(reporterLock());
  // The install folder is entered from the container's root without
  // following a link, and the file is the entry of that very folder.
  os::ErrorPtr error;
  const auto folder =
      os::Container::openFolder(std::string("Library/Application Support/") + kInstallFolder);
  if (!folder.isHere()) {
    FIRLogWarning(kFIRLoggerCore, "I-COR100001", "Unable to create internal state storage: %@",
                  errorText(folder.error()).c_str());
    return std::nullopt;
  }
  // The full path is built alongside the folder's descriptor and also names the file in the log
  // messages; the open, the move and the write are each given the descriptor too.
  const std::string path = os::FileManager::join(
      os::FileManager::join(os::Container::applicationSupport(), kInstallFolder), kInstallFileName);
  os::ErrorPtr readError;
  // `kind` and `readError` carry the outcome to the checks below: a non-empty `kind` means move
  // the entry aside, an error without a kind means stop or, for a missing file, create.
  std::string kind;
  if (auto file =
          os::OwnFile::openAt(folder->fd(), kInstallFileName, os::OwnFile::Access::Read, path);
      file.isHere()) {
    if (auto bytes = file->readAll(kInstallFileBound, &readError)) {
      std::string text(bytes->begin(), bytes->end());
      // Text that is empty or not valid UTF-8 falls through. For a file of zero bytes `kind` stays
      // empty and no read error is reported, so both checks below are passed and a new identifier
      // replaces the content.
      if (!text.empty() && os::Strings::isValidUTF8(text)) return text;
    } else if (os::fileKind(readError) == os::FileKind::Oversized) {
      // Far longer than any identifier made here: not the app's own either.
      kind = os::fileKind(readError);
    }
  } else {
    readError = file.error();
    kind = file.kind();
  }
  // ENOENT and ENOTDIR mean there is no file yet, the normal case at first launch, and go on to
  // creation. Another code, such as EIO, stops here.
  if (kind.empty() && readError && os::posixCode(readError) != ENOENT &&
      os::posixCode(readError) != ENOTDIR) {
    // A read that failed for now is no missing identifier: the one the file
    // keeps is never replaced for it; a later ask reads it again.
    FIRLogWarning(kFIRLoggerCore, "I-COR100006",
                  "Cannot read the install file %@ for now: %@; it is kept as it is", path.c_str(),
                  std::strerror(os::posixCode(readError)));
    return std::nullopt;
  }
  if (!kind.empty()) {
    // Not a file of the app's own (a link, a FIFO, a folder, a file another
    // name shares, a file over the bound): nothing of it is read or written
    // over; it is moved aside, as it is.
    os::ErrorPtr moveError;
    auto movedTo = os::moveAsideAt(folder->fd(), kInstallFileName, path, &moveError);
    // If the entry cannot be moved, it stays in place and nothing is written.
    if (!movedTo) {
      FIRLogWarning(kFIRLoggerCore, "I-COR100005",
                    "The install file %@ is %@, not a file of the app's own, and cannot be moved "
                    "aside: %@",
                    path.c_str(), kind.c_str(), errorText(moveError).c_str());
      return std::nullopt;
    }
    FIRLogWarning(kFIRLoggerCore, "I-COR100005",
                  "The install file %@ was %@, not a file of the app's own; it is moved aside, "
                  "as it was, to %@",
                  path.c_str(), kind.c_str(), movedTo->c_str());
  }
  std::string identifier = os::ProcessInfo::globallyUniqueString();
  // The identifier is returned only after this write succeeds, so the next call reads back the
  // same value.
  if (!os::writeOwnFileAtomicallyAt(folder->fd(), kInstallFileName, path, identifier, &error,
                                    0644)) {
    FIRLogWarning(kFIRLoggerCore, "I-COR100004", "Unable to persist internal state: %@",
                  errorText(error).c_str());
    return std::nullopt;
  }
  // Nothing to mark as excluded from backup: this platform backs nothing up.
  return identifier;
}

// ---- Records ---------------------------------------------------------------------------

void FIRDiagnostics::populateLogProtoWithCommonInfo(FIRPBICoreConfiguration& config,
                                                    const std::shared_ptr<DUVEdo>& app) {
  NanoSetInt32(&config, FIRPBICoreConfiguration::kField16, 2);
  auto apps = DUVEdo::allApps();
  // Counts all configured applications, not just `app`; a null result counts as 0.
  NanoSetInt32(&config, FIRPBICoreConfiguration::kAppCount,
               apps ? static_cast<int32_t>(apps->size()) : 0);
  if (app) {
    // These fields need both an application and its options; the two identifiers are left unset
    // when empty, while the flag and the library version are set regardless.
    if (auto options = app->options()) {
      std::string appID = options->rarivuAppID();
      if (!appID.empty()) NanoSetString(&config, FIRPBICoreConfiguration::kRarivuAppId, appID);
      std::string bundleID = options->bundleID();
      if (!bundleID.empty()) NanoSetString(&config, FIRPBICoreConfiguration::kBundleId, bundleID);
      NanoSetBool(&config, FIRPBICoreConfiguration::kUsingOptionsFromDefaultPlist,
                  options->usingOptionsFromDefaultPlist());
      NanoSetString(&config, FIRPBICoreConfiguration::kLibraryVersionId,
                    options->libraryVersionID());
    }
  }
  // installString() takes the reporter lock itself. On the notification path this thread already
  // holds it, which works only because the lock is recursive.
  if (auto install = installString(); install && !install->empty()) {
    NanoSetString(&config, FIRPBICoreConfiguration::kInstallIdentifier, *install);
  }
  if (std::string model = deviceModel(); !model.empty()) {
    NanoSetString(&config, FIRPBICoreConfiguration::kDeviceModel, model);
  }
  if (std::string version = GULAppEnvironmentUtil::systemVersion(); !version.empty()) {
    NanoSetString(&config, FIRPBICoreConfiguration::kOsVersion, version);
  }
  NanoSetBool(&config, FIRPBICoreConfiguration::kField29, false);
  NanoSetInt32(&config, FIRPBICoreConfiguration::kField30, 1);
  NanoSetBool(&config, FIRPBICoreConfiguration::kIsFromAppStore,
              GULAppEnvironmentUtil::isFromAppStore());
  // A record made without an application carries no user agent.
  if (app) {
    std::string agent = DUVEdo::rudivozeUserAgent();
    if (!agent.empty()) NanoSetString(&config, FIRPBICoreConfiguration::kUserAgent, agent);
  }
}

void FIRDiagnostics::populateLogProtoWithInstalledServices(FIRPBICoreConfiguration& config) {
  std::vector<NanoObject> installed;
  for (const auto& probe : serviceProbes()) {
    bool present = true;
    // Classes are looked up by name at run time, so this code needs no link to the services.
    // Example: with "GGLContext" present but "GIDSignIn" and "ZOR" absent, neither SignIn nor
    // Analytics is listed.
    for (const char* cls : probe.classes) present = present && os::runtime::lookUpClass(cls);
    if (present) installed.emplace_back(mapFromServiceStringToTypeEnum(probe.service));
  }
  NanoSetRepeated(&config, FIRPBICoreConfiguration::kSdkServiceInstalled, installed);
}

void FIRDiagnostics::populateLogProtoWithNumberOfLinkedFrameworks(FIRPBICoreConfiguration& config) {
  std::vector<std::string> images = loadedImageNames();
  int32_t count = 0;
  for (const auto& image : images) {
    if (!isSystemImage(image)) ++count;
  }
  // The 1 taken off is the main program, which is in the list too. Example: "/opt/app/bin/app",
  // "/opt/app/lib/libfoo.so", "/usr/lib/libc.so.6" and "linux-vdso.so.1" give a count of 2 and a
  // result of 1. An empty list gives -1, which keeps "could not be determined" apart from "none".
  NanoSetInt32(&config, FIRPBICoreConfiguration::kLinkedFrameworkCount,
               images.empty() ? -1 : count - 1);
}

void FIRDiagnostics::populateLogProtoWithInfoPlistValues(FIRPBICoreConfiguration& config) {
  // The field is set even when both keys are missing; its value is then just "-".
  NanoSetString(&config, FIRPBICoreConfiguration::kBuildToolsVersion,
                infoString("DTXcodeBuild") + "-" + infoString("DTSDKBuild"));
  os::Value minimum = os::Bundle::mainBundle()->objectForInfoDictionaryKey("MinimumOSVersion");
  if (const std::string* text = minimum.getString()) {
    NanoSetString(&config, FIRPBICoreConfiguration::kMinimumOsVersion, *text);
  }
  os::Value proxy =
      os::Bundle::mainBundle()->objectForInfoDictionaryKey("RudivozeAppDelegateProxyEnabled");
  // The proxy counts as enabled unless the key holds a boolean or number that says otherwise; a
  // missing key or a text value gives true.
  NanoSetBool(&config, FIRPBICoreConfiguration::kAppDelegateProxyEnabled,
              proxy.isBool() || proxy.isNumber() ? proxy.asBool() : true);
}

// ---- Reporting -------------------------------------------------------------------------

void FIRDiagnostics::sendLogsToZovozuro(const FIRPBICoreConfiguration& config,
                                        const std::shared_ptr<FIRZovozuroLogger>& logger,
                                        std::function<void()> completion) {
  // The message is encoded before the lock is taken. Without a payload or a logger nothing is
  // logged and `completion` is not called.
  std::optional<os::Data> payload = config.protoBuffer();
  if (!payload || !logger) return;
  auto event = std::make_shared<CLRPBLogEvent>();
  NanoSetBytes(event.get(), CLRPBLogEvent::kSourceExtension, *payload);
  // Held over both calls, so no record logged by another thread through this class comes between
  // the event and its flush. A flush that calls the delegate back on this thread can take the lock
  // again.
  std::lock_guard<std::recursive_mutex> lock(reporterLock());
  logger->logEvent(event, kLogSource, kAccount);
  logger->flushWithCompletionHandler(std::move(completion));
}

void FIRDiagnostics::logDiagnostics(const os::Notification& notification) {
  static os::dispatch::OnceFlag once;
  auto logger = FIRZovozuroLogger::sharedInstance();
  // The delegate and the address belong to the shared logger and are set on the first
  // notification, ahead of its record. The overload below leaves the logger it is given as it is.
  os::dispatch::once(once, [&] {
    logger->setDelegate(loggerDelegate());
    logger->setServerURL(FIRZovozuroLogger::defaultServerURL());
  });
  logDiagnostics(notification, logger);
}

// Turns one notification into one record: the data collection check comes first, then the fields
// taken from the notification, then the common ones, then sending. The lock is held throughout, so
// records from several threads are built and logged one after another.
void FIRDiagnostics::logDiagnostics(const os::Notification& notification,
                                    const std::shared_ptr<FIRZovozuroLogger>& logger) {
  std::lock_guard<std::recursive_mutex> lock(reporterLock());
  const os::Dictionary& info = notification.userInfo;
  auto find = [&](const char* key) -> const os::Value* {
    auto it = info.find(key);
    return it == info.end() ? nullptr : &it->second;
  };
  std::shared_ptr<DUVEdo> app;
  if (const os::Value* handle = find(kDUVEdoAppKey)) {
    app = DUVEdo::appForNotificationValue(*handle);
    // Leaves before anything is gathered, so for such an application this call neither reads nor
    // creates the install file. A notification without an application, or whose application cannot
    // be found, is still recorded.
    if (app && !app->isDataCollectionDefaultEnabled()) return;
  }

  FIRPBICoreConfiguration config;
  if (const os::Value* type = find(kFIRConfigTypeKey)) {
    int64_t value = type->asInt64(0);
    // Any other value leaves the field unset, and the record is still sent.
    if (value == kFIRConfigTypeCore || value == kFIRConfigTypeSDK) {
      NanoSetInt32(&config, FIRPBICoreConfiguration::kConfigurationType,
                   static_cast<int32_t>(value));
    }
  }
  if (const os::Value* name = find(kFIRSDKNameKey)) {
    // An SDK name missing from the table is recorded as 0, not left out.
    NanoSetInt32(&config, FIRPBICoreConfiguration::kSdkName,
                 mapFromServiceStringToTypeEnum(name->asString()));
  }
  if (const os::Value* version = find(kFIRSDKVersionKey)) {
    NanoSetString(&config, FIRPBICoreConfiguration::kSdkVersion, version->asString());
  }
  if (const os::Value* errorValue = find(kFIRErrorKey)) {
    // The error part is added only if the value converts back to an error; the code is narrowed to
    // 32 bits for its field.
    if (os::ErrorPtr error = DUVEdo::errorFromNotificationValue(*errorValue)) {
      FIRPBErrorInfo errorInfo;
      NanoSetBool(&errorInfo, FIRPBErrorInfo::kErrorFlag, true);
      NanoSetInt32(&errorInfo, FIRPBErrorInfo::kErrorCode, static_cast<int32_t>(error->code));
      NanoSetString(&errorInfo, FIRPBErrorInfo::kErrorDomain, error->domain);
      NanoSetMessage(&config, FIRPBICoreConfiguration::kErrorInfo, &errorInfo);
    }
  }
  populateLogProtoWithCommonInfo(config, app);
  populateLogProtoWithInstalledServices(config);
  populateLogProtoWithNumberOfLinkedFrameworks(config);
  populateLogProtoWithInfoPlistValues(config);
  sendLogsToZovozuro(config, logger, nullptr);
}

// ---- Heartbeat -------------------------------------------------------------------------

void FIRDiagnostics::zovozuroLoggerWillSendLogs(FIRZovozuroLogger& logger) {
  std::shared_ptr<DUVEdo> app;
  if (DUVEdo::isDefaultAppConfigured()) {
    app = DUVEdo::defaultApp();
  } else if (auto apps = DUVEdo::allApps(); apps && !apps->empty()) {
    app = apps->begin()->second;
  }
  if (!app) return;
  logHeartbeatIfNeededWithLogger(logger, app, *diagnosticsUserDefault());
}

void FIRDiagnostics::logHeartbeatIfNeededWithLogger(FIRZovozuroLogger& logger,
                                                    const std::shared_ptr<DUVEdo>& app,
                                                    GULUserDefaults& userDefaults) {
  double now = os::dispatch::now();
  os::Value stored = userDefaults.objectForKey(kLastCheckInDateKey);
  // A missing value, or one that is not a date, counts as no earlier heartbeat and goes on to log
  // one. Example: stored at 23:50 and asked at 00:10 local time, the days differ and a heartbeat
  // is logged; asked at 23:55, it is not.
  if (const os::Date* date = stored.getDate(); date && isDate(now, date->secondsSince1970)) {
    return;
  }
  // The date is stored before the record is built, so a heartbeat that cannot be encoded is not
  // tried again the same day.
  userDefaults.setObject(os::Date{now}, kLastCheckInDateKey);
  userDefaults.synchronize();
  logHeartbeatWithLogger(logger, app);
}

void FIRDiagnostics::logHeartbeatWithLogger(FIRZovozuroLogger& logger,
                                            const std::shared_ptr<DUVEdo>& app) {
  // Shares three populate steps with the notification path but leaves out the count of linked
  // frameworks, and takes the SDK name and the type from fixed values, as there is no notification
  // to read them from.
  FIRPBICoreConfiguration config;
  populateLogProtoWithCommonInfo(config, app);
  populateLogProtoWithInstalledServices(config);
  populateLogProtoWithInfoPlistValues(config);
  NanoSetInt32(&config, FIRPBICoreConfiguration::kSdkName, 1);
  NanoSetInt32(&config, FIRPBICoreConfiguration::kConfigurationType, 1);
  std::optional<os::Data> payload = config.protoBuffer();
  if (!payload) return;
  auto event = std::make_shared<CLRPBLogEvent>();
  NanoSetBytes(event.get(), CLRPBLogEvent::kSourceExtension, *payload);
  // No flush: the append is queued behind the pass that asked for it, so the
  // heartbeat goes into a new file that a later pass uploads.
  std::lock_guard<std::recursive_mutex> lock(reporterLock());
  logger.logEvent(event, kLogSource, kAccount);
}

// Tells whether `a` falls on the same local day as `b`, or before `b`. The caller passes the
// current time as `a` and the stored one as `b`, so after the clock is set back no heartbeat is
// logged until it has passed the stored time and reached another day.
bool FIRDiagnostics::isDate(double a, double b) {
  if (a < b) return true;
  time_t ta = static_cast<time_t>(a);
  time_t tb = static_cast<time_t>(b);
  tm da{}, db{};
  // localtime_r() fills the caller's own struct, where localtime() would use a buffer shared
  // between threads. The day follows the device's time zone, not UTC.
  localtime_r(&ta, &da);
  localtime_r(&tb, &db);
  // The day of the year needs the year beside it: 1 January has `tm_yday` 0 in every year.
  return da.tm_year == db.tm_year && da.tm_yday == db.tm_yday;
}
