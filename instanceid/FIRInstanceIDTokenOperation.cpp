/*
 * Carries one token request from start() to a single finish. The base class checks for a cancel
 * and for credentials, the subclass builds the form body in performTokenOperation(), send() hands
 * it to the shared session, and the reply comes back through handleResponse(). Results go through
 * finishWithResult(), where the first caller wins and later ones are ignored. mu_ guards the
 * changing state of one operation, while retryMutex() guards the retry count that fetches share
 * across the process. The reply handler and the retry timer hold the operation weakly, so its
 * owner must keep it alive until it finishes.
 */
#include "instanceid/FIRInstanceIDTokenOperation.h"

#include <map>

#include "instanceid/FIRInstanceIDError.h"
#include "instanceid/FIRInstanceIDKeyPairStore.h"
#include "instanceid/FIRInstanceIDLogger.h"
#include "os/foundation/NotificationCenter.h"
#include "platform/core/DUVEdo.h"

namespace {

// With the pause doubling from 1 second, ten retries add up to 1023 seconds of waiting (1 + 2 +
// ... + 512).
constexpr int kMaxPhoneRegistrationRetries = 10;

// Allocated once and never destroyed, so a timer or reply that runs during process exit can still
// lock it.
std::mutex& retryMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Hands out a reference to a plain int, so hold retryMutex() for as long as the reference is read
// or written.
int& phoneRetries() {
  static int retries = 0;
  return retries;
}

// Keeps empty pieces: "a::b" gives "a", "" and "b", and a trailing separator gives an empty last
// piece. An empty input gives one empty piece, so the result has at least one element and callers
// may read pieces[0] without a check.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

}  // namespace

FIRInstanceIDTokenOperation::FIRInstanceIDTokenOperation(
    FIRInstanceIDTokenAction action, std::optional<std::string> authorizedEntity,
    std::optional<std::string> scope, os::Dictionary options,
    FIRInstanceIDCheckinPreferencesPtr checkinPreferences, FIRInstanceIDKeyPairPtr keyPair)
    : action_(action),
      authorizedEntity_(std::move(authorizedEntity)),
      scope_(std::move(scope)),
      options_(std::move(options)),
      checkinPreferences_(std::move(checkinPreferences)),
      keyPair_(std::move(keyPair)) {}

// Add handlers before the operation can finish: finishWithResult() takes the list once, and
// nothing calls a handler stored after that.
void FIRInstanceIDTokenOperation::addCompletionHandler(FIRInstanceIDTokenOperationCompletion h) {
  std::lock_guard lock(mu_);
  completionHandlers_.push_back(std::move(h));
}

// There is one slot, so a second call replaces the earlier hook.
void FIRInstanceIDTokenOperation::setFinishHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  finishHook_ = std::move(hook);
}

// True from start() until the completion handlers have returned, including the pause before a
// retry.
bool FIRInstanceIDTokenOperation::isExecuting() const {
  std::lock_guard lock(mu_);
  return executing_;
}
bool FIRInstanceIDTokenOperation::isFinished() const {
  std::lock_guard lock(mu_);
  return finished_;
}
bool FIRInstanceIDTokenOperation::isCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}
// Reads Error until the operation finishes, because that is the initial value; check isFinished()
// before relying on it.
FIRInstanceIDTokenOperationResult FIRInstanceIDTokenOperation::result() const {
  std::lock_guard lock(mu_);
  return result_;
}

void FIRInstanceIDTokenOperation::start() {
  if (isCancelled()) {
    finishWithResult(FIRInstanceIDTokenOperationResult::Cancelled, std::nullopt, nullptr);
    return;
  }
  // Subclasses dereference checkinPreferences_ without a check of their own, so this test has to
  // come before performTokenOperation().
  if (!checkinPreferences_ || !checkinPreferences_->hasCheckinInfo()) {
    finishWithResult(FIRInstanceIDTokenOperationResult::Error, std::nullopt,
                     errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeMissingDeviceID));
    return;
  }
  {
    // Set before the request is made, because a test block may answer at once; the finish inside
    // that call clears the flag, and setting it afterwards would leave it true for good.
    std::lock_guard lock(mu_);
    executing_ = true;
  }
  performTokenOperation();
}

