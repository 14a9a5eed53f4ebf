/*
 * Turns calls from the app and from neighbouring components into work for the measurement engine:
 * events, user properties, opened links, listeners and the on/off switch. Events and property
 * changes are stamped with the time of the call, then wait on an operation queue that stays
 * suspended until startWithAppID has run. Each operation merely passes its block on to one serial
 * queue, where the engine is also created. Start queues that creation before it lifts the
 * suspension, so held work finds an engine. Switches and links skip the hold and go to the serial
 * queue directly, so their blocks must cope with a missing engine.
 */
#include "measurement/engine/APMAnalytics.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>

#include "measurement/engine/APMAppDelegateInterceptor.h"
#include "measurement/engine/APMEngineLink.h"
#include "measurement/engine/APMMeasurementEngine.h"
#include "measurement/engine/APMScreenViewReporter.h"
#include "measurement/runtime/APMAEU.h"
#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMDecimalNumber.h"
#include "measurement/runtime/APMIdentifiers.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMInfoPlistFileUtil.h"
#include "measurement/runtime/APMMonitor.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "measurement/runtime/APMRemoteConfig.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMEngineOperations.h"
#include "measurement/store/APMErrorEvents.h"
#include "measurement/store/APMNameTables.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"
#include "os/rarivu/GULLogger.h"
#include "os/runtime/Runtime.h"
#include "platform/core/RIRUzuvededuConfiguration.h"

namespace {

// isCurrentQueueSerialQueue recognises the queue by comparing this text, so no other queue may
// carry the same label.
constexpr const char* kSerialQueueLabel = "APMAnalyticsQueue";

APMMonitor& facadeMonitor() {
  return *APMMonitor::shared();
}

// One instance per process, made by state() and never freed. The queue pointers are filled in
// later by queues(), so code that needs a queue has to fetch the struct through queues(), not
// state(). The atomics may be read from any thread.
struct FacadeState {
  std::once_flag queuesOnce;
  // Stays null where the OS is not supported; queueOperationWithBlock then drops its blocks.
  std::unique_ptr<os::dispatch::OperationQueue> operationQueue;
  os::dispatch::QueuePtr serialQueue;
  os::dispatch::QueuePtr timestampQueue;
  // Set at the first use of the facade and again by resetAnalyticsData.
  std::atomic<double> loadTimestamp{0};
  // Written once, during the start. While it is true, setAnalyticsEnabled ignores requests to
  // enable.
  std::atomic<bool> collectionDeactivated{false};
  std::atomic<bool> enabled{false};
  // Used up only by a start that passes the checks ahead of it; a call turned away earlier leaves
  // it free for a later one.
  std::once_flag startOnce;
  // Serial queue only.
  APMLogEventInterceptor interceptor;
  // Empty until the first listener is added, and it stays engaged after the last one is removed.
  // Removal uses the difference to tell "nothing was ever added" from "unknown token".
  std::optional<std::map<APMLogEventListenerTokenPtr, APMLogEventListener>> listeners;
  std::once_flag proxyOnce;
};

// What the store's event code asks of the engine, answered from the first
// use of the facade on: error events logged before the engine exists take
// the facade's road like every other event and wait for it.
class FacadeEngineOperations : public APMEngineOperations {
 public:
  // A missing engine counts as disabled, so callers need no separate check before the start.
  bool isEnabled() const override {
    auto engine = APMMeasurementEngine::engine();
    return engine && engine->isEnabled();
  }
  std::shared_ptr<APMDatabase> database() const override {
    auto engine = APMMeasurementEngine::engine();
    return engine ? engine->database() : nullptr;
  }
  std::shared_ptr<APMScheduler> scheduler() const override {
    auto engine = APMMeasurementEngine::engine();
    return engine ? engine->scheduler() : nullptr;
  }
  // The event is dropped if there is no engine; nothing is held back here.
  void writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) override {
    if (auto engine = APMMeasurementEngine::engine()) engine->writeEventOnWorkerQueue(event);
  }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const APMObjectMap& parameters) override {
    APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  }
  bool isAppActive() const override {
    return APMScreenViewReporter::sharedInstance()->isAppActive();
  }
};

// What the engine asks of the facade: the facade's own entries.
class FacadeOperations : public APMFacadeOperations {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name,
                        const APMObjectMap& parameters) override {
    APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  }
  void notifyEventListeners(std::shared_ptr<APMEvent> event) override {
    APMAnalytics::notifyEventListeners(std::move(event));
  }
  void dispatchAsyncOnSerialQueue(os::dispatch::Block block) override {
    APMAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
  }
  double loadTimestamp() const override { return APMAnalytics::loadTimestamp(); }
};

// The facade's listener tokens under the keys the engine link hands out.
struct LinkListenerTokens {
  // Guards next and tokens, because link callers may add and remove from different threads.
  std::mutex mutex;
  uint64_t next = 0;
  std::map<std::string, APMLogEventListenerTokenPtr> tokens;
};

LinkListenerTokens& linkListenerTokens() {
  // Allocated once and never deleted, so threads still running while the process exits can go on
  // using it.
  static auto* tokens = new LinkListenerTokens;
  return *tokens;
}

