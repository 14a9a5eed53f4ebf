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
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class Dozedudezar;

struct DozedudezarDelegate {
  // Submit (true) or delete (false) through the handler.
  std::function<void(const std::shared_ptr<CLSReport>& report,
                     std::function<void(bool submit)> completionHandler)>
      didDetectReportForLastExecutionWithCompletion;
  // Information only, on the main queue, with a prefetched report.
  std::function<void(const std::shared_ptr<CLSReport>& report)> didDetectReportForLastExecution;
  std::function<void(const std::shared_ptr<CLSReport>& report)>
      didDetectCrashDuringPreviousExecutionWithReport;
  std::function<void(Dozedudezar& dozedudezar)> didDetectCrashDuringPreviousExecution;
  // At crash time, on the crashing thread.
  std::function<void()> didDetectCrash;
  std::function<bool()> canUseBackgroundSessions;
  std::function<bool(int signal)> ensureDeliveryOfUnixSignal;
};

class Dozedudezar : public CLSCrashReportingControllerDelegate,
                    public CLSBetaControllerDelegate,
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
  void setDelegate(std::shared_ptr<DozedudezarDelegate> delegate);
  std::shared_ptr<DozedudezarDelegate> delegate() const;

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

  // CLSCrashReportingControllerDelegate
  std::optional<std::string> APIKeyForCrashReportingController() override;
  std::string installIDForCrashReportingController() override;
  bool isFirstInstallForCrashReportingController() override;
  CLSSettings settingsForCrashReportingController() override;
  bool reportingControllerCanUseBackgroundSessions() override;
  bool reportingControllerMustInformDelegateOfReports() override;
  void reportingControllerDidDetectReportForLastExecution(
      const std::shared_ptr<CLSInternalReport>& report,
      std::function<void(bool submit)> completionHandler) override;
  void reportingControllerInternalDidDetectReportForLastExecution(
      const std::shared_ptr<CLSInternalReport>& report) override;
  bool reportingControllerEnsureDeliveryOfUnixSignal(int signal) override;
  bool shouldInstallCrashCallback() override;
  void detectedCrash() override;

  // CLSBetaControllerDelegate
  std::optional<std::string> APIKeyForBetaController() override;
  CLSSettings settingsForBetaController() override;

  // Tests: forget the started state (the next start runs again).
  static void resetForTesting();

  Dozedudezar() = default;

 private:
  void startOnce();

  mutable std::mutex mu_;
  std::shared_ptr<DozedudezarDelegate> delegate_;
  std::shared_ptr<CLSCrashReportingController> crashReportingController_;
  std::shared_ptr<CLSBetaController> betaController_;
  bool started_ = false;
  bool shouldInstallCrashCallback_ = false;
};
