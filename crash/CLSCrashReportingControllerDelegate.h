// CLSCrashReportingControllerDelegate: what the crash reporting controller
// (CLSCrashReportingController.h) asks of the one that starts it, and tells
// it. The controller holds it weakly and asks it at every use.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "crash/CLSSettings.h"

class CLSInternalReport;

class CLSCrashReportingControllerDelegate {
 public:
  virtual ~CLSCrashReportingControllerDelegate() = default;
  virtual std::optional<std::string> APIKeyForCrashReportingController() = 0;
  virtual std::string installIDForCrashReportingController() = 0;
  virtual bool isFirstInstallForCrashReportingController() = 0;
  virtual CLSSettings settingsForCrashReportingController() = 0;
  virtual bool reportingControllerCanUseBackgroundSessions() = 0;
  virtual bool reportingControllerMustInformDelegateOfReports() = 0;
  virtual void reportingControllerDidDetectReportForLastExecution(
      const std::shared_ptr<CLSInternalReport>& report,
      std::function<void(bool submit)> completionHandler) = 0;
  virtual void reportingControllerInternalDidDetectReportForLastExecution(
      const std::shared_ptr<CLSInternalReport>& report) = 0;
  virtual bool reportingControllerEnsureDeliveryOfUnixSignal(int signal) = 0;
  virtual bool shouldInstallCrashCallback() = 0;
  virtual void detectedCrash() = 0;
};