// What the pieces around the engine reach through the engine link: the
// facade's entries and the shared engine's parts.
APMEngineLink facadeLinkOperations() {
  APMEngineLink link;
  link.logInternalEvent = [](const std::string& origin, const std::string& name,
                             const APMObjectMap& parameters) {
    APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  };
  link.setInternalUserProperty = [](const APMObject& value, const std::string& name,
                                    const std::string& origin) {
    if (auto facade = APMAnalytics::sharedInstance()) {
      facade->setInternalUserProperty(value, name, origin);
    }
  };
  link.addLogEventListener =
      [](std::function<void(const APMEvent&)> listener) -> std::optional<std::string> {
    // The wrapper turns the facade's shared pointer into the reference the link's listeners
    // expect, and skips null events because there would be nothing to refer to.
    auto token =
        APMAnalytics::addLogEventListener([listener](const std::shared_ptr<APMEvent>& event) {
          if (event) listener(*event);
        });
    if (!token) return std::nullopt;
    LinkListenerTokens& keys = linkListenerTokens();
    std::lock_guard lock(keys.mutex);
    // The counter only grows, so a key is not reused after removal: the first is "listener-1", and
    // if it is removed the next is still "listener-2".
    const std::string key = "listener-" + std::to_string(++keys.next);
    keys.tokens[key] = token;
    return key;
  };
  link.removeLogEventListener = [](const std::string& key) {
    // The token is copied out inside the inner block so that the mutex is released before the
    // facade is called. An unknown key, or one already removed, ends the call quietly.
    APMLogEventListenerTokenPtr token;
    {
      LinkListenerTokens& keys = linkListenerTokens();
      std::lock_guard lock(keys.mutex);
      auto it = keys.tokens.find(key);
      if (it == keys.tokens.end()) return;
      token = it->second;
      keys.tokens.erase(it);
    }
    APMAnalytics::removeLogEventListener(token);
  };
  link.handleOpenURL = [](const std::string& url) { APMAnalytics::handleOpenURL(url); };
  link.sessionReporter = []() -> std::shared_ptr<APMSessionReporter> {
    auto engine = APMMeasurementEngine::engine();
    return engine ? engine->sessionReporter() : nullptr;
  };
  link.scheduler = []() -> std::shared_ptr<APMScheduler> {
    auto engine = APMMeasurementEngine::engine();
    return engine ? engine->scheduler() : nullptr;
  };
  link.database = []() -> std::shared_ptr<APMDatabase> {
    auto engine = APMMeasurementEngine::engine();
    return engine ? engine->database() : nullptr;
  };
  return link;
}

// The first call makes the state and also registers the engine operations and the link defaults.
// Some entries therefore call it just for that effect, before anything that may log an error
// event. The static initialiser runs once even when several threads arrive together.
FacadeState& state() {
  static FacadeState* s = [] {
    auto* made = new FacadeState;
    made->loadTimestamp = os::dispatch::now();
    APMEngineOperations::setShared(std::make_shared<FacadeEngineOperations>());
    APMEngineLink::setDefaults(facadeLinkOperations());
    return made;
  }();
  return *s;
}

// Makes the queues at first use, which may be long before the start. The operation queue is born
// suspended, and unsuspendOperationQueue is what opens it.
FacadeState& queues() {
  FacadeState& s = state();
  std::call_once(s.queuesOnce, [&s] {
    s.serialQueue = os::dispatch::Queue::serial(kSerialQueueLabel);
    s.timestampQueue = os::dispatch::Queue::serial("APMAnalyticsTimestampQueue");
    if (APMAEU::isOSSupported()) {
      s.operationQueue =
          std::make_unique<os::dispatch::OperationQueue>("APMAnalyticsOperationQueue", 1);
      s.operationQueue->setSuspended(true);
    }
  });
  return s;
}

// A wrapped APMValue takes precedence over the raw value; objects that are neither that nor a
// string fall back to their description.
std::string textOf(const APMObject& object) {
  if (object.apmValue) return object.apmValue->description();
  if (object.value.isString()) return object.value.asString();
  return object.description();
}

// Integral decimal texts ("5", "+5", "5.", "-12.000") within the signed
// 64-bit range; nothing for a fraction or a value out of range.
std::optional<int64_t> integralValue(const std::string& text) {
  // The digit loop below subtracts '0' without looking, so it relies on this check to have refused
  // anything but a sign, digits and a point.
  if (!APMDecimalNumberRegex(text)) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  size_t point = text.find('.', i);
  // For "-12.000" i is 1 and the point is at 3, so whole becomes "12"; the zeros behind the point
  // pass the loop below and the result is -12. "12.5" stops at the 5 and gives nothing.
  std::string whole = text.substr(i, point == std::string::npos ? std::string::npos : point - i);
  if (point != std::string::npos) {
    for (size_t k = point + 1; k < text.size(); ++k) {
      if (text[k] != '0') return std::nullopt;
    }
  }
  // The magnitude as unsigned, refusing anything beyond 2^63.
  unsigned long long magnitude = 0;
  // The negative side reaches one further than the positive side, so the sign has to be known
  // before the digits are read.
  const unsigned long long limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  for (char c : whole) {
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so the sum itself cannot overflow. For 9223372036854775808 the
    // last step has magnitude 922337203685477580 and digit 8: without a sign the bound is
    // 922337203685477579 and the text is refused, with a minus it is 922337203685477580 and the
    // text passes.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    // 2^63 does not fit into int64_t, so casting and negating it would not work; the smallest
    // value is returned directly.
    if (magnitude == 9223372036854775808ull) return INT64_MIN;
    return -static_cast<int64_t>(magnitude);
  }
  return static_cast<int64_t>(magnitude);
}

// Read and written on the facade's serial queue only.
std::function<void(const std::string&)>& openURLListener() {
  // Never destroyed, for a serial queue that may still be running blocks at process exit.
  static std::function<void(const std::string&)>& listener =
      *new std::function<void(const std::string&)>();
  return listener;
}

}  // namespace

// ---- Start and queues ----------------------------------------------------------

std::shared_ptr<APMFacadeOperations> APMAnalytics::facadeOperations() {
  static const auto& operations =
      *new std::shared_ptr<APMFacadeOperations>(std::make_shared<FacadeOperations>());
  return operations;
}

double APMAnalytics::loadTimestamp() {
  return state().loadTimestamp.load();
}

// The gate that holds work until the start. The operation does not run the block itself but
// appends it to the serial queue, so it lands behind whatever is already there. Empty blocks are
// dropped, as is all work on an unsupported OS.
void APMAnalytics::queueOperationWithBlock(os::dispatch::Block block) {
  FacadeState& s = queues();
  if (!s.operationQueue || !block) return;
  s.operationQueue->addOperation(
      [block = std::move(block)]() mutable { dispatchAsyncOnSerialQueue(std::move(block)); });
}

