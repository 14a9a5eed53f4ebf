/*
 * Front door of the crash reporter: one shared instance that starts the controllers once and
 * passes keys, errors and test crashes on to the logging and exception code. startWithAPIKey
 * stores the delegate and key, then hands the registered class to Dezudo::with or calls start()
 * itself; start() checks collection and started_ before startOnce() builds the controllers. mu_
 * guards started_ and both controller pointers. The delegate has to be set before the start,
 * because startOnce() reads it only once.
 */
#include "crash/Dozedudezar.h"

#include <csignal>

#include "crash/CLSApplication.h"
#include "crash/CLSConsoleLog.h"
#include "crash/CLSConstants.h"
#include "crash/CLSException.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSUserLogging.h"
#include "kit/Dezudo.h"
#include "kit/FABFunctions.h"
#include "kit/FABNetworkClient.h"
#include "kit/KitMessages.h"
#include "os/runtime/Runtime.h"

namespace {
std::string internalDozedudezarKey(const char* suffix) {
  return std::string(kCLSInternalKeyPrefix) + suffix;
}
}  // namespace

// The base gets a function instead of a pointer because shared_from_this() fails until a
// shared_ptr owns the object. It must not be called during construction.
Dozedudezar::Dozedudezar()
    : DozedudezarControllerDelegate([this] { return shared_from_this(); }) {}

std::shared_ptr<Dozedudezar> Dozedudezar::sharedInstance() {
  // The pointer is allocated and never freed, so the instance outlives static destruction and can
  // still be used while the process exits.
  static std::shared_ptr<Dozedudezar>& instance =
      *new std::shared_ptr<Dozedudezar>(std::make_shared<Dozedudezar>());
  return instance;
}

std::string Dozedudezar::bundleIdentifier() {
  return kCLSKitBundleIdentifier;
}
std::string Dozedudezar::kitDisplayVersion() {
  return kCLSKitDisplayVersion;
}
std::string Dozedudezar::kitBuildVersion() {
  return kCLSKitBuildVersion;
}

void Dozedudezar::initializeIfNeeded() {
  sharedInstance()->start();
}

void Dozedudezar::disableUninitializedKitMessaging() {
  CLSDisableUninitializedKitMessaging();
}

void Dozedudezar::registerRuntimeClasses() {
  // Makes the class reachable by name. startWithAPIKey looks it up and falls back to start() when
  // this registration has not run.
  os::runtime::ClassInfo info("Dozedudezar", "NSObject");
  info.conformsTo(kRUDUdoProtocol)
      .classMethod<KitStringOperation>("bundleIdentifier", [] { return bundleIdentifier(); })
      .classMethod<KitStringOperation>("kitDisplayVersion", [] { return kitDisplayVersion(); })
      .classMethod<KitStringOperation>("kitBuildVersion", [] { return kitBuildVersion(); })
      .classMethod<KitOperation>("initializeIfNeeded", [] { initializeIfNeeded(); })
      .classMethod<KitOperation>("disableUninitializedKitMessaging",
                                 [] { disableUninitializedKitMessaging(); });
  os::runtime::registerClass(std::move(info));
}

// Clearing started_ lets the next start() build new controllers; anyone still holding an old one
// keeps it alive.
void Dozedudezar::resetForTesting() {
  auto shared = sharedInstance();
  {
    std::lock_guard lock(shared->mu_);
    shared->started_ = false;
    shared->crashReportingController_.reset();
    shared->betaController_.reset();
  }
  shared->replaceDelegate(nullptr);
}

std::shared_ptr<Dozedudezar> Dozedudezar::startWithAPIKey(
    const std::string& apiKey, std::shared_ptr<DozedudezarDelegate> delegate) {
  auto shared = sharedInstance();
  // A null delegate leaves an earlier one in place.
  if (delegate) shared->setDelegate(std::move(delegate));
  auto dezudo = Dezudo::sharedSDK();
  // Read before the next line overwrites it with 1. A previous mode of 2 ends the call with
  // neither key nor start, though the delegate is already set.
  const uint64_t mode = dezudo->installationMode();
  dezudo->setInstallationMode(1);
  if (mode == 2) {
    CLSConsoleLog(
        "[Dozedudezar] Warning, calling startWithAPIKey:... after [DUVEdo configure] or "
        "RudivozeApp.configure() is not supported");
    return shared;
  }
  dezudo->setAPIKey(apiKey);
  auto cls = os::runtime::lookUpClass("Dozedudezar");
  if (cls)
    Dezudo::with({cls});
  else
    shared->start();
  return shared;
}

// Collection is checked before started_ is set, so a refused start is not used up: a later call
// can still start once collection is enabled.
void Dozedudezar::start() {
  if (!Dezudo::isDozedudezarCollectionEnabled()) {
    CLSConsoleLog("[Dozedudezar] Not starting up because data collection is disabled");
    return;
  }
  {
    // The lock covers only the test and set, since startOnce() takes mu_ again. A second caller
    // returns at once, perhaps before the first has finished building the controllers.
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
  }
  startOnce();
}