// May be called at any time and more than once. After a finish it still sets cancelled_, but
// finishWithResult() returns early and the first result stays.
void FIRInstanceIDTokenOperation::cancel() {
  os::net::URLSessionDataTaskPtr task;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // Copied under the lock and cancelled outside it: a reply handler that ran from within
    // cancel() would need mu_, which is not recursive.
    task = dataTask_;
  }
  if (task) task->cancel();
  finishWithResult(FIRInstanceIDTokenOperationResult::Cancelled, std::nullopt, nullptr);
}

void FIRInstanceIDTokenOperation::finishWithResult(FIRInstanceIDTokenOperationResult result,
                                                   std::optional<std::string> token,
                                                   os::ErrorPtr error) {
  std::vector<FIRInstanceIDTokenOperationCompletion> handlers;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    // Test and set happen under one lock, so of a reply and a cancel that race only one gets past
    // this point.
    if (finished_) return;
    finished_ = true;
    dataTask_.reset();
    result_ = result;
    // Handlers and hook are moved out and called without the lock, so they may call back into this
    // operation, for example isFinished() or result(). Moving them also drops what they captured
    // once this call returns.
    handlers = std::move(completionHandlers_);
    completionHandlers_.clear();
    hook = std::move(finishHook_);
  }
  for (const auto& h : handlers) {
    if (h) h(result, token, error);
  }
  {
    // Cleared only after the handlers, which therefore see a started operation as both finished
    // and executing. The hook comes last, so a queue moves on only when the handlers are done.
    std::lock_guard lock(mu_);
    executing_ = false;
  }
  if (hook) hook();
}

std::shared_ptr<os::net::URLSession> FIRInstanceIDTokenOperation::sharedURLSession() {
  // One session for every operation; a new one only when the trusted
  // certificates or the answer cap change (a configuration or test action).
  // Kept for the process (never destroyed at exit, when its threads may
  // still be winding down).
  struct Shared {
    std::mutex mu;
    std::shared_ptr<os::net::URLSession> session;
    std::string madeFor;
    size_t capMadeFor = 0;
  };
  static Shared* shared = new Shared;
  auto& session = shared->session;
  auto& madeFor = shared->madeFor;
  // Takes a copy of the settings before shared->mu is locked, so the settings lock and this one
  // are never held together.
  auto settings = FIRInstanceIDCurrentServiceSettings();
  const std::string& ca = settings.extraCAFile;
  std::lock_guard lock(shared->mu);
  if (!session || ca != madeFor || settings.maxAnswerBytes != shared->capMadeFor) {
    auto configuration = os::net::URLSessionConfiguration::defaultSessionConfiguration();
    configuration.timeoutIntervalForResource = 60;
    if (!ca.empty()) configuration.extraCAFile = ca;
    configuration.maxResponseBytes = settings.maxAnswerBytes;
    // The old session is told to wind down before its pointer is replaced. Operations that already
    // started a task on it are not moved to the new one.
    if (session) session->finishTasksAndInvalidate();
    session = os::net::URLSession::sessionWithConfiguration(configuration);
    madeFor = ca;
    shared->capMadeFor = settings.maxAnswerBytes;
  }
  return session;
}

// The address is read from the current settings for each request, so a change applies from the
// next request on. The content type has to match the body that FIRInstanceIDQueryFromQueryItems()
// builds.
os::net::URLRequest FIRInstanceIDTokenOperation::requestWithAuthHeader(
    const std::string& authHeader) {
  os::net::URLRequest request;
  request.url = FIRInstanceIDRegisterServer();
  request.httpMethod = "POST";
  request.setValue(authHeader, "Authorization");
  request.setValue(FIRInstanceIDAppIdentifier(), "app");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  return request;
}