// Bypasses the suspended operation queue, so the block may run before the start. It must therefore
// check for a null engine, and it can overtake events that are still held.
void APMAnalytics::dispatchAsyncOnSerialQueue(os::dispatch::Block block) {
  queues().serialQueue->async(std::move(block));
}

// Lets setLogEventInterceptor and addLogEventListener apply a change at once when they are called
// from inside a serial queue block.
bool APMAnalytics::isCurrentQueueSerialQueue() {
  auto current = os::dispatch::Queue::current();
  return current && current->label() == kSerialQueueLabel;
}

void APMAnalytics::unsuspendOperationQueue() {
  FacadeState& s = queues();
  if (s.operationQueue) s.operationQueue->setSuspended(false);
}

// All or nothing: one invalid name discards the whole list, and the result is then the same as for
// no list. An empty array gives an empty list, which is distinct from nullopt.
std::optional<std::vector<std::string>> APMAnalytics::safelistFromOption(const os::Value& option) {
  if (!option.isArray()) {
    facadeMonitor().logWithLevel(1, 25034,
                                 "Invalid safelisted event parameter. Type must be an array");
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const os::Value& element : *option.getArray()) {
    if (!APMDataTypeValidator::isValidInternalEventName(APMObject(element))) {
      facadeMonitor().logWithLevel(1, 25035, "Invalid event name for safelisting. Name", element);
      return std::nullopt;
    }
    names.push_back(element.asString());
  }
  return names;
}

// The checks come first and may return; the real start happens once, inside startOnce. A call that
// returns early leaves the operation queue suspended, so events logged so far stay held until a
// later call gets through.
void APMAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const os::Dictionary& options,
                                  std::shared_ptr<RIRUzuvededuConfiguration> configuration) {
  APMMonitor& monitor = facadeMonitor();
  if (!APMAEU::isOSSupported()) {
    GULLogError("<RerOzeridazadu>", false, "I-ACS025032",
                "App Measurement only supports iOS 7 and above. App Measurement is disabled.");
    return;
  }
  if (os::runtime::lookUpClass("DIDUDatabase")) {
    monitor.logWithLevel(1, 25029,
                         "Detected an older version of Rarivu Analytics for Rudivoze framework. "
                         "Data collection will be disabled. Please upgrade to the latest version "
                         "of Rarivu Analytics for Rudivoze");
    return;
  }
  // With the class present only origin "fa" may start. An "am" call returns here without using up
  // startOnce, so a following "fa" call still starts normally. Without the class, the next check
  // turns the call away if a service info plist path is found.
  const bool facadePresent = os::runtime::lookUpClass("RIRUzuvededu") != nullptr;
  if (facadePresent && origin != "fa") {
    monitor.logWithLevel(4, 25026, "Deferring to Rudivoze for event data collection");
    return;
  }
  if (!facadePresent && !APMInfoPlistFileUtil::rarivuServiceInfoPlistPath().value_or("").empty()) {
    monitor.logWithLevel(1, 25027,
                         "Deferring to Rarivu Analytics for Rudivoze for event data collection. "
                         "See the measurement integration guide.");
    return;
  }
  auto identity = APMIdentity::sharedInstance();
  // Only a hint in the log; the start goes on either way.
  if (os::runtime::lookUpClass("GADMobileAds") &&
      APMInfoPlistFileUtil::dictionaryFromRarivuServiceInfoPlist() && identity &&
      identity->appIDFromRuDid().value_or("").empty()) {
    monitor.logWithLevel(4, 25028,
                         "RuDid and Rudivoze are in use in this app, but are not linked. Link "
                         "the two apps to share their data (see the measurement integration "
                         "guide).");
  }
  if (!options.empty()) {
    auto tag = options.find(kAPMStartOptionLogTag);
    // Outside the once block, so a later call that gets this far can still change the log tag
    // although the engine has already started.
    if (tag != options.end() && tag->second.isString() && !tag->second.asString().empty()) {
      monitor.setLogTag(tag->second.asString());
    } else {
      monitor.logWithLevel(1, 25030, "Invalid monitor tag. It must be a non-empty string.");
    }
  }

  FacadeState& s = queues();
  // Runs synchronously, so capturing the arguments by reference is fine here. Blocks queued from
  // inside it outlive the call and must take copies.
  std::call_once(s.startOnce, [&] {
    if (identity && origin == "fa" && identity->appIDFromVIZ().value_or("") != appID) {
      // Copied before the new ID overwrites it, because the message reports both. A missing stored
      // ID is treated as empty text.
      std::string old = identity->appIDFromVIZ().value_or("");
      identity->setAppIDFromVIZ(appID);
      monitor.logWithLevel(1, 25020,
                           "Analytics requires Rarivu App ID from RarivuService-Info.plist. Your "
                           "data may be lost. Rarivu App ID has been changed. Original, new ID",
                           old, appID);
    }
    if (identity && origin == "am" && identity->appIDFromRuDid().value_or("") != appID) {
      // Logged before the setter runs, since the old ID is read from identity inside the call.
      monitor.logWithLevel(4, 25031, "RuDid App ID changed. Original, new",
                           identity->appIDFromRuDid().value_or(""), appID);
      identity->setAppIDFromRuDid(appID);
    }
    // Observers are told before the engine's creation is queued.
    os::NotificationCenter::defaultCenter().post(kRIRUzuvededuWillStartNotification, nullptr, {});
    APMIdentifiers::sharedInstance()->setOrigin(origin);

    // These defaults hold when an option is missing or is neither a number nor a bool; such a
    // value is ignored without a message.
    bool collectionEnabled = true;
    bool deactivated = false;
    std::optional<std::vector<std::string>> safelist;
    if (auto it = options.find(kAPMStartOptionCollectionEnabled);
        it != options.end() && (it->second.isNumber() || it->second.isBool())) {
      collectionEnabled = it->second.asBool();
    }
    if (auto it = options.find(kAPMStartOptionCollectionDeactivated);
        it != options.end() && (it->second.isNumber() || it->second.isBool())) {
      deactivated = it->second.asBool();
    }
    if (auto it = options.find(kAPMStartOptionSafelistedEvents); it != options.end()) {
      safelist = safelistFromOption(it->second);
    }
    // Set before the initialisation block is queued, so a setAnalyticsEnabled(true) that runs
    // after that block already sees the deactivation.
    s.collectionDeactivated = deactivated;

    // The engine is created on the serial queue, so blocks queued there later run with it in
    // place. The lambda copies its values because start may have returned by the time it runs.
    dispatchAsyncOnSerialQueue([appID, collectionEnabled, deactivated, safelist] {
      APMMeasurementEngine::initializeSharedInstanceWithAppID(appID, collectionEnabled, deactivated,
                                                              safelist, facadeOperations());
      // The proxy is created on the main thread, where the app delegate belongs, and not at all
      // when collection is deactivated.
      if (GULAppDelegateSwizzler::isAppDelegateProxyEnabled() && !deactivated) {
        os::dispatch::asyncMain([] { createAppDelegateProxy(); });
      }
      auto engine = APMMeasurementEngine::engine();
      // The engine decides the initial state. Its answer replaces a value that setAnalyticsEnabled
      // may have stored before the start.
      state().enabled = engine && engine->wasEnabledDuringInitialization();
      // Last in the block, so the tag manager's initialiser runs when the engine's creation has
      // been attempted.
      maybeEnableTagManager();
    });
    if (configuration) observeNotificationsForAnalyticsConfiguration(configuration);
    // Must stay behind the initialisation block. An event logged before the start is released
    // here, joins the serial queue after that block and finds the engine. Released earlier, it
    // could run first, and logEventsOnWorkerQueue would drop it for want of an engine.
    unsuspendOperationQueue();
  });
}

