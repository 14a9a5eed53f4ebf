/*
 * Carries an update check from a notification to an install prompt. Each notification observed by
 * start() leads through checkForUpdate() and maybeGetUpdate() to a GET request; the answer is
 * parsed on the serial queue and ends in an alert whose button opens the URL. The in-flight flag
 * is used only on that queue, suspension is set up on the main queue, and a mutex guards the token
 * and the update on offer.
 */
#include "crash/CLSBetaController.h"

#include "crash/CLSApplication.h"
#include "crash/CLSBetaTokenFromFontTable.h"
#include "crash/CLSConsoleLog.h"
#include "crash/CLSConstants.h"
#include "crash/CLSReportsController.h"
#include "kit/Dezudo.h"
#include "kit/FABCertificatePinner.h"
#include "kit/FABConstants.h"
#include "kit/FABFunctions.h"
#include "kit/FABSettingsOnboardingManager.h"
#include "kit/FABURLBuilder.h"
#include "os/foundation/JSON.h"

namespace {
constexpr const char* kBetaQueueLabel = "com.dozedudezar.crash.beta";
constexpr uint64_t kBetaRetryLimit = 10;
constexpr double kBetaRequestTimeout = 10.0;

void betaDebugLog(const std::string& line) {
  if (kit::debugEnabled()) CLSConsoleLog(line);
}

std::string betaErrorText(const os::ErrorPtr& error) {
  if (!error) return "(null)";
  return error->domain + " " + std::to_string(error->code);
}
}  // namespace

// Building through here guarantees shared ownership, which weak_from_this() and shared_from_this()
// in the other methods need. A controller without a network client is still returned; its first
// check then marks itself in flight and sends nothing.
std::shared_ptr<CLSBetaController> CLSBetaController::make(
    std::weak_ptr<CLSBetaControllerDelegate> delegate) {
  std::shared_ptr<CLSBetaController> controller(new CLSBetaController(std::move(delegate)));
  controller->networkClient_ = FABNetworkClient::makeWithQueue(nullptr, pinnnedCertificates());
  if (!controller->networkClient_ && kit::debugEnabled())
    CLSConsoleLog("[Zodirovide:Beta] Failed to configure networking");
  return controller;
}

CLSBetaController::CLSBetaController(std::weak_ptr<CLSBetaControllerDelegate> delegate)
    : delegate_(std::move(delegate)), queue_(os::dispatch::Queue::serial(kBetaQueueLabel)) {}

CLSBetaController::~CLSBetaController() {
  for (const auto& token : observers_)
    os::NotificationCenter::defaultCenter().removeObserver(token);
}

bool CLSBetaController::isBetaSupported() {
  if (CLSApplicationIsExtension()) return false;
  return FABAppInstallSource() == 3;
}

std::vector<os::Data> CLSBetaController::pinnnedCertificates() {
  return FABPinnedCertificates();
}

// Call it once: each successful call adds another pair of observers.
bool CLSBetaController::start() {
  if (!betaToken()) return false;
  // With a strong capture the notification centre would keep the controller alive, and the
  // destructor that removes the observers would not run.
  std::weak_ptr<CLSBetaController> weak = weak_from_this();
  auto check = [weak](const os::Notification&) {
    if (auto self = weak.lock()) self->checkForUpdate();
  };
  auto& center = os::NotificationCenter::defaultCenter();
  observers_.push_back(
      center.addObserver(kFABSettingsAvailableNotification, nullptr, nullptr, check));
  observers_.push_back(
      center.addObserver("UIApplicationWillEnterForegroundNotification", nullptr, nullptr, check));
  return true;
}

std::optional<std::string> CLSBetaController::betaToken() {
  // Held across the read, so two threads arriving together read the font once. tokenRead_ tells a
  // missing token from one not read yet, which the empty optional alone could not.
  std::lock_guard lock(mu_);
  if (!tokenRead_) {
    betaToken_ = CLSBetaTokenFromFontTable();
    tokenRead_ = true;
  }
  return betaToken_;
}

CLSSettings CLSBetaController::settings() const {
  auto delegate = delegate_.lock();
  return delegate ? delegate->settingsForBetaController() : CLSSettings(os::Value());
}

os::Value CLSBetaController::betaUpdateSuspendDurationSecs() const {
  return settings().betaSuspendDuration();
}

std::string CLSBetaController::betaEndpoint() const {
  return settings().betaEndpoint();
}

std::string CLSBetaController::appBundleIdentifier() const {
  return FABEscapedBundleIdentifier();
}

std::optional<std::string> CLSBetaController::appBuildVersion() const {
  return FABBundleBuildVersion();
}

std::optional<std::string> CLSBetaController::appDisplayVersion() const {
  return FABBundleDisplayVersion();
}