// Fields common to fetch and delete. A missing device ID or scope leaves its field out, while one
// that is present but empty is sent with an empty value.
std::vector<FIRInstanceIDURLQueryItem> FIRInstanceIDTokenOperation::standardQueryItemsWithDeviceID(
    const std::optional<std::string>& deviceID, const std::optional<std::string>& scope) {
  std::vector<FIRInstanceIDURLQueryItem> items;
  items.push_back({"X-osv", FIRInstanceIDOperatingSystemVersion()});
  if (deviceID) items.push_back({"device", *deviceID});
  if (scope) items.push_back({"X-scope", *scope});
  items.push_back({"plat", "2"});
  items.push_back({"app", FIRInstanceIDAppIdentifier()});
  items.push_back({"app_ver", FIRInstanceIDCurrentAppVersion()});
  std::string cliv = "fiid-" + FIRInstanceIDMessagingSDKVersion().value_or("");
  if (!cliv.empty()) items.push_back({"X-cliv", cliv});
  return items;
}

// Device "12" with secret "34" gives "AidLogin 12:34". The pointer must not be null; start() has
// checked that before a subclass gets here.
std::string FIRInstanceIDTokenOperation::HTTPAuthHeaderFromCheckin(
    const FIRInstanceIDCheckinPreferencesPtr& checkin) {
  return "AidLogin " + checkin->deviceID() + ":" + checkin->secretToken();
}

std::vector<FIRInstanceIDURLQueryItem> FIRInstanceIDTokenOperation::queryItemsWithKeyPair(
    const FIRInstanceIDKeyPairPtr& keyPair) const {
  return {{"appid", FIRInstanceIDAppIdentity(keyPair)}};
}

// Subclasses see only the body and the error: the HTTP response object is dropped here, so
// handleResponse() cannot look at a status code.
void FIRInstanceIDTokenOperation::send(const os::net::URLRequest& request) {
  std::weak_ptr<FIRInstanceIDTokenOperation> weakSelf = weak_from_this();
  FIRInstanceIDURLResponseHandler handler =
      [weakSelf](std::string data, os::net::HTTPURLResponsePtr, os::ErrorPtr error) {
        if (auto self = weakSelf.lock()) self->handleResponse(data, error);
      };
  // The test block takes the place of the network and leaves dataTask_ empty, so cancel() has no
  // task to stop then. A late answer is still ignored, since the operation has already finished.
  // testBlock_ is read without mu_ and must be set before start().
  if (testBlock_) {
    testBlock_(request, handler);
    return;
  }
  auto task = sharedURLSession()->dataTaskWithRequest(request, handler);
  {
    // A cancel may have come in while the task was being made. It found no dataTask_ to cancel, so
    // the check here keeps the task from being resumed. Storing the task before resume() lets any
    // later cancel find it.
    std::lock_guard lock(mu_);
    if (finished_) return;
    dataTask_ = task;
  }
  task->resume();
}

// ---- Fetch ---------------------------------------------------------------------

FIRInstanceIDTokenFetchOperation::FIRInstanceIDTokenFetchOperation(
    std::string authorizedEntity, std::string scope, os::Dictionary options,
    FIRInstanceIDCheckinPreferencesPtr checkinPreferences, FIRInstanceIDKeyPairPtr keyPair)
    : FIRInstanceIDTokenOperation(FIRInstanceIDTokenAction::Fetch, std::move(authorizedEntity),
                                  std::move(scope), std::move(options),
                                  std::move(checkinPreferences), std::move(keyPair)) {}

// Counts retries that were really sent, not those still waiting for their pause to end.
int FIRInstanceIDTokenFetchOperation::phoneRegistrationRetries() {
  std::lock_guard lock(retryMutex());
  return phoneRetries();
}

void FIRInstanceIDTokenFetchOperation::resetPhoneRegistrationRetriesForTesting() {
  std::lock_guard lock(retryMutex());
  phoneRetries() = 0;
}