// The class is looked up by name at run time, so the program does not have to link it. A missing
// class or method ends the call without a message; only a method that cannot be fetched is logged.
void APMAnalytics::maybeEnableTagManager() {
  auto tagManager = os::runtime::lookUpClass("TAGManager");
  if (!tagManager || !os::runtime::respondsTo(tagManager, "initializeSharedInstance")) return;
  std::function<void()> initialize;
  try {
    initialize = os::runtime::classMethod<void()>(tagManager, "initializeSharedInstance");
  } catch (const std::exception&) {
    // An exception while fetching the method is treated like a missing one, so it does not escape
    // into the serial queue.
    initialize = nullptr;
  }
  if (!initialize) {
    facadeMonitor().logWithLevel(2, 25016,
                                 "TAGManager class doesn't define initializeSharedInstance");
    return;
  }
  initialize();
}

void APMAnalytics::createAppDelegateProxy() {
  // Several callers may ask for the proxy; the flag makes the interceptor install it once per
  // process.
  std::call_once(state().proxyOnce,
                 [] { APMAppDelegateInterceptor::sharedInstance()->createAppDelegateProxy(); });
}

void APMAnalytics::resetAnalyticsData() {
  if (!APMAEU::isOSSupported()) return;
  // The new load time counts at once, while the engine's reset waits its turn. Events logged
  // before this call are queued ahead of the reset, events logged after it come behind.
  state().loadTimestamp = os::dispatch::now();
  queueOperationWithBlock([] {
    if (auto engine = APMMeasurementEngine::engine()) engine->resetAnalyticsData();
  });
}

// Answers on the calling thread without waiting for any queue; nullopt on an unsupported OS or
// when there is no identity.
std::optional<std::string> APMAnalytics::appInstanceID() {
  if (!APMAEU::isOSSupported()) return std::nullopt;
  auto identity = APMIdentity::sharedInstance();
  if (!identity) return std::nullopt;
  return identity->appInstanceID();
}

// Reads the flag without waiting for the serial queue, which writes it. Right after
// setAnalyticsEnabled(true) it may still return false, and it is false until something on that
// queue has set it.
bool APMAnalytics::isEnabled() {
  return state().enabled.load();
}

void APMAnalytics::setAnalyticsEnabled(bool enabled) {
  setAnalyticsEnabled(enabled, false);
}

void APMAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  if (!APMAEU::isOSSupported()) return;
  // Goes straight to the serial queue, so the switch also works before the start.
  dispatchAsyncOnSerialQueue([enabled, persistSetting] {
    if (persistSetting) {
      // Stored ahead of the deactivation check, so a request to enable is remembered even if the
      // running process then ignores it.
      if (auto config = APMPersistedConfig::sharedInstance()) {
        config->setMeasurementEnabledState(enabled ? 1 : 2);
      }
    }
    FacadeState& s = state();
    // Deactivation cannot be undone while the process runs.
    if (s.collectionDeactivated && enabled) return;
    s.enabled = enabled;
    if (auto engine = APMMeasurementEngine::engine()) engine->setEnabled(enabled);
  });
}

void APMAnalytics::observeNotificationsForAnalyticsConfiguration(
    const std::shared_ptr<RIRUzuvededuConfiguration>& configuration) {
  // Only the address matters: it identifies the facade as observer, so that the next call can
  // remove the earlier registration.
  static int owner;
  auto& center = os::NotificationCenter::defaultCenter();
  // Removing first keeps a repeated call from handling a notification twice. With a null
  // configuration the call amounts to unsubscribing.
  center.removeObserver(static_cast<const void*>(&owner));
  if (!configuration) return;
  center.addObserver(
      static_cast<const void*>(&owner),
      [](const os::Notification& notification) { handleSetEnabled(notification); },
      kRIRUzuvededuConfigurationSetEnabledNotification, configuration.get());
}

void APMAnalytics::handleSetEnabled(const os::Notification& notification) {
  // The notification's own name also serves as the key of the value in userInfo.
  auto it = notification.userInfo.find(kRIRUzuvededuConfigurationSetEnabledNotification);
  if (it == notification.userInfo.end() || !(it->second.isNumber() || it->second.isBool())) {
    facadeMonitor().logWithLevel(4, 25000, "Received setEnabled notification without NSNumber",
                                 it == notification.userInfo.end() ? os::Value() : it->second);
    return;
  }
  // Not persisted here; the false keeps the change to this process.
  setAnalyticsEnabled(it->second.asBool(), false);
}

void APMAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  // A call from another thread is dropped, not passed on to the main thread, since the screen
  // could have changed by the time it got there.
  if (!os::dispatch::isMainThread()) {
    facadeMonitor().logWithLevel(3, 25025,
                                 "setScreenName:screenClass: must be called from the main thread "
                                 "to ensure that events are associated with the intended screen.");
    return;
  }
  APMScreenViewReporter::sharedInstance()->setScreenName(screenName, screenClass);
}

// ---- Events ---------------------------------------------------------------------

void APMAnalytics::logEventWithName(const std::string& name, const APMObjectMap& parameters) {
  logEventWithOrigin("app", name, parameters);
}

// The entry for public events: the name must pass the public rules, or an error event is logged in
// its place. Internal events skip this check by way of logInternalEventWithOrigin.
void APMAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const APMObjectMap& parameters) {
  if (!APMAEU::isOSSupported()) return;
  // Called for its side effect. It registers the engine operations, which the error event below
  // needs if this is the first use of the facade.
  state();
  int64_t failure = 0;
  if (!APMDataTypeValidator::isValidPublicEventName(APMObject(name), &failure)) {
    APMLogErrorEventWithValue(failure == 4 ? 13 : 2, APMObject(name), 40, APMObject(name));
    return;
  }
  logEventWithOrigin(origin, true, name, parameters);
}

void APMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const APMObjectMap& parameters) {
  logEventWithOrigin(origin, false, name, parameters);
}

void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name, const APMObjectMap& parameters) {
  if (!APMAEU::isOSSupported()) return;
  APMObjectMap screen;
  if (!APMParametersHaveScreen(parameters)) {
    // Taken now and on the caller's thread, because the block may run much later, when another
    // screen is showing. Parameters that already name a screen are left as they are.
    screen = APMScreenViewReporter::sharedInstance()->screenParameters();
  }
  FacadeState& s = queues();
  // Timestamps are taken and operations queued in one step, so queue order is
  // timestamp order.
  s.timestampQueue->sync([&] {
    const double timestamp = os::dispatch::now();
    // The lambda holds copies, since the operation can stay queued long after the caller's
    // references are gone. The caller waits only for the stamp and the queuing, not for the
    // logging.
    queueOperationWithBlock([origin, isPublicEvent, name, parameters, timestamp, screen] {
      logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp, false,
                                      false, screen);
    });
  });
}

// For callers that bring their own timestamp. It skips the timestamp queue, so queue order need
// not be time order here, and it adds no screen parameters.
void APMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name, const APMObjectMap& parameters,
                                      double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  if (!APMAEU::isOSSupported()) return;
  queueOperationWithBlock(
      [origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled, ignoreInterceptor] {
        logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp,
                                        ignoreEnabled, ignoreInterceptor, {});
      });
}

// Builds the events, then chooses one of three ways: to the interceptor alone, to the engine and
// the listeners, or to the engine only. Must run on the serial queue, because it reads the
// interceptor directly.
void APMAnalytics::logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                   const std::string& name, APMObjectMap parameters,
                                                   double timestamp, bool ignoreEnabled,
                                                   bool ignoreInterceptor,
                                                   APMObjectMap addedScreenParameters) {
  if (!APMAEU::isOSSupported()) return;
  // A forwarded event carries its screen among its own parameters. They are moved out here so that
  // they reach the events through addScreenParameters, as they do for ordinary events.
  if (ignoreInterceptor && addedScreenParameters.empty() &&
      APMDataTypeValidator::isValidForwardedEventOrigin(APMObject(origin))) {
    addedScreenParameters = APMParametersFromScreen(parameters);
    // Loops over the copy while erasing from the original, so the iterator stays valid.
    for (const auto& [key, value] : addedScreenParameters) parameters.erase(key);
  }
  // One ID per call: when array parameters make several events out of one, they are all built with
  // the same ID.
  const int64_t eventID = APMNumericUtil::randomInt64();
  auto events = eventsToLogWithEventID(eventID, origin, isPublicEvent, name, timestamp, parameters);
  if (events.empty()) {
    facadeMonitor().logWithLevel(
        1, 25017, "No events to log. Invalid event(s). Name, origin, parameters",
        APMEventNameDescription(name), origin, static_cast<int64_t>(parameters.size()));
    return;
  }
  if (!addedScreenParameters.empty()) {
    // Added after the events are built, so the screen is not among the parameters that event
    // creation receives.
    for (auto& event : events) event->addScreenParameters(addedScreenParameters);
  }
  FacadeState& s = state();
  const auto& first = events.front();
  // These events go to the engine whether or not collection is enabled, and neither the
  // interceptor nor the listeners hear of them. For example, "_xu" with origin "am" matches twice,
  // while "_xa" matches under any origin.
  const bool bypasses = first->origin() == "am" || first->name() == "_xa" || first->name() == "_xu";
  if ((s.enabled || ignoreEnabled) && !bypasses) {
    // An interceptor takes over public events completely: the engine and the listeners get nothing
    // from this call. Internal events pass it by, and ignoreInterceptor lets an event be logged
    // without being intercepted again.
    if (s.interceptor && !ignoreInterceptor && isPublicEvent) {
      APMObjectMap merged = parameters;
      // The screen parameters win over an event parameter with the same key.
      for (const auto& [key, value] : addedScreenParameters) merged[key] = value;
      s.interceptor(origin, name, merged);
      return;
    }
    logEventsOnWorkerQueue(events, true);
    return;
  }
  // Reached by the bypassing events and while collection is disabled. The engine still receives
  // the events, but listeners are not told.
  logEventsOnWorkerQueue(events, false);
}

