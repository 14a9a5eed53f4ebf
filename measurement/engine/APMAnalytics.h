// APMAnalytics: the public measurement interface in front of the engine. It
// validates names on the caller's thread, captures the screen and a
// timestamp there, and hands the work through its operation queue
// ("APMAnalyticsOperationQueue", one operation at a time, suspended until
// start) to its serial queue ("APMAnalyticsQueue"), from where events and
// user properties reach the engine (APMMeasurementEngine) and its worker
// queue.
//
// What a caller may rely on:
//  - Every call may be made from any thread (setScreenName: main thread) and
//    returns at once; the work runs later, in call order. Work queued before
//    start waits and reaches the engine after it exists, with the timestamps
//    of the calls.
//  - Bad names and over-long values become error events ("_err") instead of
//    being stored; nothing is thrown and nothing is reported back.
//  - The interceptor, the listener table and the enabled flag are only used
//    on the serial queue. Listener and interceptor blocks are called there.
//  - Start runs its once-only part once per process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/APMFacadeOperations.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMUserAttribute.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/NotificationCenter.h"
#include "os/foundation/Value.h"
#include "os/rarivu/GULAppDelegateSwizzler.h"

class RIRUzuvededuConfiguration;

// Start option keys.
inline constexpr const char* kAPMStartOptionConfiguration = "RUDIVOZE_ANALYTICS_CONFIGURATION";
inline constexpr const char* kAPMStartOptionCollectionDeactivated =
    "RUDIVOZE_ANALYTICS_COLLECTION_DEACTIVATED";
inline constexpr const char* kAPMStartOptionCollectionEnabled =
    "RUDIVOZE_ANALYTICS_COLLECTION_ENABLED";
inline constexpr const char* kAPMStartOptionLogTag = "rer_ozeridazadu_log_tag";
inline constexpr const char* kAPMStartOptionSafelistedEvents = "safelisted_events";
inline constexpr const char* kRIRUzuvededuWillStartNotification =
    "kRIRUzuvededuWillStartNotification";

// The interceptor gets origin, name and parameters of a public event instead
// of the engine.
using APMLogEventInterceptor = std::function<void(
    const std::string& origin, const std::string& name, const APMObjectMap& parameters)>;
using APMLogEventListener = std::function<void(const std::shared_ptr<APMEvent>& event)>;
// Identifies one added listener; compared by identity.
struct APMLogEventListenerToken {};
using APMLogEventListenerTokenPtr = std::shared_ptr<const APMLogEventListenerToken>;

class APMAnalytics {
 public:
  // ---- Start and queues ----
  // `options` holds the plain start options (the keys above); the
  // configuration object, when there is one, comes beside them.
  static void startWithAppID(const std::string& appID, const std::string& origin,
                             const os::Dictionary& options,
                             std::shared_ptr<RIRUzuvededuConfiguration> configuration = nullptr);
  static void queueOperationWithBlock(os::dispatch::Block block);
  static void dispatchAsyncOnSerialQueue(os::dispatch::Block block);
  static bool isCurrentQueueSerialQueue();
  static void unsuspendOperationQueue();
  static double loadTimestamp();
  static void resetAnalyticsData();
  static std::optional<std::string> appInstanceID();
  static void setAnalyticsEnabled(bool enabled);
  static void setAnalyticsEnabled(bool enabled, bool persistSetting);
  // The facade's enabled flag (serial queue state; readable anywhere).
  static bool isEnabled();
  static void observeNotificationsForAnalyticsConfiguration(
      const std::shared_ptr<RIRUzuvededuConfiguration>& configuration);
  static void handleSetEnabled(const os::Notification& notification);
  static void setScreenName(const std::optional<std::string>& screenName,
                            const std::optional<std::string>& screenClass);
  static void maybeEnableTagManager();
  static void createAppDelegateProxy();
  // Whether the safelist option passes the check (an array of internal event
  // names); the names when it does.
  static std::optional<std::vector<std::string>> safelistFromOption(const os::Value& option);

  // ---- Events ----
  static void logEventWithName(const std::string& name, const APMObjectMap& parameters);
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const APMObjectMap& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const APMObjectMap& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                 const std::string& name, const APMObjectMap& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                 const std::string& name, const APMObjectMap& parameters,
                                 double timestamp, bool ignoreEnabled, bool ignoreInterceptor);
  static void logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                              const std::string& name, APMObjectMap parameters,
                                              double timestamp, bool ignoreEnabled,
                                              bool ignoreInterceptor,
                                              APMObjectMap addedScreenParameters);
  static std::vector<std::shared_ptr<APMEvent>> eventsToLogWithEventID(
      int64_t eventID, const std::string& origin, bool isPublic, const std::string& name,
      double timestamp, const APMObjectMap& parameters);
  static void logEventsOnWorkerQueue(const std::vector<std::shared_ptr<APMEvent>>& events,
                                     bool notifyEventListeners);

  // ---- User properties ----
  static void setUserPropertyString(const APMObject& value, const std::string& name);
  static void setUserID(const APMObject& userID);
  static void removeUserAttributeForName(const std::string& name);
  static void setUserAttributeNumber(const APMObject& number, const std::string& name);
  static void setInternalUserProperty(const APMObject& value, const std::string& name);
  static void removeInternalUserAttributeForName(const std::string& name);
  static void userPropertiesIncludingInternal(bool includingInternal, os::dispatch::QueuePtr queue,
                                              std::function<void(os::Dictionary)> callback);

  // ---- Links ----
  // A link the app was opened with while running: handed (with the time of
  // the call) through the serial queue to the engine, then to the open-URL
  // listener.
  static void handleOpenURL(const std::string& url);
  // A continued web-browsing user activity: its link, as handleOpenURL(),
  // without the listener.
  static void handleUserActivity(const GULUserActivity& activity);
  static void setOpenURLListener(std::function<void(const std::string&)> listener);

  // ---- Interceptor and listeners ----
  static void setLogEventInterceptor(APMLogEventInterceptor interceptor);
  static APMLogEventListenerTokenPtr addLogEventListener(APMLogEventListener listener);
  static void removeLogEventListener(const APMLogEventListenerTokenPtr& token);
  static void notifyEventListeners(std::shared_ptr<APMEvent> event);
  static void notifyEventListenersOnSerialQueue(const std::shared_ptr<APMEvent>& event);

  // ---- What the engine may ask of the facade ----
  // The facade's operations, handed to the engine when the facade creates
  // it (the same instance every time; never null).
  static std::shared_ptr<APMFacadeOperations> facadeOperations();

  // ---- The shared instance (the analytics connector uses it) ----
  static std::shared_ptr<APMAnalytics> sharedInstance();
  void setInternalUserProperty(const APMObject& value, const std::string& name,
                               const std::string& origin);
  void maxUserPropertiesForOrigin(const std::string& origin, os::dispatch::QueuePtr queue,
                                  std::function<void(int64_t)> callback);
  // The instance form of logInternalEventWithOrigin(): converts an "_aeid"
  // text of the "am" origin to an integer first.
  void logInternalEvent(const std::string& origin, const std::string& name,
                        const APMObjectMap& parameters);
  // The "_aeid" conversion on its own: the parameters to log.
  static APMObjectMap parametersWithConvertedAdEventID(const std::string& origin,
                                                       const APMObjectMap& parameters);
};