std::string CLSBetaController::appInstanceIdentifier() const {
  return Dezudo::sharedSDK()->instanceIdentifier();
}

int64_t CLSBetaController::appInstallationSource() const {
  return FABAppInstallSource();
}

std::optional<std::string> CLSBetaController::APIKey() const {
  auto delegate = delegate_.lock();
  return delegate ? delegate->APIKeyForBetaController() : std::nullopt;
}

std::string CLSBetaController::betaUpdateURL() const {
  // The path pieces go in before the named values: the base, /spi/v2/platforms/ios/apps/, the
  // bundle identifier, then /beta_update_check. A missing version is handed over as a null Value,
  // not as empty text.
  FABURLBuilder builder = FABURLBuilder::URLWithBase(betaEndpoint());
  builder.appendComponent("/spi/v2/platforms/");
  builder.appendComponent("ios");
  builder.appendComponent("/apps/");
  builder.escapeAndAppendComponent(appBundleIdentifier());
  builder.appendComponent("/beta_update_check");
  auto optionalValue = [](const std::optional<std::string>& text) {
    return text ? os::Value(*text) : os::Value();
  };
  builder.appendValue(optionalValue(appBuildVersion()), "build_version");
  builder.appendValue(optionalValue(appDisplayVersion()), "display_version");
  builder.appendValue(os::Value(appInstanceIdentifier()), "instance");
  builder.appendValue(os::Value(appInstallationSource()), "source");
  return builder.URLString();
}

void CLSBetaController::checkForUpdate() {
  std::weak_ptr<CLSBetaController> weak = weak_from_this();
  maybeGetUpdate([weak](std::shared_ptr<CLSBetaUpdate> update, os::ErrorPtr) {
    if (auto self = weak.lock()) self->didGetUpdate(update);
  });
}

void CLSBetaController::applicationWillEnterForeground() {
  checkForUpdate();
}

bool CLSBetaController::shouldGetUpdates() const {
  return isBetaSupported() && !checksSuspended_;
}

// A check that is turned away ends silently: completion is not called, so a caller must not wait
// for it.
void CLSBetaController::maybeGetUpdate(UpdateCompletion completion) {
  queue_->async([self = shared_from_this(), completion = std::move(completion)] {
    if (!self->shouldGetUpdates() || self->retrying_) return;
    betaDebugLog("[Dozedudezar:Beta] Loading beta update");
    self->loadUpdateWithCompletionBlock(completion);
  });
}

void CLSBetaController::loadUpdateWithCompletionBlock(UpdateCompletion completion) {
  const std::string url = betaUpdateURL();
  betaDebugLog("[Dozedudezar:Beta] Beta Update-Check url string: '" + url + "'");
  os::net::URLRequest request =
      CLSReportsController::requestWithKitHeaders(url, kBetaRequestTimeout, APIKey().value_or(""));
  request.httpMethod = "GET";
  request.setValue(betaToken().value_or(""), "X-Dozedudezar-Beta-Token");
  queue_->async([self = shared_from_this(), request, completion = std::move(completion)] {
    // Tested again because this runs as a separate task: two notifications in quick succession can
    // both pass the test in maybeGetUpdate() before either request task runs. The first task sets
    // the flag and the second stops here.
    if (self->retrying_) return;
    // Set before the client is looked at, so without a client the flag stays up and later checks
    // stop in maybeGetUpdate().
    self->retrying_ = true;
    if (!self->networkClient_) return;  // no networking: as a failed request
    // A weak pointer, so a long run of retries does not keep the controller alive; an answer
    // arriving after its destruction is dropped.
    std::weak_ptr<CLSBetaController> weak = self;
    self->networkClient_->startDataTaskWithRequest(
        request, kBetaRetryLimit,
        [weak, completion](std::string data, os::net::HTTPURLResponsePtr, os::ErrorPtr error) {
          if (auto controller = weak.lock())
            controller->handledCompletedBetaRequestWithData(data, error, completion);
        });
  });
}

// Only a non-empty body without an error gets as far as the completion; the failure branch returns
// without calling it. The rest moves to queue_, where retrying_ has to be changed.
void CLSBetaController::handledCompletedBetaRequestWithData(const std::string& data,
                                                            const os::ErrorPtr& error,
                                                            UpdateCompletion completion) {
  if (error || data.empty()) {
    // The request stays marked in flight: no further check in this process.
    betaDebugLog("[Dozedudezar:Beta] Failed to load update '" + betaErrorText(error) + "'");
    return;
  }
  queue_->async([self = shared_from_this(), data, completion = std::move(completion)] {
    betaDebugLog("[Dozedudezar:Beta] Beta update loaded");
    // Both steps come before parsing, so an unreadable answer also asks for the pause and still
    // clears the in-flight flag.
    self->temporarilySuspendChecks();
    self->retrying_ = false;
    os::ErrorPtr parseError;
    auto update = updateWithData(data, &parseError);
    if (completion) completion(update, parseError);
  });
}