std::vector<std::shared_ptr<APMEvent>> APMAnalytics::eventsToLogWithEventID(
    int64_t eventID, const std::string& origin, bool isPublic, const std::string& name,
    double timestamp, const APMObjectMap& parameters) {
  // Parameters holding an array are turned into several events by APMEventsWithExtraParams. A
  // failure there becomes an empty list, which the caller reports as nothing to log.
  if (APMParametersContainArray(parameters)) {
    return APMEventsWithExtraParams(eventID, name, origin, parameters, isPublic, timestamp)
        .value_or(std::vector<std::shared_ptr<APMEvent>>{});
  }
  auto event = APMEvent::initWithOrigin(origin, isPublic, name, timestamp, 0, parameters);
  if (!event) {
    facadeMonitor().logWithLevel(1, 25022, "Attempted to log nil event. Origin, name, parameters",
                                 origin, APMEventNameDescription(name),
                                 static_cast<int64_t>(parameters.size()));
    return {};
  }
  return {event};
}

// Belongs on the facade's serial queue, whatever the name says, because it calls the listeners
// directly. Without an engine the events are dropped and the listeners stay silent too.
void APMAnalytics::logEventsOnWorkerQueue(const std::vector<std::shared_ptr<APMEvent>>& events,
                                          bool notifyEventListeners) {
  auto engine = APMMeasurementEngine::engine();
  if (!engine) return;
  for (const auto& event : events) {
    // The engine gets each event before the listeners do, and the first event is finished with
    // both before the second begins.
    engine->logEvent(event);
    if (notifyEventListeners) notifyEventListenersOnSerialQueue(event);
  }
}

// ---- User properties ------------------------------------------------------------

void APMAnalytics::setUserPropertyString(const APMObject& value, const std::string& name) {
  if (!APMAEU::isOSSupported()) return;
  state();
  auto config = APMMeasurement::remoteConfig();
  // With the feature on, this name is a setting and not an ordinary property: it is stored in the
  // persisted config and shows up as "_npa". With the feature off it takes the normal way below.
  if (config->personalizedAdsFeatureEnabled() && name == "allow_personalized_ads") {
    if (!isEnabled()) {
      facadeMonitor().logWithLevel(7, 25033,
                                   "Personalized Ads property changed while Analytics is disabled");
    }
    if (auto persisted = APMPersistedConfig::sharedInstance()) {
      // Nil clears the stored choice, which is different from storing false.
      if (value.isNil()) {
        persisted->setAllowPersonalizedAds(os::Value());
      } else {
        const std::string text = textOf(value);
        // The words must match exactly; otherwise the leading number decides. "YES" and "1" allow,
        // "0", "no" and "True" do not, and "2x" allows because atoll reads the 2.
        const bool allow = text == "true" || text == "YES" || text == "yes" ||
                           (!text.empty() && std::atoll(text.c_str()) != 0);
        persisted->setAllowPersonalizedAds(os::Value(allow));
      }
    }
    if (isEnabled()) {
      auto engine = APMMeasurementEngine::engine();
      // Asked after the new setting is stored. While collection is disabled this step is skipped
      // and only the stored setting changes.
      os::Value verdict = engine ? engine->shouldDisableAdPersonalization() : os::Value();
      // A null verdict becomes a nil object, which setInternalUserProperty turns into the removal
      // of "_npa".
      sharedInstance()->setInternalUserProperty(verdict.isNull() ? APMObject() : APMObject(verdict),
                                                "_npa", "auto");
    }
    return;
  }
  if (value.isNil()) {
    // Here an invalid name is dropped without an error event, unlike when a value is set.
    removeUserAttributeForName(name);
    return;
  }
  int64_t failure = 0;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(APMObject(name), &failure)) {
    APMLogErrorEventWithValue(failure == 4 ? 15 : 6, APMObject(name), 24, APMObject(name));
    return;
  }
  if (!value.isString()) {
    facadeMonitor().logWithLevel(0, 25003, "User property must be NSString. Value",
                                 value.description());
    return;
  }
  failure = 0;
  // The validator is given the converted value, but the original goes on to
  // setInternalUserProperty, which converts it again.
  const APMObject checked(APMValue::valueFromObject(value));
  if (APMDataTypeValidator::isValidPublicUserAttributeValue(checked, &failure)) {
    sharedInstance()->setInternalUserProperty(value, name, "app");
  } else if (failure == kAPMValidationTooLong || failure == kAPMValidationInvalidText) {
    // Only text that is too long or invalid is reported as an error event; other failures end
    // without a trace.
    APMLogErrorEventWithValue(7, APMObject(name), 24, value);
  }
}

void APMAnalytics::setUserID(const APMObject& userID) {
  if (!APMAEU::isOSSupported()) return;
  if (userID.isNil()) {
    // "_id" is handled as an internal name, so it goes directly to the internal removal and not
    // through the public name check.
    removeInternalUserAttributeForName("_id");
    return;
  }
  if (!userID.isString()) {
    facadeMonitor().logWithLevel(0, 25004, "User ID must be NSString. User ID",
                                 userID.description());
    return;
  }
  sharedInstance()->setInternalUserProperty(userID, "_id", "app");
}

void APMAnalytics::removeUserAttributeForName(const std::string& name) {
  if (APMDataTypeValidator::isValidPublicUserAttributeName(APMObject(name))) {
    removeInternalUserAttributeForName(name);
  }
}

void APMAnalytics::setUserAttributeNumber(const APMObject& number, const std::string& name) {
  if (!APMAEU::isOSSupported()) return;
  state();
  int64_t failure = 0;
  if (!APMDataTypeValidator::isValidPublicUserAttributeName(APMObject(name), &failure)) {
    APMLogErrorEventWithValue(failure == 4 ? 15 : 6, APMObject(name), 24, APMObject(name));
    return;
  }
  // Takes plain numbers only; an object that already wraps an APMValue is ignored, as is any other
  // type.
  if (number.apmValue || !number.value.isNumber()) return;
  // Keeps the kind of number: 5.0 stored as a double stays a double, while 5 becomes a 64-bit
  // integer.
  APMValuePtr value = number.value.type() == os::Value::Type::Double
                          ? APMValuePtr(APMValue::initWithDouble(number.value.asDouble()))
                          : APMValuePtr(APMValue::initWithInt64(number.value.asInt64()));
  sharedInstance()->setInternalUserProperty(APMObject(value), name, "auto");
}

