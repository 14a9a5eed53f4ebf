// FConnection: one protocol connection over one websocket session. It wraps
// requests in the envelope {"t":"d","d":...}, splits what arrives into data
// and control messages, runs the server's handshake, host redirect and
// shutdown, and reports readiness and the end to its delegate. A new
// FConnection is made for every attempt; a closed one is never reopened.
//
// What a caller may rely on:
//  - All calls and delegate calls happen on the worker queue given at
//    creation.
//  - onReady() comes once, on the first handshake; onDisconnect() comes at
//    most once, synchronously inside the call that closed the connection.
//  - sendRequest() outside the connected state raises "InvalidConnectionState".
//  - A payload that is not a JSON object, or an envelope of unknown shape,
//    is logged and dropped; the connection stays.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Value.h"

class FRepoInfo;
class FConnection;

// Disconnect reasons.
enum FDisconnectReason { DISCONNECT_REASON_SERVER_RESET = 0, DISCONNECT_REASON_OTHER = 1 };

class FConnectionDelegate {
 public:
  virtual ~FConnectionDelegate() = default;
  virtual void onReady(FConnection& connection, double timestamp, const std::string& sessionID) = 0;
  // The message is the delegate's to take apart (a large one is held once).
  virtual void onDataMessage(FConnection& connection, os::Value&& message) = 0;
  virtual void onDisconnect(FConnection& connection, FDisconnectReason reason) = 0;
  virtual void onKill(FConnection& connection, const std::string& reason) = 0;
  // Every request sent has reached the socket (asked for by
  // notifyWhenDrained).
  virtual void onDrained(FConnection& connection) { (void)connection; }
};

class FConnection : public FWebSocketDelegate, public std::enable_shared_from_this<FConnection> {
 public:
  enum State {
    REALTIME_STATE_CONNECTING = 0,
    REALTIME_STATE_CONNECTED = 1,
    REALTIME_STATE_DISCONNECTED = 2
  };

  // `resolver` looks the server's name up (null = the process's).
  static std::shared_ptr<FConnection> create(
      std::shared_ptr<FRepoInfo> repoInfo, os::dispatch::QueuePtr queue,
      const std::optional<std::string>& lastSessionID,
      std::shared_ptr<os::net::HostResolver> resolver = nullptr);

  void setDelegate(std::weak_ptr<FConnectionDelegate> delegate) { delegate_ = std::move(delegate); }
  void open();
  void close();
  // False, sending nothing, when the request cannot be written as JSON.
  bool sendRequest(const os::Value& request, bool sensitive);
  // Whether a sender with a backlog should send another request now: little
  // enough waits to be sent (see FWebSocketConnection::hasRoom). When not,
  // notifyWhenDrained() asks for onDrained().
  bool hasRoomForRequests() const { return !conn_ || conn_->hasRoom(); }
  void notifyWhenDrained();
  State state() const { return state_; }

  // FWebSocketDelegate
  void onMessage(FWebSocketConnection& connection, std::optional<os::Value>&& message) override;
  void onDisconnect(FWebSocketConnection& connection, bool wasEverConnected) override;
  void onDrained(FWebSocketConnection& connection) override;

 private:
  FConnection(std::shared_ptr<FRepoInfo> repoInfo);
  void closeWithReason(FDisconnectReason reason);
  void onHandshake(const os::Value& handshake);
  void onReset(const std::string& host);
  void onShutdown(const std::string& reason);

  State state_ = REALTIME_STATE_CONNECTING;
  std::weak_ptr<FConnectionDelegate> delegate_;
  std::shared_ptr<FWebSocketConnection> conn_;
  std::shared_ptr<FRepoInfo> repoInfo_;
};
