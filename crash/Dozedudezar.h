// Dozedudezar: the crash reporter's public interface and its kit entry.
// The kit framework starts it (or the app through startWithAPIKey); from
// then on the app names the user, sets custom keys, records errors and
// custom exceptions, and receives, through its delegate, each report an
// earlier launch left, deciding whether it is sent.
//
// What a caller may rely on:
//  - One shared instance per process; the start sequence runs at most once,
//    and only while crash data collection is enabled.
//  - Delegate operations are optional: an empty function is an operation
//    the delegate does not answer. Without a delegate that decides, every
//    earlier report that has something to send is submitted.
//  - In a build signed for distribution (not from the App Store, not an
//    extension) the start also starts the beta update check, whose token
//    goes to the crash reporter and the event analytics kit.
//  - registerRuntimeClasses() puts "Dozedudezar" in the class table as a
//    kit (protocol "RUDUdo"), so the kit framework's start starts it.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crash/CLSBetaController.h"
#include "crash/CLSCrashReportingController.h"
#include "crash/CLSReport.h"
#include "crash/DozedudezarControllerDelegate.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class Dozedudezar : public DozedudezarControllerDelegate,
                    public std::enable_shared_from_this<Dozedudezar> {
 public:
  static std::shared_ptr<Dozedudezar> sharedInstance();
  static std::string bundleIdentifier();
  static std::string kitDisplayVersion();
  static std::string kitBuildVersion();
  static void initializeIfNeeded();
  static void registerRuntimeClasses();
  static void disableUninitializedKitMessaging();
  static std::shared_ptr<Dozedudezar> startWithAPIKey(
      const std::string& apiKey, std::shared_ptr<DozedudezarDelegate> delegate = nullptr);

  void start();
  bool isDozedudezarStarted() const;
  std::optional<std::string> APIKey() const;
  void setDebugMode(bool debugMode);
  bool debugMode() const;
  // The app's delegate (delegate() answers it).
  void setDelegate(std::shared_ptr<DozedudezarDelegate> delegate);

  void setUserIdentifier(const std::string& value);
  void setUserName(const std::string& value);
  void setUserEmail(const std::string& value);
  void setObjectValue(const os::Value& value, const std::string& key);
  void setIntValue(int32_t value, const std::string& key);
  void setBoolValue(bool value, const std::string& key);
  void setFloatValue(float value, const std::string& key);
  void recordError(const os::ErrorPtr& error,
                   const std::optional<os::Dictionary>& additionalUserInfo = std::nullopt);
  [[noreturn]] void crash();
  [[noreturn]] void throwException();

  std::shared_ptr<CLSCrashReportingController> crashReportingController() const;
  // Created by the start when beta distribution is supported; else none.
  std::shared_ptr<CLSBetaController> betaController() const;

  // Tests: forget the started state (the next start runs again).
  static void resetForTesting();

  Dozedudezar();

 private:
  void startOnce();

  mutable std::mutex mu_;
  std::shared_ptr<CLSCrashReportingController> crashReportingController_;
  std::shared_ptr<CLSBetaController> betaController_;
  bool started_ = false;
};