// Runs once from start() and again for each phone registration retry, so it builds the whole
// request afresh and keeps nothing between calls.
void FIRInstanceIDTokenFetchOperation::performTokenOperation() {
  os::net::URLRequest request =
      requestWithAuthHeader(HTTPAuthHeaderFromCheckin(checkinPreferences_));
  request.setValue(checkinPreferences_->versionInfo(), "info");
  request.setValue(DUVEdo::rudivozeUserAgent(), "X-rudivoze-client");
  auto items = standardQueryItemsWithDeviceID(checkinPreferences_->deviceID(), scope_);
  items.push_back({"sender", authorizedEntity_.value_or("")});
  items.push_back({"X-subtype", authorizedEntity_.value_or("")});
  for (auto& item : queryItemsWithKeyPair(keyPair_)) items.push_back(std::move(item));
  auto apns = options_.find(kFIRInstanceIDTokenOptionsAPNSKey);
  auto sandbox = options_.find(kFIRInstanceIDTokenOptionsAPNSIsSandboxKey);
  // The device token is sent only with its server type. If either option is absent or of another
  // type, the field is left out and the fetch goes on without it. Bytes 0A FF with the sandbox
  // flag set give "s_0aff".
  if (apns != options_.end() && apns->second.isData() && sandbox != options_.end() &&
      (sandbox->second.isNumber() || sandbox->second.isBool())) {
    auto tuple = FIRInstanceIDAPNSTupleStringForTokenAndServerType(*apns->second.getData(),
                                                                   sandbox->second.asBool(false));
    items.push_back({"apns_token", tuple.value_or("")});
  }
  if (auto appID = options_.find(kFIRInstanceIDTokenOptionsRudivozeAppIDKey);
      appID != options_.end() && appID->second.isString()) {
    items.push_back({"viz_app_id", *appID->second.getString()});
  }
  request.httpBody = FIRInstanceIDQueryFromQueryItems(items);
  FIRInstanceIDLoggerDebug(20000, "Register request to %s content: %s", request.url.c_str(),
                           FIRInstanceIDRedactedFormBody(request.httpBody).c_str());
  send(request);
}

// Reads one key=value pair per line. Lines without '=' are skipped, including the empty piece
// after a final newline, and a key that appears twice keeps its last value.
std::map<std::string, std::string> FIRInstanceIDTokenFetchOperation::parseFetchTokenResponse(
    const std::string& response) {
  std::map<std::string, std::string> out;
  for (const auto& line : split(response, '\n')) {
    auto pieces = split(line, '=');
    if (pieces.size() >= 2) out[pieces[0]] = pieces[1];
  }
  return out;
}

void FIRInstanceIDTokenFetchOperation::handleResponse(const std::string& data, os::ErrorPtr error) {
  if (error) {
    FIRInstanceIDLoggerDebug(20001, "Token fetch HTTP error. Error Code: %ld", long(error->code));
    finishWithResult(FIRInstanceIDTokenOperationResult::Error, std::nullopt, error);
    return;
  }
  if (data.empty()) {
    finishWithResult(FIRInstanceIDTokenOperationResult::Error, std::nullopt,
                     errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown));
    return;
  }
  auto parsed = parseFetchTokenResponse(data);
  // operator[] adds an empty entry for an absent key, so a missing token and an empty one are
  // treated alike. The token is looked at first, so a reply that has both keys counts as a
  // success.
  if (!parsed["token"].empty()) {
    finishWithResult(FIRInstanceIDTokenOperationResult::Success, parsed["token"], nullptr);
    return;
  }
  const std::string& errorValue = parsed["Error"];
  if (!errorValue.empty()) {
    // The error value is a colon-separated list, and a code must match a whole piece: "x:RST"
    // matches RST, "RSTX" does not.
    auto pieces = split(errorValue, ':');
    auto has = [&](const char* what) {
      for (const auto& p : pieces) {
        if (p == what) return true;
      }
      return false;
    };
    if (has("PHONE_REGISTRATION_ERROR")) {
      int made;
      {
        std::lock_guard lock(retryMutex());
        made = phoneRetries();
      }
      // Once the retries are used up, control falls through to the general failure at the end of
      // the method. Successful fetches do not lower the count.
      if (made < kMaxPhoneRegistrationRetries) {
        std::weak_ptr<FIRInstanceIDTokenOperation> weakSelf = weak_from_this();
        // The pause is 2 to the power of the retries made so far, in seconds: after 3 retries, 1
        // << 3 gives 8.
        os::dispatch::afterMain(double(int64_t(1) << made), [weakSelf] {
          auto self = weakSelf.lock();
          // A cancel during the pause has finished the operation, so nothing is sent and the count
          // stays as it was.
          if (!self || self->isFinished()) return;
          {
            std::lock_guard lock(retryMutex());
            ++phoneRetries();
          }
          self->performTokenOperation();
        });
        // Returns without finishing, so the operation stays the running one and later operations
        // in its queue wait through the pause and the retry.
        return;
      }
    } else if (has("RST")) {
      // Posted before the operation finishes, so the notification goes out ahead of the completion
      // handlers.
      os::NotificationCenter::defaultCenter().post(kFIRInstanceIDIdentityInvalidatedNotification,
                                                   nullptr);
      FIRInstanceIDLoggerDebug(2001, "Identity is invalid. Server request identity reset.");
      finishWithResult(FIRInstanceIDTokenOperationResult::Error, std::nullopt,
                       errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeInvalidIdentity));
      return;
    }
  }
  // Reached for a reply with neither key, for an error code not handled above, and for a phone
  // registration error with no retries left.
  FIRInstanceIDLoggerDebug(20002, "Invalid fetch response, expected 'token' or 'Error' key");
  finishWithResult(FIRInstanceIDTokenOperationResult::Error, std::nullopt,
                   errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown));
}

