// FPersistentConnection: the realtime protocol client of one repository. It
// owns at most one live FConnection, decides when to connect and reconnect
// (with back-off), fetches a token before each attempt, authenticates, and
// after every handshake replays what the repository still needs: listens,
// unacknowledged writes and queued on-disconnect operations.
//
// What a caller may rely on:
//  - Every call is made on, and every delegate call comes on, the worker
//    queue given at creation. Timers run on that queue on the dispatch clock.
//  - Nothing connects before open(). Interrupt reasons stop connecting while
//    any is set ("server_kill" stays until resumed for it).
//  - Writes are sent only once authenticated (or with no token); each write
//    completes exactly once: with the server's status, "write_canceled" on a
//    purge, or "disconnect" for a sent conditional write when the connection
//    drops. Plain writes survive reconnects and are sent again in order.
//  - Stored writes and queued on-disconnect operations go out in order, paced
//    by the outgoing buffer: the next one is sent only while little waits to
//    be sent (FConnection::hasRoomForRequests), the rest when it drains. A
//    backlog of any size is thus delivered over one healthy connection,
//    holding little more than the writes themselves.
//  - On-disconnect operations are never dropped: those not yet answered when
//    the connection drops are sent again on the next connection.
//  - A write completion is held back while listen replies are outstanding,
//    and reported in reply order right after the last of them, or when the
//    connection drops.
//  - A server "error" message, or a reply that is not an object with a
//    status, is logged: a reply fails only its own request (status
//    "server_error"); an error that belongs to no request is logged at
//    error level and the connection stays. Nothing the server sends ends
//    the process or the connection, except the protocol's own controls.
//  - A push whose contents the client cannot hold (no path or data, a path
//    or tag of the wrong kind, a merge that is no object, a range merge
//    with a range, bound or update node the client refuses) is logged as
//    malformed (warning I-RDB034030) and dropped whole before the delegate
//    sees it; a push the delegate still fails to apply is dropped with a
//    warning (I-RDB034049).
//  - The auth token is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/core/FIRRetryHelper.h"
#include "Rudivoze/Database/core/FListenQuery.h"
#include "Rudivoze/Database/core/FOutstandingPut.h"
#include "Rudivoze/Database/core/FOutstandingQuery.h"
#include "Rudivoze/Database/core/FRangeMerge.h"
#include "Rudivoze/Database/realtime/FConnection.h"
#include "Rudivoze/Database/utilities/FAtomicNumber.h"
#include "Rudivoze/Database/utilities/FTupleCallbackStatus.h"
#include "Rudivoze/Database/utilities/FTupleOnDisconnect.h"
#include "os/foundation/NotificationCenter.h"

class FRepoInfo;
class FIRDatabaseConfig;
class FPersistentConnection;

class FPersistentConnectionDelegate {
 public:
  virtual ~FPersistentConnectionDelegate() = default;
  virtual void onDataUpdate(FPersistentConnection& connection, const std::string& pathString,
                            os::Value&& data, bool isMerge, std::optional<int64_t> tagId) = 0;
  virtual void onRangeMerge(FPersistentConnection& connection,
                            const std::vector<FRangeMerge>& ranges, const std::string& pathString,
                            std::optional<int64_t> tagId) = 0;
  virtual void onConnect(FPersistentConnection& connection) = 0;
  virtual void onDisconnect(FPersistentConnection& connection) = 0;
  virtual void onServerInfoUpdate(FPersistentConnection& connection,
                                  const os::Dictionary& updates) = 0;
};