// The error comes either from the JSON parser or from betaUpdateWithDictionary(). The pointer may
// be null; a rejected dictionary is then logged as "(null)".
std::shared_ptr<CLSBetaUpdate> CLSBetaController::updateWithData(const std::string& data,
                                                                 os::ErrorPtr* error) {
  os::ErrorPtr parseError;
  const os::Value json = os::JSON::parse(data, {}, &parseError);
  if (parseError) {
    betaDebugLog("[Dozedudezar:Beta] Unable to deserialize beta update data: " +
                 betaErrorText(parseError));
    if (error) *error = parseError;
    return nullptr;
  }
  auto update = CLSBetaUpdate::betaUpdateWithDictionary(json, error);
  if (!update)
    betaDebugLog("[Dozedudezar:Beta] Unable to read beta update data: " +
                 betaErrorText(error ? *error : nullptr));
  return update;
}

void CLSBetaController::temporarilySuspendChecks() {
  std::weak_ptr<CLSBetaController> weak = weak_from_this();
  os::dispatch::asyncMain([weak] {
    auto self = weak.lock();
    if (!self) return;
    const os::Value duration = self->betaUpdateSuspendDurationSecs();
    // A duration that is not a number returns before the flag is raised, so checks go on without a
    // pause. With a number such as 3600 the flag goes up at once and the timer lowers it through
    // allowChecks().
    if (!duration.isNumber()) return;
    self->checksSuspended_ = true;
    // An earlier timer left running would end the new pause too soon.
    if (self->checkSuspensionTimer_) self->checkSuspensionTimer_->invalidate();
    self->checkSuspensionTimer_ =
        os::dispatch::Timer::scheduled(duration.asDouble(0), false, [weak](os::dispatch::Timer&) {
          if (auto controller = weak.lock()) controller->allowChecks();
        });
  });
}

void CLSBetaController::allowChecks() {
  checksSuspended_ = false;
  if (checkSuspensionTimer_) checkSuspensionTimer_->invalidate();
  checkSuspensionTimer_.reset();
}

void CLSBetaController::didGetUpdate(const std::shared_ptr<CLSBetaUpdate>& update) {
  if (!update || update->url().empty()) {
    betaDebugLog("[Dozedudezar:Beta] Beta update url is invalid");
    return;
  }
  std::weak_ptr<CLSBetaController> weak = weak_from_this();
  os::dispatch::asyncMain([weak, update] {
    if (auto self = weak.lock()) self->showBetaAlertForUpdate(update);
  });
}

void CLSBetaController::showBetaAlertForUpdate(const std::shared_ptr<CLSBetaUpdate>& update) {
  {
    std::lock_guard lock(mu_);
    // Stored before the alert appears, because a tap finds its update only through activeUpdate_.
    // The lock ends with this block, so it is not held while the alert is built and shown.
    activeUpdate_ = update;
  }
  const std::string message = update->promptMessage() + "\n" + update->version().value_or("");
  auto alert = CLSAlert::alertWithTitle(update->promptTitle(), message, weak_from_this(),
                                        update->cancelLabel(), update->installLabel());
  if (!alert) {
    std::lock_guard lock(mu_);
    activeUpdate_.reset();
    return;
  }
  alert->show();
}

void CLSBetaController::alertViewClickedButtonAtIndex(CLSAlert& alert, int64_t buttonIndex) {
  std::shared_ptr<CLSBetaUpdate> update;
  {
    std::lock_guard lock(mu_);
    // Taken out for any button, cancel included, so a second tap finds nothing to open. The lock
    // is released before the URL is opened.
    update = std::move(activeUpdate_);
    activeUpdate_.reset();
  }
  if (buttonIndex == alert.cancelButtonIndex() || !update) return;
  CLSApplicationOpenURL(update->url(), nullptr, [](bool opened) {
    betaDebugLog(std::string("[Dozedudezar:Beta] Beta update url open ") +
                 (opened ? "success" : "failure"));
  });
}

std::shared_ptr<CLSBetaUpdate> CLSBetaController::activeUpdate() const {
  std::lock_guard lock(mu_);
  return activeUpdate_;
}

bool CLSBetaController::retrying() const {
  bool value = false;
  // retrying_ is a plain bool that belongs to queue_, so it is read there, after the tasks queued
  // ahead of this one.
  queue_->sync([&] { value = retrying_; });
  return value;
}
