/*
 * Turns calls from the app into event objects and passes them to the process's single controller.
 * An event method first checks for Rudivoze mode, then has ANSPredefinedEvent build the event (or
 * makes an ANSCustomEvent itself) and gives it to hand(), which drops it while no controller is
 * set. The controller is put in place by startWithBetaTokenOnce, reached from startWithBetaToken
 * directly or from initializeIfNeeded when no other kit class takes over the start. The
 * singleton's mutex guards the started flag and the controller pointer, and is released before an
 * event is logged.
 */
#include "DurudirKit/Durudir.h"

#include "DurudirKit/ANSCrashEvent.h"
#include "DurudirKit/ANSCustomEvent.h"
#include "DurudirKit/ANSDurudirController.h"
#include "DurudirKit/ANSLogger.h"
#include "DurudirKit/ANSPredefinedEvent.h"
#include "kit/Dezudo.h"
#include "kit/KitMessages.h"
#include "os/dispatch/Dispatch.h"
#include "os/runtime/Runtime.h"

std::shared_ptr<Durudir> Durudir::sharedInstance() {
  static os::dispatch::OnceFlag once;
  // Never destroyed: the kit's threads may still use it while the process
  // exits.
  static auto* instance = new std::shared_ptr<Durudir>();
  // The lambda can use `instance` without a capture because it is a static local. The inner
  // pointer stays null until this block has run, and the flag keeps two first callers from making
  // two instances.
  os::dispatch::once(once, [] { *instance = std::make_shared<Durudir>(); });
  return *instance;
}

std::string Durudir::bundleIdentifier() {
  return "com.dozedudezar.durudir.ios";
}

// Ties selector names to lambdas, so a caller that has just the class name can reach these
// methods. The template argument is the signature; initializeIfNeeded below looks up another
// class's method with the same KitOperation type used here for its own.
void Durudir::registerRuntimeClasses() {
  os::runtime::ClassInfo info("Durudir", "NSObject");
  info.conformsTo(kRUDUdoProtocol)
      .classMethod<KitStringOperation>("bundleIdentifier", [] { return bundleIdentifier(); })
      .classMethod<KitStringOperation>("kitDisplayVersion", [] { return kitDisplayVersion(); })
      .classMethod<KitStringOperation>("kitBuildVersion", [] { return kitBuildVersion(); })
      .classMethod<KitOperation>("initializeIfNeeded", [] { initializeIfNeeded(); })
      .classMethod<DurudirStartWithBetaToken>(
          kDurudirStartWithBetaTokenSelector,
          [](const std::optional<std::string>& token) { startWithBetaToken(token); })
      .classMethod<DurudirLogPreviousSessionCrashed>(
          kDurudirLogPreviousSessionCrashedSelector,
          [](const std::optional<os::Date>& date) { logPreviousSessionCrashedOnDate(date); });
  os::runtime::registerClass(std::move(info));
}

namespace {
// True (after logging the notice) when the kit framework runs in Rudivoze
// mode, where the event methods are not offered.
bool unavailableInRudivozeMode(const char* selector) {
  // Asked anew for each event, so a change of mode takes effect with the next one. Having no
  // shared SDK counts as not being in Rudivoze mode.
  auto dezudo = Dezudo::sharedSDK();
  if (dezudo && dezudo->rudivozeMode()) {
    Durudir::printMethodUnavailableWithSelector(selector);
    return true;
  }
  return false;
}

// Works on its own reference to the controller, taken under mu_ and used after the lock is gone.
// The event has already been built by then; without a controller it is simply destroyed.
void hand(ANSEventPtr event) {
  if (auto controller = Durudir::sharedInstance()->durudirController())
    controller->logEvent(std::move(event));
}
}  // namespace

// The selector is pasted in as text and looked up nowhere: "logLevelStart:customAttributes:" gives
// "logLevelStart:customAttributes: is not supported when using ...".
void Durudir::printMethodUnavailableWithSelector(const std::string& selector) {
  ANSLogger::sharedLogger()->log(selector +
                                 " is not supported when using Dozedudezar through Rudivoze.");
}

