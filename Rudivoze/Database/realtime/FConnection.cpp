/*
 * Keeps the connecting, connected and disconnected states of one protocol session on top of a
 * websocket, and passes its events to a weakly held delegate. Parsed messages enter at
 * onMessage(), which gives data envelopes to the delegate and control envelopes to the handshake,
 * reset and shutdown handlers. A local close, a server command and a lost socket all end in
 * closeWithReason(), whose state check lets the teardown run once. The socket is dropped during
 * that teardown, so conn_ is tested before each use.
 */
#include "Rudivoze/Database/realtime/FConnection.h"

#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "Rudivoze/Database/utilities/FUtilities.h"
#include "os/foundation/Error.h"

std::shared_ptr<FConnection> FConnection::create(std::shared_ptr<FRepoInfo> repoInfo,
                                                 os::dispatch::QueuePtr queue,
                                                 const std::optional<std::string>& lastSessionID,
                                                 std::shared_ptr<os::net::HostResolver> resolver) {
  auto c = std::shared_ptr<FConnection>(new FConnection(repoInfo));
  c->conn_ =
      FWebSocketConnection::create(repoInfo, std::move(queue), lastSessionID, std::move(resolver));
  // Set here and not in the constructor, because a shared_ptr to the object exists only after
  // construction.
  c->conn_->setDelegate(c);
  return c;
}

FConnection::FConnection(std::shared_ptr<FRepoInfo> repoInfo) : repoInfo_(std::move(repoInfo)) {}

void FConnection::open() {
  FFDebug("I-RDB082001", "Calling open in FConnection");
  if (conn_) conn_->open();
}

void FConnection::close() {
  closeWithReason(DISCONNECT_REASON_OTHER);
}

bool FConnection::sendRequest(const os::Value& request, bool sensitive) {
  if (state_ != REALTIME_STATE_CONNECTED)
    os::raise("InvalidConnectionState", "Tried to send data on an unconnected FConnection");
  os::Value message = os::Dictionary{{"t", "d"}, {"d", request}};
  if (sensitive) {
    FFDebug("I-RDB082004", "Sending data (contents hidden)");
  } else {
    // Messages may be large: described only when debug lines are on.
    if (FFIsLoggingEnabled(1)) FFDebug("I-RDB082005", "Sending: %s", message.description().c_str());
  }
  return !conn_ || conn_->send(message);
}

void FConnection::notifyWhenDrained() {
  if (conn_) conn_->notifyWhenDrained();
}

void FConnection::onDrained(FWebSocketConnection&) {
  // A drain notice that comes after closing is dropped: a delegate answering it with another
  // sendRequest() would raise.
  if (state_ == REALTIME_STATE_DISCONNECTED) return;
  if (auto d = delegate_.lock()) d->onDrained(*this);
}

void FConnection::onMessage(FWebSocketConnection&, std::optional<os::Value>&& message) {
  if (!message || !message->isDictionary()) {
    // Dropped: ending the connection over it would run this client's
    // on-disconnect writes at the server and fail its sent transactions.
    FFWarn("I-RDB082009", "Unrecognized raw server packet received: %s",
           message ? message->description().c_str() : "(unreadable)");
    return;
  }
  const os::Value* type = message->find("t");
  if (!type) {
    FFDebug("I-RDB082009", "Unrecognized raw server packet received: %s",
            message->description().c_str());
    return;
  }
  const std::string t = type->asString();
  if (t == "d") {
    if (FFIsLoggingEnabled(1))
      FFDebug("I-RDB082010", "Got data message: %s", message->description().c_str());
    // The payload is moved out of the envelope, so a large one is not copied. An envelope without
    // "d" still reaches the delegate, with a default value.
    os::Value data;
    if (os::Dictionary* members = message->getDictionary()) {
      auto it = members->find("d");
      if (it != members->end()) data = std::move(it->second);
    }
    // Frees the rest of the envelope before the delegate starts work on the payload. The type was
    // copied into t, so nothing below needs the envelope.
    message.reset();
    if (auto d = delegate_.lock()) d->onDataMessage(*this, std::move(data));
  } else if (t == "c") {
    FFDebug("I-RDB082011", "Got control message: %s", message->description().c_str());
    const os::Value& control = (*message)["d"];
    const std::string ct = control["t"].asString();
    if (ct == "s") {
      onShutdown(control["d"].asString());
    } else if (ct == "r") {
      onReset(control["d"].asString());
    } else if (ct == "h") {
      onHandshake(control["d"]);
    } else {
      FFDebug("I-RDB082012", "Unknown control message returned from server: %s",
              control.description().c_str());
    }
  } else {
    FFDebug("I-RDB082008", "Unrecognized server packet type: %s", t.c_str());
  }
}

