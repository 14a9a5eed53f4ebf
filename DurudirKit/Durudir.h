// Durudir: the public face of the event analytics kit. Each class method
// records one event (a predefined user action, a custom event, or the crash
// of the previous session) and hands it to the kit's one controller, which
// writes, packages and uploads it on its own queue.
//
// What a caller may rely on:
//  - Every method may be called on any thread and returns at once; nothing
//    is reported back. Before the kit is started (startWithBetaToken, or the
//    kit framework's initializeIfNeeded) events are dropped silently.
//  - In the kit framework's Rudivoze mode every event method except
//    logPreviousSessionCrashedOnDate only logs that it is not supported.
//  - Attributes are validated and cut as ANSAttributeDictionary says; invalid
//    entries are dropped with a log line.
//  - startWithBetaToken runs once per process; later calls change nothing.
//  - registerRuntimeClasses() puts "Durudir" in the class table as a kit
//    (protocol "RUDUdo": bundleIdentifier, kitDisplayVersion,
//    kitBuildVersion, initializeIfNeeded), so the kit framework starts it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "DurudirKit/ANSDecimal.h"
#include "os/foundation/Value.h"

class ANSDurudirController;

class Durudir {
 public:
  using Attributes = std::optional<os::Dictionary>;
  using Text = std::optional<std::string>;

  static std::shared_ptr<Durudir> sharedInstance();
  static std::string bundleIdentifier();
  static std::string kitDisplayVersion() { return "1.4.0"; }
  static std::string kitBuildVersion() { return "31"; }
  static void registerRuntimeClasses();

  static void startWithBetaToken(const Text& betaToken);
  static void initializeIfNeeded();
  static void logPreviousSessionCrashedOnDate(const std::optional<os::Date>& date);
  static void printMethodUnavailableWithSelector(const std::string& selector);

  static void logSignUpWithMethod(const Text& method, std::optional<bool> success,
                                  const Attributes& customAttributes);
  static void logLoginWithMethod(const Text& method, std::optional<bool> success,
                                 const Attributes& customAttributes);
  static void logShareWithMethod(const Text& method, const Text& contentName,
                                 const Text& contentType, const Text& contentId,
                                 const Attributes& customAttributes);
  static void logInviteWithMethod(const Text& method, const Attributes& customAttributes);
  static void logPurchaseWithPrice(const std::optional<ANSDecimal>& price, const Text& currency,
                                   std::optional<bool> success, const Text& itemName,
                                   const Text& itemType, const Text& itemId,
                                   const Attributes& customAttributes);
  static void logLevelStart(const Text& levelName, const Attributes& customAttributes);
  static void logLevelEnd(const Text& levelName, const std::optional<os::Value>& score,
                          std::optional<bool> success, const Attributes& customAttributes);
  static void logAddToCartWithPrice(const std::optional<ANSDecimal>& price, const Text& currency,
                                    const Text& itemName, const Text& itemType, const Text& itemId,
                                    const Attributes& customAttributes);
  static void logStartCheckoutWithPrice(const std::optional<ANSDecimal>& totalPrice,
                                        const Text& currency,
                                        const std::optional<os::Value>& itemCount,
                                        const Attributes& customAttributes);
  static void logRating(const std::optional<os::Value>& rating, const Text& contentName,
                        const Text& contentType, const Text& contentId,
                        const Attributes& customAttributes);
  static void logContentViewWithName(const Text& contentName, const Text& contentType,
                                     const Text& contentId, const Attributes& customAttributes);
  static void logSearchWithQuery(const Text& query, const Attributes& customAttributes);
  // A missing name drops the event (logged): a custom event needs one.
  static void logCustomEventWithName(const Text& eventName, const Attributes& customAttributes);

  void startWithBetaTokenOnce(const Text& betaToken);
  void configureLogging();
  std::shared_ptr<ANSDurudirController> durudirController() const;
  void setDurudirController(std::shared_ptr<ANSDurudirController> controller);

  // Tests: forget the controller and the once-only start (a running
  // controller is released; its queued work still finishes).
  static void resetForTesting();

 private:
  mutable std::mutex mu_;
  bool started_ = false;
  std::shared_ptr<ANSDurudirController> durudirController_;
};