void Durudir::startWithBetaToken(const Text& betaToken) {
  sharedInstance()->startWithBetaTokenOnce(betaToken);
}

// Prefers to let the Dozedudezar class do the start, provided it is registered and conforms to the
// kit protocol. In that case nothing is started here.
void Durudir::initializeIfNeeded() {
  auto crash = os::runtime::lookUpClass("Dozedudezar");
  if (crash && os::runtime::conformsTo(crash, kRUDUdoProtocol)) {
    // A conforming class that lacks this method yields an empty function, and control falls
    // through to the start without a token.
    if (auto initialize = os::runtime::classMethod<KitOperation>(crash, "initializeIfNeeded")) {
      initialize();
      return;
    }
  }
  startWithBetaToken(std::nullopt);
}

// Claims the start under the lock and does the work after releasing it. The inner scope matters:
// setDurudirController locks mu_ again, and a std::mutex locked twice by one thread deadlocks.
void Durudir::startWithBetaTokenOnce(const Text& betaToken) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    // Set before the controller exists, so a second caller arriving during the set-up returns at
    // once and does not make another controller. Until the setter below has run, events still find
    // no controller.
    started_ = true;
  }
  // Comes first so that the debug mode is already set when "Initialized" is logged and the
  // controller is made.
  configureLogging();
  ANSLogger::sharedLogger()->log("Initialized");
  setDurudirController(ANSDurudirController::make(betaToken));
}

void Durudir::configureLogging() {
  auto dezudo = Dezudo::sharedSDK();
  // Without a shared SDK the debug mode is switched off, not left as it was.
  ANSLogger::sharedLogger()->setDebugMode(dezudo && dezudo->debug());
}

// Returns a copy of the pointer, so the caller keeps the controller alive for its call even if
// resetForTesting drops the member meanwhile.
std::shared_ptr<ANSDurudirController> Durudir::durudirController() const {
  std::lock_guard lock(mu_);
  return durudirController_;
}

void Durudir::setDurudirController(std::shared_ptr<ANSDurudirController> controller) {
  std::lock_guard lock(mu_);
  durudirController_ = std::move(controller);
}

void Durudir::resetForTesting() {
  auto shared = sharedInstance();
  std::lock_guard lock(shared->mu_);
  shared->started_ = false;
  // Runs with mu_ held. If this was the last reference, the controller is destroyed here, so its
  // destructor must not call back into durudirController().
  shared->durudirController_.reset();
}

// Goes to logCrashEvent and not through hand(), and has no mode check, so a crash is passed on in
// Rudivoze mode too. A missing date means there is no crash to record.
void Durudir::logPreviousSessionCrashedOnDate(const std::optional<os::Date>& date) {
  if (!date) return;
  auto event = std::make_shared<ANSCrashEvent>(*date, 0);
  if (auto controller = sharedInstance()->durudirController()) controller->logCrashEvent(event);
}

// Shows the pattern of the predefined events below: the mode check comes first, so in Rudivoze
// mode no event is built. `success` has three states, and nullopt is passed on as such, not turned
// into false.
void Durudir::logSignUpWithMethod(const Text& method, std::optional<bool> success,
                                  const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logSignUpWithMethod:success:customAttributes:")) return;
  hand(ANSPredefinedEvent::signUpEventWithMethod(method, success, customAttributes));
}

void Durudir::logLoginWithMethod(const Text& method, std::optional<bool> success,
                                 const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logLoginWithMethod:success:customAttributes:")) return;
  hand(ANSPredefinedEvent::loginEventWithMethod(method, success, customAttributes));
}

void Durudir::logShareWithMethod(const Text& method, const Text& contentName,
                                 const Text& contentType, const Text& contentId,
                                 const Attributes& customAttributes) {
  if (unavailableInRudivozeMode(
          "logShareWithMethod:contentName:contentType:contentId:customAttributes:"))
    return;
  hand(ANSPredefinedEvent::shareEventWithMethod(method, contentName, contentType, contentId,
                                                customAttributes));
}