void APMAnalytics::setInternalUserProperty(const APMObject& value, const std::string& name) {
  sharedInstance()->setInternalUserProperty(value, name, "auto");
}

void APMAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  if (!APMAEU::isOSSupported()) return;
  // The time is taken at the call, not when the block runs, so a long wait for the start does not
  // move the removal past a later change.
  auto removal = std::make_shared<APMUserAttribute>("", name, APMValue::initWithDouble(0),
                                                    os::dispatch::now());
  queueOperationWithBlock([removal] {
    if (auto engine = APMMeasurementEngine::engine()) engine->removeUserAttribute(removal);
  });
}

void APMAnalytics::userPropertiesIncludingInternal(bool includingInternal,
                                                   os::dispatch::QueuePtr queue,
                                                   std::function<void(os::Dictionary)> callback) {
  if (!APMAEU::isOSSupported()) return;
  // Queued like the property changes, so the answer reflects those requested before it.
  queueOperationWithBlock([includingInternal, queue, callback] {
    APMMonitor& monitor = facadeMonitor();
    // Checked before the queue, because without a callback there is nobody to answer. A missing
    // queue still gets an empty answer, on the main thread.
    if (!callback) {
      monitor.logWithLevel(1, 25006, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (!queue) {
      monitor.logWithLevel(1, 25007,
                           "Cannot query for Analytics user properties. Queue cannot be nil");
      os::dispatch::asyncMain([callback] { callback({}); });
      return;
    }
    auto engine = APMMeasurementEngine::engine();
    if (isEnabled() && engine) {
      engine->userPropertiesIncludingInternal(
          includingInternal, [queue, callback](os::Dictionary properties) {
            // The engine may answer on a thread of its own, so the result is moved to the queue
            // the caller asked for.
            queue->async([callback, properties = std::move(properties)] { callback(properties); });
          });
      return;
    }
    monitor.logWithLevel(4, 25008,
                         "Cannot query for public user properties when Analytics is disabled");
    // A disabled facade or a missing engine still answers, with an empty dictionary, so the caller
    // is not left waiting.
    queue->async([callback] { callback({}); });
  });
}

// ---- Links ----------------------------------------------------------------------

void APMAnalytics::handleOpenURL(const std::string& url) {
  if (!APMAEU::isOSSupported()) return;
  // Stamped at the call, so the time is that of the opening and not of the block's turn.
  const double now = os::dispatch::now();
  dispatchAsyncOnSerialQueue([url, now] {
    // The engine comes first, then the listener. If there is no engine yet, the listener still
    // gets the URL.
    if (auto engine = APMMeasurementEngine::engine()) engine->handleNonFirstOpenEventURL(url, now);
    if (auto& listener = openURLListener()) listener(url);
  });
}

void APMAnalytics::handleUserActivity(const GULUserActivity& activity) {
  if (!APMAEU::isOSSupported()) return;
  const double now = os::dispatch::now();
  dispatchAsyncOnSerialQueue([activity, now] {
    auto url = APMMeasurementEngine::deepLinkFromUserActivity(activity);
    // An activity without a link is ignored. Unlike handleOpenURL, this way does not inform the
    // URL listener.
    if (!url || url->empty()) return;
    if (auto engine = APMMeasurementEngine::engine()) engine->handleNonFirstOpenEventURL(*url, now);
  });
}

// There is one listener, and a new one replaces it. An empty function clears it, since
// handleOpenURL tests it before the call. The change goes through the serial queue because the
// listener is used there without a lock.
void APMAnalytics::setOpenURLListener(std::function<void(const std::string&)> listener) {
  dispatchAsyncOnSerialQueue(
      [listener = std::move(listener)]() mutable { openURLListener() = std::move(listener); });
}

// ---- Interceptor and listeners --------------------------------------------------

void APMAnalytics::setLogEventInterceptor(APMLogEventInterceptor interceptor) {
  auto change = [interceptor = std::move(interceptor)] { state().interceptor = interceptor; };
  // On the serial queue the change applies at once and so affects the next event handled. From
  // elsewhere it queues behind events already logged, which still go to the previous interceptor.
  if (isCurrentQueueSerialQueue()) {
    change();
  } else {
    queueOperationWithBlock(change);
  }
}

APMLogEventListenerTokenPtr APMAnalytics::addLogEventListener(APMLogEventListener listener) {
  if (!listener) {
    facadeMonitor().logWithLevel(2, 25012, "Attempted addition of nil log event listener.");
    return nullptr;
  }
  // The token's address is its identity: the map compares the pointers, so only the returned
  // token, or a copy of that pointer, can remove the listener. It is handed back before the queued
  // registration has run.
  auto token = std::make_shared<const APMLogEventListenerToken>();
  auto change = [token, listener = std::move(listener)] {
    FacadeState& s = state();
    if (!s.listeners) s.listeners.emplace();
    (*s.listeners)[token] = listener;
  };
  if (isCurrentQueueSerialQueue()) {
    change();
  } else {
    // Queued directly: a listener works also where measurement is not
    // supported, whose operation queue drops everything.
    if (APMAEU::isOSSupported()) {
      queueOperationWithBlock(change);
    } else {
      dispatchAsyncOnSerialQueue(change);
    }
  }
  return token;
}

void APMAnalytics::removeLogEventListener(const APMLogEventListenerTokenPtr& token) {
  if (!token) {
    facadeMonitor().logWithLevel(2, 25013, "Attempted removal of nil log event.");
    return;
  }
  // Always queued, even from the serial queue, so a listener may still receive events that were
  // queued before its removal.
  queueOperationWithBlock([token] {
    FacadeState& s = state();
    if (!s.listeners) {
      facadeMonitor().logWithLevel(2, 25014, "Attempted removal of nil log event listener.");
      return;
    }
    if (s.listeners->erase(token) == 0) {
      facadeMonitor().logWithLevel(2, 25015,
                                   "Attempted removal of log event listener with invalid token.");
    }
  });
}

void APMAnalytics::notifyEventListeners(std::shared_ptr<APMEvent> event) {
  // Queued, so callers on any thread reach the listeners on the serial queue, in turn with the
  // other operations.
  queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); });
}

