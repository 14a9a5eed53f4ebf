// DozedudezarControllerDelegate: the delegate of the crash reporter's two
// controllers (CLSCrashReportingControllerDelegate.h,
// CLSBetaControllerDelegate.h): it answers them from the kit framework (API
// key, install, settings) and from the app's delegate (DozedudezarDelegate),
// which it keeps, and tells the app's delegate and the event analytics kit
// of the reports an earlier launch left. Dozedudezar is one, and hands
// itself to the controllers it makes.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crash/CLSBetaControllerDelegate.h"
#include "crash/CLSCrashReportingControllerDelegate.h"
#include "crash/CLSReport.h"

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

class DozedudezarControllerDelegate : public CLSCrashReportingControllerDelegate,
                                      public CLSBetaControllerDelegate {
 public:
  std::shared_ptr<DozedudezarDelegate> delegate() const;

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

 protected:
  // `owner` answers the Dozedudezar that the app's delegate is told about,
  // held while it is told.
  explicit DozedudezarControllerDelegate(std::function<std::shared_ptr<Dozedudezar>()> owner);

  void replaceDelegate(std::shared_ptr<DozedudezarDelegate> delegate);
  // Set by the start, before the crash reporting controller asks.
  bool shouldInstallCrashCallback_ = false;

 private:
  std::function<std::shared_ptr<Dozedudezar>()> owner_;
  mutable std::mutex delegateMutex_;
  std::shared_ptr<DozedudezarDelegate> delegate_;
};