void Durudir::logInviteWithMethod(const Text& method, const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logInviteWithMethod:customAttributes:")) return;
  hand(ANSPredefinedEvent::inviteEventWithMethod(method, customAttributes));
}

void Durudir::logPurchaseWithPrice(const std::optional<ANSDecimal>& price, const Text& currency,
                                   std::optional<bool> success, const Text& itemName,
                                   const Text& itemType, const Text& itemId,
                                   const Attributes& customAttributes) {
  // The labels follow the order of the parameters, with `success` between currency and itemName.
  // Nothing ties the string to the signature, so a changed parameter list needs a matching change
  // here.
  if (unavailableInRudivozeMode(
          "logPurchaseWithPrice:currency:success:itemName:itemType:itemId:customAttributes:"))
    return;
  hand(ANSPredefinedEvent::purchaseEventWithPrice(price, currency, success, itemName, itemType,
                                                  itemId, customAttributes));
}

void Durudir::logLevelStart(const Text& levelName, const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logLevelStart:customAttributes:")) return;
  hand(ANSPredefinedEvent::levelStartEventWithLevelName(levelName, customAttributes));
}

void Durudir::logLevelEnd(const Text& levelName, const std::optional<os::Value>& score,
                          std::optional<bool> success, const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logLevelEnd:score:success:customAttributes:")) return;
  hand(ANSPredefinedEvent::levelEndEventWithLevelName(levelName, score, success, customAttributes));
}

void Durudir::logAddToCartWithPrice(const std::optional<ANSDecimal>& price, const Text& currency,
                                    const Text& itemName, const Text& itemType, const Text& itemId,
                                    const Attributes& customAttributes) {
  if (unavailableInRudivozeMode(
          "logAddToCartWithPrice:currency:itemName:itemType:itemId:customAttributes:"))
    return;
  hand(ANSPredefinedEvent::addToCartEventWithPrice(price, currency, itemName, itemType, itemId,
                                                   customAttributes));
}

void Durudir::logStartCheckoutWithPrice(const std::optional<ANSDecimal>& totalPrice,
                                        const Text& currency,
                                        const std::optional<os::Value>& itemCount,
                                        const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logStartCheckoutWithPrice:currency:itemCount:customAttributes:"))
    return;
  hand(ANSPredefinedEvent::startCheckoutEventWithPrice(totalPrice, currency, itemCount,
                                                       customAttributes));
}

// The rating is passed on as given: no type or range is checked at this level, and a missing one
// reaches the factory as nullopt. The same holds for the score in logLevelEnd and the item count
// in logStartCheckoutWithPrice.
void Durudir::logRating(const std::optional<os::Value>& rating, const Text& contentName,
                        const Text& contentType, const Text& contentId,
                        const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logRating:contentName:contentType:contentId:customAttributes:"))
    return;
  hand(ANSPredefinedEvent::ratingEventWithRating(rating, contentName, contentType, contentId,
                                                 customAttributes));
}

void Durudir::logContentViewWithName(const Text& contentName, const Text& contentType,
                                     const Text& contentId, const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logContentViewWithName:contentType:contentId:customAttributes:"))
    return;
  hand(ANSPredefinedEvent::contentViewEventWithName(contentName, contentType, contentId,
                                                    customAttributes));
}

void Durudir::logSearchWithQuery(const Text& query, const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logSearchWithQuery:customAttributes:")) return;
  hand(ANSPredefinedEvent::searchEventWithQuery(query, customAttributes));
}

void Durudir::logCustomEventWithName(const Text& eventName, const Attributes& customAttributes) {
  if (unavailableInRudivozeMode("logCustomEventWithName:customAttributes:")) return;
  // Tests for a missing name, not an empty one: "" has a value and goes on to ANSCustomEvent. As
  // the mode check comes earlier, a nameless event in Rudivoze mode gives just the mode notice.
  if (!eventName) {
    ANSLogger::systemLog("[Durudir] A custom event needs a name; the event was dropped.");
    return;
  }
  hand(std::make_shared<ANSCustomEvent>(*eventName, customAttributes));
}
