// CLSBetaController: in a build handed to testers, asks the report service
// whether a newer build is available and offers to install it.
//
// What a caller may rely on:
//  - isBetaSupported(): not inside an app extension, and only for a build
//    signed for distribution without an App Store receipt (install source 3).
//  - start() is false, and nothing is observed, without a beta token (the
//    'CRSH' table of the app's font "Dozedudezar"). Otherwise the kit
//    settings arriving ("FABSettingsAvailableNotification") and the app
//    entering the foreground each start a check.
//  - At most one check request is in flight; a check while one is in flight,
//    or while checks are suspended, does nothing. A failed request (after
//    the network client's retries) stops checking for the rest of the
//    process. A successful answer suspends checks for the settings' beta
//    suspend duration (on the dispatch clock), whatever it holds.
//  - An answer with an update shows an alert (title, message with the
//    version, "Cancel" and "Install" by default); a tap on any button other
//    than cancel opens the update's address through the application.
//  - The delegate is held weakly and asked at every use.
//  - Checks and responses run on the controller's serial queue; suspension
//    and the alert run on the main queue.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crash/CLSAlert.h"
#include "crash/CLSBetaControllerDelegate.h"
#include "crash/CLSBetaUpdate.h"
#include "crash/CLSSettings.h"
#include "kit/FABNetworkClient.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/NotificationCenter.h"
#include "os/net/URLSession.h"

class CLSBetaController : public CLSAlertDelegate,
                          public std::enable_shared_from_this<CLSBetaController> {
 public:
  using UpdateCompletion =
      std::function<void(std::shared_ptr<CLSBetaUpdate> update, os::ErrorPtr error)>;

  static std::shared_ptr<CLSBetaController> make(std::weak_ptr<CLSBetaControllerDelegate> delegate);
  ~CLSBetaController() override;

  static bool isBetaSupported();
  static std::vector<os::Data> pinnnedCertificates();

  bool start();
  // Read on first use, then kept; nullopt when the app carries no token.
  std::optional<std::string> betaToken();

  CLSSettings settings() const;
  os::Value betaUpdateSuspendDurationSecs() const;
  std::string betaEndpoint() const;
  std::string appBundleIdentifier() const;
  std::optional<std::string> appBuildVersion() const;
  std::optional<std::string> appDisplayVersion() const;
  std::string appInstanceIdentifier() const;
  int64_t appInstallationSource() const;
  std::optional<std::string> APIKey() const;
  std::string betaUpdateURL() const;

  void checkForUpdate();
  void applicationWillEnterForeground();
  void maybeGetUpdate(UpdateCompletion completion);
  void loadUpdateWithCompletionBlock(UpdateCompletion completion);
  void handledCompletedBetaRequestWithData(const std::string& data, const os::ErrorPtr& error,
                                           UpdateCompletion completion);
  static std::shared_ptr<CLSBetaUpdate> updateWithData(const std::string& data,
                                                       os::ErrorPtr* error);
  void temporarilySuspendChecks();
  void allowChecks();
  bool shouldGetUpdates() const;
  void didGetUpdate(const std::shared_ptr<CLSBetaUpdate>& update);
  void showBetaAlertForUpdate(const std::shared_ptr<CLSBetaUpdate>& update);

  // CLSAlertDelegate
  void alertViewClickedButtonAtIndex(CLSAlert& alert, int64_t buttonIndex) override;

  std::shared_ptr<CLSBetaUpdate> activeUpdate() const;
  bool checksSuspended() const { return checksSuspended_; }
  bool retrying() const;
  const std::shared_ptr<FABNetworkClient>& networkClient() const { return networkClient_; }
  const os::dispatch::QueuePtr& queue() const { return queue_; }

 private:
  explicit CLSBetaController(std::weak_ptr<CLSBetaControllerDelegate> delegate);

  std::weak_ptr<CLSBetaControllerDelegate> delegate_;
  std::shared_ptr<FABNetworkClient> networkClient_;
  os::dispatch::QueuePtr queue_;
  mutable std::mutex mu_;
  std::shared_ptr<CLSBetaUpdate> activeUpdate_;
  os::dispatch::TimerPtr checkSuspensionTimer_;  // main thread only
  std::atomic<bool> checksSuspended_{false};
  bool retrying_ = false;  // on queue_
  bool tokenRead_ = false;
  std::optional<std::string> betaToken_;
  std::vector<os::ObserverToken> observers_;
};