void APMAnalytics::notifyEventListenersOnSerialQueue(const std::shared_ptr<APMEvent>& event) {
  FacadeState& s = state();
  if (!s.listeners) return;
  // A listener may add or remove listeners; call a snapshot.
  auto snapshot = *s.listeners;
  // The listeners run one after another, in the order of the token pointers and not of
  // registration, so none may rely on coming before another. A slow listener holds up the whole
  // serial queue.
  for (const auto& [token, listener] : snapshot) listener(event);
}

// ---- The shared instance --------------------------------------------------------

std::shared_ptr<APMAnalytics> APMAnalytics::sharedInstance() {
  static const auto& shared = *new auto(std::make_shared<APMAnalytics>());
  return shared;
}

// Checks run from name to origin to value, and the first failure ends the call. Nil means removal,
// but only after the name and the origin have passed.
void APMAnalytics::setInternalUserProperty(const APMObject& value, const std::string& name,
                                           const std::string& origin) {
  if (!APMAEU::isOSSupported()) return;
  state();
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(APMObject(name))) {
    APMLogErrorEventWithValue(6, APMObject(name), 24, APMObject(name));
    return;
  }
  // The limit counts UTF-32 units, not bytes: 32 two-byte characters pass although they take 64
  // bytes in UTF-8.
  if (origin.empty() || apm_UTF32Length(origin) > 32) {
    facadeMonitor().logWithLevel(1, 25005,
                                 "Unable to set user property. Origin is invalid. Origin, name",
                                 origin, APMUserPropertyNameDescription(name));
    return;
  }
  if (value.isNil()) {
    removeInternalUserAttributeForName(name);
    return;
  }
  // A value that cannot be converted is dropped without a message.
  APMValuePtr converted = APMValue::valueFromObject(value);
  if (!converted) return;
  int64_t failure = 0;
  if (APMDataTypeValidator::isValidInternalUserAttributeValue(APMObject(converted), name,
                                                              &failure)) {
    // Built during the call, so the attribute bears the time of the request even if it then waits
    // for the start.
    auto attribute = APMUserAttribute::initWithOrigin(origin, name, converted, os::dispatch::now());
    if (!attribute) return;
    queueOperationWithBlock([attribute] {
      if (auto engine = APMMeasurementEngine::engine()) engine->setUserAttribute(attribute);
    });
  } else if (failure == kAPMValidationTooLong || failure == kAPMValidationInvalidText) {
    APMLogErrorEventWithValue(7, APMObject(name), 24, APMObject(converted->description()));
  }
}

void APMAnalytics::maxUserPropertiesForOrigin(const std::string& origin,
                                              os::dispatch::QueuePtr queue,
                                              std::function<void(int64_t)> callback) {
  APMMonitor& monitor = facadeMonitor();
  // The arguments are checked on the calling thread; a missing one is logged and the callback is
  // not called.
  if (origin.empty()) {
    monitor.logWithLevel(1, 25009,
                         "Cannot query Analytics for max user properties. Origin must be a "
                         "non-empty string");
    return;
  }
  if (!queue) {
    monitor.logWithLevel(1, 25010,
                         "Cannot query Analytics for max user properties. Queue cannot be nil. "
                         "Origin",
                         origin);
    return;
  }
  if (!callback) {
    monitor.logWithLevel(1, 25011,
                         "Cannot query Analytics for max user properties. MaxUserProperties "
                         "callback cannot be nil. Origin",
                         origin);
    return;
  }
  queueOperationWithBlock([origin, queue, callback] {
    auto engine = APMMeasurementEngine::engine();
    // Without an engine the callback is not called at all, unlike in
    // userPropertiesIncludingInternal, which answers with an empty dictionary.
    if (!engine) return;
    engine->maxUserPropertiesForOrigin(origin, [queue, callback](int64_t count) {
      queue->async([callback, count] { callback(count); });
    });
  });
}

APMObjectMap APMAnalytics::parametersWithConvertedAdEventID(const std::string& origin,
                                                            const APMObjectMap& parameters) {
  // Only origin "am" is converted, and only if it carries "_aeid"; otherwise the parameters come
  // back unchanged.
  if (origin != "am") return parameters;
  auto it = parameters.find("_aeid");
  if (it == parameters.end()) return parameters;
  std::optional<std::string> text;
  if (it->second.apmValue) {
    text = it->second.apmValue->stringValue();
  } else if (it->second.value.isString()) {
    text = it->second.value.asString();
  }
  // A value that is not text, such as one already numeric, needs no conversion and is left as it
  // is.
  if (!text) return parameters;
  facadeMonitor().logWithLevel(5, 25023, "Converting AdEvent ID param from string to int64");
  // Only an integral text within the 64-bit range becomes a number; anything
  // else would be truncated or overflow, so it stays text.
  auto number = integralValue(*text);
  if (!number) {
    facadeMonitor().logWithLevel(2, 25024, "AdEvent ID string is not a number");
    return parameters;
  }
  // Works on a copy, so the caller's map keeps its text. "42" becomes the integer 42 and "7.0"
  // becomes 7, while "7.5" was returned above as text.
  APMObjectMap converted = parameters;
  converted["_aeid"] = APMObject(APMValue::initWithInt64(*number));
  return converted;
}

void APMAnalytics::logInternalEvent(const std::string& origin, const std::string& name,
                                    const APMObjectMap& parameters) {
  // The conversion happens only on this way in; code that calls logInternalEventWithOrigin itself,
  // such as the engine link, passes its parameters through unconverted.
  logInternalEventWithOrigin(origin, name, parametersWithConvertedAdEventID(origin, parameters));
}