void FConnection::onHandshake(const os::Value& handshake) {
  const double timestamp = handshake["ts"].asDouble();
  const std::string host = handshake["h"].asString();
  const std::string sessionID = handshake["s"].asString();
  if (!host.empty()) repoInfo_->setInternalHost(host);
  // A later handshake still updates the host above, but cannot start the socket or report
  // readiness a second time.
  if (state_ == REALTIME_STATE_CONNECTING) {
    if (conn_) conn_->start();
    FFDebug("I-RDB082014", "Realtime connection established");
    // Set before onReady(), so that the delegate can call sendRequest() from inside it without
    // raising.
    state_ = REALTIME_STATE_CONNECTED;
    if (auto d = delegate_.lock()) d->onReady(*this, timestamp, sessionID);
  }
}

void FConnection::onReset(const std::string& host) {
  FFDebug("I-RDB082015", "Got a reset; killing connection to: %s; Updating internalHost to: %s",
          repoInfo_->internalHost().c_str(), host.c_str());
  // Stored before closing, because the delegate's onDisconnect() runs inside closeWithReason() and
  // may look up the host for its next attempt.
  repoInfo_->setInternalHost(host);
  closeWithReason(DISCONNECT_REASON_SERVER_RESET);
}

void FConnection::onShutdown(const std::string& reason) {
  FFDebug("I-RDB082013", "Connection shutdown command received. Shutting down...");
  // The delegate learns of the kill before the disconnect. If it closes the connection from
  // onKill(), the call below returns at its state check.
  if (auto d = delegate_.lock()) d->onKill(*this, reason);
  closeWithReason(DISCONNECT_REASON_OTHER);
}

void FConnection::closeWithReason(FDisconnectReason reason) {
  if (state_ == REALTIME_STATE_DISCONNECTED) return;
  FFDebug("I-RDB082002", "Closing realtime connection.");
  // Changed before the socket and the delegate are called: a nested close from either one then
  // returns at the check above, and the end is reported once.
  state_ = REALTIME_STATE_DISCONNECTED;
  // Keeps this object alive to the end of the function, even if the delegate lets go of the last
  // other reference.
  auto self = shared_from_this();
  if (conn_) {
    FFDebug("I-RDB082003", "Calling close again.");
    conn_->close();
    conn_.reset();
  }
  if (auto d = delegate_.lock()) d->onDisconnect(*this, reason);
}

void FConnection::onDisconnect(FWebSocketConnection&, bool wasEverConnected) {
  auto self = shared_from_this();
  // The socket has already ended; with conn_ empty, closeWithReason() skips its close() and only
  // reports.
  conn_.reset();
  if (!wasEverConnected && state_ == REALTIME_STATE_CONNECTING) {
    FFDebug("I-RDB082006", "Realtime connection failed.");
    // Reached only when the socket never opened. One that opened but was lost before the handshake
    // matches neither branch and keeps the cached host.
    repoInfo_->clearInternalHostCache();
  } else if (state_ == REALTIME_STATE_CONNECTED) {
    FFDebug("I-RDB082007", "Realtime connection lost.");
  }
  closeWithReason(DISCONNECT_REASON_OTHER);
}