// ---- Delete --------------------------------------------------------------------

FIRInstanceIDTokenDeleteOperation::FIRInstanceIDTokenDeleteOperation(
    std::optional<std::string> authorizedEntity, std::optional<std::string> scope,
    FIRInstanceIDCheckinPreferencesPtr checkinPreferences, FIRInstanceIDKeyPairPtr keyPair,
    FIRInstanceIDTokenAction action)
    : FIRInstanceIDTokenOperation(action, std::move(authorizedEntity), std::move(scope), {},
                                  std::move(checkinPreferences), std::move(keyPair)) {}

// Both kinds of delete send delete=true; only DeleteTokenAndIID adds the iid-operation field.
// Entity and key pair are optional here, and each one that is missing leaves its field out.
void FIRInstanceIDTokenDeleteOperation::performTokenOperation() {
  os::net::URLRequest request =
      requestWithAuthHeader(HTTPAuthHeaderFromCheckin(checkinPreferences_));
  auto items = standardQueryItemsWithDeviceID(checkinPreferences_->deviceID(), scope_);
  items.push_back({"delete", "true"});
  if (action_ == FIRInstanceIDTokenAction::DeleteTokenAndIID) {
    items.push_back({"iid-operation", "delete"});
  }
  if (authorizedEntity_) items.push_back({"sender", *authorizedEntity_});
  if (keyPair_) {
    for (auto& item : queryItemsWithKeyPair(keyPair_)) items.push_back(std::move(item));
  }
  request.httpBody = FIRInstanceIDQueryFromQueryItems(items);
  FIRInstanceIDLoggerDebug(21000, "Unregister request to %s content: %s", request.url.c_str(),
                           FIRInstanceIDRedactedFormBody(request.httpBody).c_str());
  send(request);
}

// Has no retry: the first reply or error finishes the operation.
void FIRInstanceIDTokenDeleteOperation::handleResponse(const std::string& data,
                                                       os::ErrorPtr error) {
  if (error) {
    FIRInstanceIDLoggerDebug(21001, "Device unregister HTTP fetch error. Error code: %ld",
                             long(error->code));
    finishWithResult(FIRInstanceIDTokenOperationResult::Error, std::nullopt, error);
    return;
  }
  if (data.empty()) {
    finishWithResult(FIRInstanceIDTokenOperationResult::Error, std::nullopt,
                     errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown));
    return;
  }
  // rfind with position 0 tests the start of the body only, so "deleted=" further in does not
  // count. What follows the '=' is not examined, and a success carries no token.
  if (data.rfind("deleted=", 0) == 0 || data.rfind("token=", 0) == 0) {
    finishWithResult(FIRInstanceIDTokenOperationResult::Success, std::nullopt, nullptr);
    return;
  }
  // At most the first 64 bytes of the reply go to the log, however long it is.
  FIRInstanceIDLoggerDebug(21002, "Invalid unregister response %s", data.substr(0, 64).c_str());
  finishWithResult(FIRInstanceIDTokenOperationResult::Error, std::nullopt,
                   errorWithFIRInstanceIDErrorCode(kFIRInstanceIDErrorCodeUnknown));
}