class FPersistentConnection : public FConnectionDelegate,
                              public std::enable_shared_from_this<FPersistentConnection> {
 public:
  enum ConnectionState {
    ConnectionStateDisconnected = 0,
    ConnectionStateGettingToken = 1,
    ConnectionStateConnecting = 2,
    ConnectionStateAuthenticating = 3,
    ConnectionStateConnected = 4,
  };
  static constexpr const char* kInterruptReasonWaitingForOpen = "waiting_for_open";
  static constexpr const char* kInterruptReasonServerKill = "server_kill";
  static constexpr const char* kInterruptReasonRepoInterrupt = "repo_interrupt";
  static constexpr double kSuccessfulConnectionEstablishedDelay = 30.0;
  static constexpr const char* kForegroundNotification =
      "UIApplicationWillEnterForegroundNotification";

  using ListenCallback = std::function<void(const std::string& status)>;

  static std::shared_ptr<FPersistentConnection> create(std::shared_ptr<FRepoInfo> repoInfo,
                                                       os::dispatch::QueuePtr dispatchQueue,
                                                       std::shared_ptr<FIRDatabaseConfig> config);
  ~FPersistentConnection() override;

  void setDelegate(std::weak_ptr<FPersistentConnectionDelegate> delegate) {
    delegate_ = std::move(delegate);
  }

  // --- connection ------------------------------------------------------------------
  void open();
  void interruptForReason(const std::string& reason);
  void resumeForReason(const std::string& reason);
  bool isInterruptedForReason(const std::string& reason) const;
  bool shouldReconnect() const { return interruptReasons_.empty(); }
  void refreshAuthToken(const std::optional<std::string>& token);
  bool connected() const;
  bool canSendWrites() const;
  ConnectionState connectionState() const { return ConnectionState(connectionState_); }
  // The two platform triggers: the network became reachable; the app
  // returned to the foreground. Both try to connect at once.
  void networkReachabilityChanged(bool reachable);
  void enteringForeground();

  // --- requests ----------------------------------------------------------------------
  void listen(const FListenQuery& query, std::optional<int64_t> tagId,
              std::shared_ptr<FSyncTreeHash> hash, ListenCallback onComplete);
  void unlisten(const FListenQuery& query, std::optional<int64_t> tagId);
  void putData(const os::Value& data, const std::string& pathString,
               const std::optional<std::string>& hash, FStatusCallback onComplete);
  void mergeData(const os::Value& data, const std::string& pathString, FStatusCallback onComplete);
  void onDisconnectPutData(const os::Value& data, const FPathPtr& path, FStatusCallback onComplete);
  void onDisconnectMergeData(const os::Value& data, const FPathPtr& path,
                             FStatusCallback onComplete);
  void onDisconnectCancelPath(const FPathPtr& path, FStatusCallback onComplete);
  void purgeOutstandingWrites();
  std::vector<FListenQuery> dumpListens() const;

  const FIRRetryHelper& retryHelper() const { return *retryHelper_; }
  uint64_t firstConnectionStatsSent() const { return statsSent_; }

  // --- FConnectionDelegate ----------------------------------------------------------------
  void onReady(FConnection& connection, double timestamp, const std::string& sessionID) override;
  void onDataMessage(FConnection& connection, os::Value&& message) override;
  void onDisconnect(FConnection& connection, FDisconnectReason reason) override;
  void onKill(FConnection& connection, const std::string& reason) override;
  void onDrained(FConnection& connection) override;

 private:
  using ReplyCallback = std::function<void(const os::Value& body)>;

  FPersistentConnection(std::shared_ptr<FRepoInfo> repoInfo, os::dispatch::QueuePtr dispatchQueue,
                        std::shared_ptr<FIRDatabaseConfig> config);
  void setUpTriggers();

  void tryScheduleReconnect();
  void openNetworkConnectionWithToken(const std::optional<std::string>& token);
  void restoreAuth();
  void sendAuthAndRestoreStateAfterComplete(bool restoreStateAfterComplete);
  void onAuthRevokedWithStatus(const std::string& status, const std::string& reason);
  void sendConnectStats();

  uint64_t sendAction(const std::string& action, const os::Value& body, bool sensitive,
                      ReplyCallback callback);
  void sendListen(const std::shared_ptr<FOutstandingQuery>& listen);
  void sendUnlisten(const FListenQuery& query, std::optional<int64_t> tagId);
  void sendPut(uint64_t index);
  void putInternal(const os::Value& data, const std::string& action, const std::string& pathString,
                   const std::optional<std::string>& hash, FStatusCallback onComplete);
  void queueOrSendOnDisconnect(FTupleOnDisconnect op);
  void sendOnDisconnectAction(FTupleOnDisconnect op);
  void restoreState();
  // Sends the stored writes this connection has not sent yet, then the queued
  // on-disconnect operations, while the outgoing buffer has room.
  void sendQueuedWrites();
  std::shared_ptr<FOutstandingQuery> removeListen(const FListenQuery& query);
  std::vector<std::shared_ptr<FOutstandingQuery>> removeAllListensAtPath(const FPathPtr& path);
  void ackPuts();
  void cancelSentTransactions();
  void sendStats(const os::Dictionary& stats);
  void warnOnListenWarnings(const FListenQuery& query, const os::Value& payload);
  void onDataPushWithAction(const std::string& action, os::Value&& body);
  void handleServerError(const std::string& text);

  int connectionState_ = ConnectionStateDisconnected;
  bool firstConnection_ = true;
  double lastConnectionEstablishedTime_ = 0;
  bool forceAuthTokenRefresh_ = false;
  std::weak_ptr<FPersistentConnectionDelegate> delegate_;
  std::shared_ptr<FConnection> realtime_;
  std::map<FListenQuery, std::shared_ptr<FOutstandingQuery>> listens_;
  std::map<uint64_t, std::shared_ptr<FOutstandingPut>> outstandingPuts_;
  // Stored writes below this index were sent on the current connection.
  uint64_t nextPutToSend_ = 0;
  // A drain notice was asked for; sendQueuedWrites() goes on when it comes.
  bool waitingForRoom_ = false;
  std::vector<FTupleOnDisconnect> onDisconnectQueue_;
  // On-disconnect operations sent and not yet answered, by request number.
  std::map<uint64_t, FTupleOnDisconnect> onDisconnectInFlight_;
  std::shared_ptr<FRepoInfo> repoInfo_;
  FAtomicNumber putCounter_;
  FAtomicNumber requestNumber_;
  std::map<uint64_t, ReplyCallback> requestCBHash_;
  std::shared_ptr<FIRDatabaseConfig> config_;
  uint64_t unackedListensCount_ = 0;
  std::vector<FTupleCallbackStatus> putsToAck_;
  os::dispatch::QueuePtr dispatchQueue_;
  std::optional<std::string> lastSessionID_;
  std::set<std::string> interruptReasons_;
  std::unique_ptr<FIRRetryHelper> retryHelper_;
  std::optional<std::string> authToken_;
  uint64_t currentFetchTokenAttempt_ = 0;
  uint64_t statsSent_ = 0;
  os::ObserverToken foregroundObserver_;
  uint64_t reachabilityObserver_ = 0;
};