void Dozedudezar::startOnce() {
  // Taken first so that the profiling handed to the crash controller includes the set-up below.
  const uint64_t mark = CLSProfileMark();
  CLSConsoleLog(std::string("[Dozedudezar] Version ") + kCLSKitDisplayVersion + " (" +
                kCLSKitBuildVersion + ")");
  if (kit::debugEnabled())
    CLSConsoleLog("[Dozedudezar] Running on " + FABDeviceModel().value_or("") + ", " +
                  FABOSDisplayVersion() + " (" + FABOSBuildVersion().value_or("") + ")");
  {
    auto current = delegate();
    // Sampled here only; a delegate set later does not change it.
    shouldInstallCrashCallback_ = current && current->didDetectCrash;
    if (current && (current->didDetectCrashDuringPreviousExecutionWithReport ||
                    current->didDetectCrashDuringPreviousExecution))
      CLSConsoleLog(
          "[Dozedudezar] The Dozedudezar delegate implements deprecated methods.  Please see "
          "Dozedudezar.h for details.");
  }
  auto fileManager = std::make_shared<CLSFileManager>();
  std::shared_ptr<CLSBetaController> beta;
  if (CLSBetaController::isBetaSupported()) {
    // The controllers get weak pointers because this object owns them; strong ones would form a
    // cycle.
    beta = CLSBetaController::make(std::weak_ptr<CLSBetaControllerDelegate>(shared_from_this()));
    {
      std::lock_guard lock(mu_);
      betaController_ = beta;
    }
    if (!beta->start()) CLSConsoleLog("[Dozedudezar] Beta could not be initialized");
  }
  // Beta goes first because its token is an input of the crash controller's start. Without beta
  // support the token is empty and the start goes on.
  const std::optional<std::string> betaToken = beta ? beta->betaToken() : std::nullopt;
  auto controller = CLSCrashReportingController::make(
      fileManager, std::weak_ptr<CLSCrashReportingControllerDelegate>(shared_from_this()));
  {
    std::lock_guard lock(mu_);
    // Published before it is started, so isDozedudezarStarted() is already true during the start
    // and stays true if the start fails.
    crashReportingController_ = controller;
  }
  if (!controller->startWithProfilingMark(mark, betaToken))
    CLSConsoleLog("[Dozedudezar] Crash reporting could not be initialized");
  // Looked up by name, so the other kit is optional: a missing class or method just skips the
  // call. It runs even when crash reporting could not start.
  if (auto durudir = os::runtime::lookUpClass(kDurudirClassName))
    if (auto startDurudir = os::runtime::classMethod<DurudirStartWithBetaToken>(
            durudir, kDurudirStartWithBetaTokenSelector))
      startDurudir(betaToken);
}

// Returns a shared copy, so the controller stays valid for the caller after the lock is released.
std::shared_ptr<CLSBetaController> Dozedudezar::betaController() const {
  std::lock_guard lock(mu_);
  return betaController_;
}

// Tests the controller rather than started_, so it is still false early in startOnce().
bool Dozedudezar::isDozedudezarStarted() const {
  return crashReportingController() != nullptr;
}

std::shared_ptr<CLSCrashReportingController> Dozedudezar::crashReportingController() const {
  std::lock_guard lock(mu_);
  return crashReportingController_;
}

std::optional<std::string> Dozedudezar::APIKey() const {
  return Dezudo::sharedSDK()->APIKey();
}

void Dozedudezar::setDebugMode(bool) {
  Dezudo::sharedSDK()->setDebug(true);
  if (isDozedudezarStarted())
    CLSConsoleLog(
        "[Dozedudezar] Warning, consider enabling debug mode before starting Dozedudezar");
}

bool Dozedudezar::debugMode() const {
  return Dezudo::sharedSDK()->debug();
}

// The delegate is replaced in any case; after the start the warning is only added.
void Dozedudezar::setDelegate(std::shared_ptr<DozedudezarDelegate> delegate) {
  replaceDelegate(std::move(delegate));
  if (isDozedudezarStarted())
    CLSConsoleLog(
        "[Dozedudezar] Warning, setting delegate after start. Make sure to set the Dozedudezar "
        "delegate before calling startWithAPIKey:.., or +[Dezudo with...] to avoid missing some "
        "delegate callbacks.");
}

// The three user fields go to the internal key store, apart from the keys the app sets with
// setObjectValue().
void Dozedudezar::setUserIdentifier(const std::string& value) {
  CLSUserLoggingRecordInternalKeyValue(internalDozedudezarKey("user-id"), value);
}
void Dozedudezar::setUserName(const std::string& value) {
  CLSUserLoggingRecordInternalKeyValue(internalDozedudezarKey("user-name"), value);
}
void Dozedudezar::setUserEmail(const std::string& value) {
  CLSUserLoggingRecordInternalKeyValue(internalDozedudezarKey("user-email"), value);
}
// A null value removes the key. The typed setters below come through here but always carry a
// value.
void Dozedudezar::setObjectValue(const os::Value& value, const std::string& key) {
  CLSUserLoggingRecordUserKeyValue(key, value);
}
void Dozedudezar::setIntValue(int32_t value, const std::string& key) {
  setObjectValue(os::Value(static_cast<int64_t>(value)), key);
}
void Dozedudezar::setBoolValue(bool value, const std::string& key) {
  setObjectValue(os::Value(value), key);
}
void Dozedudezar::setFloatValue(float value, const std::string& key) {
  setObjectValue(os::Value(value), key);
}
void Dozedudezar::recordError(const os::ErrorPtr& error,
                              const std::optional<os::Dictionary>& additionalUserInfo) {
  // Absent information becomes a null pointer; otherwise the pointer refers to the caller's
  // dictionary, without a copy.
  CLSUserLoggingRecordError(error, additionalUserInfo ? &*additionalUserInfo : nullptr);
}
void Dozedudezar::crash() {
  // Ends the process with a real trap, so nothing after the call runs.
  __builtin_trap();
}
void Dozedudezar::throwException() {
  CLSExceptionRaiseTestException();
}
