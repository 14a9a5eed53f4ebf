// FWebSocketConnection: the websocket session under one protocol connection.
// It builds the connection URL and user agent, opens the websocket client,
// sends JSON objects (cut into pieces of at most 16384 UTF-16 units, never
// inside a character, announced by their count), reassembles incoming
// multi-part payloads, keeps the connection alive and reports its end once.
//
// What a caller may rely on:
//  - Every call is made on, and every delegate call comes on, the queue given
//    at creation (the database worker queue). The keep-alive and the connect
//    timeout run on that same queue, on the dispatch clock.
//  - Keep-alive: after 45 s without traffic the session sends "0" and a
//    websocket ping. When nothing at all has arrived by the next keep-alive,
//    the peer is taken as gone: the websocket is closed and the session ends
//    as if the network had dropped it.
//  - A websocket that has not opened 30 s after open() is closed.
//  - onDisconnect() comes once, only when the session ended by itself (not
//    after close()); an unparsable payload reaches onMessage() as nullopt.
//  - Reassembled payloads are capped like single messages (the transport's
//    maxMessageSize); passing it ends the session.
//  - Sending never fails the session for going faster than the socket: the
//    pieces of a message go to the websocket while less than half of the
//    transport's maxUnwrittenBytes waits there, and the rest waits here, in
//    order, until it drains. The transport's limit is left for a peer that
//    stops reading. hasRoom() and notifyWhenDrained() let a sender pace
//    itself, so that what waits here stays small.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rudivoze/Database/realtime/FSRWebSocket.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Value.h"

class FRepoInfo;
class FWebSocketConnection;

class FWebSocketDelegate {
 public:
  virtual ~FWebSocketDelegate() = default;
  // The message is the delegate's to take apart (a large one is held once).
  virtual void onMessage(FWebSocketConnection& connection, std::optional<os::Value>&& message) = 0;
  virtual void onDisconnect(FWebSocketConnection& connection, bool wasEverConnected) = 0;
  // Everything sent has reached the socket (asked for by notifyWhenDrained).
  virtual void onDrained(FWebSocketConnection& connection) { (void)connection; }
};

// Process-wide transport settings of the database's websockets.
struct FWebSocketTransportOptions {
  // DER certificates of which one must appear in the server's chain, on top
  // of the normal verification; unset = no pinning.
  std::optional<std::vector<os::Data>> pinnedCertificates;
  // PEM file of extra trusted authorities; empty = MORVI_EXTRA_CA_FILE.
  std::string extraCAFile;
  // Largest frame or message accepted from the server.
  size_t maxMessageSize = FSRFrameReader::kDefaultMaxMessageSize;
  // Most bytes left waiting to be sent before the socket fails (a peer that
  // stopped reading); 0 = maxMessageSize.
  size_t maxUnwrittenBytes = 0;

  static FWebSocketTransportOptions current();
  static void setCurrent(FWebSocketTransportOptions options);
};

class FWebSocketConnection : public std::enable_shared_from_this<FWebSocketConnection> {
 public:
  static constexpr size_t kMaxFrameSize = 16384;
  static constexpr double kKeepAliveInterval = 45.0;
  static constexpr double kConnectTimeout = 30.0;

  // `resolver` looks the server's name up (null = the process's).
  static std::shared_ptr<FWebSocketConnection> create(
      const std::shared_ptr<FRepoInfo>& repoInfo, os::dispatch::QueuePtr queue,
      const std::optional<std::string>& lastSessionID,
      std::shared_ptr<os::net::HostResolver> resolver = nullptr);
  ~FWebSocketConnection();

  void setDelegate(std::weak_ptr<FWebSocketDelegate> delegate) { delegate_ = std::move(delegate); }
  void open();
  void close();
  void start() {}
  // False, sending nothing, when the message cannot be written as JSON
  // (text that is not UTF-8, a number JSON cannot hold).
  bool send(const os::Value& message);
  // Bytes sent that have not reached the socket yet (held here, on their way
  // to it, or waiting in the stream).
  size_t bufferedAmount() const;
  // Whether a sender should send more now: less than half of the transport's
  // limit waits.
  bool hasRoom() const { return bufferedAmount() < highWater_; }
  // Asks for one onDrained() once bufferedAmount() is 0 (later, never inside
  // this call).
  void notifyWhenDrained();
  // The most bytes that waited to be sent on any session of the process
  // since the last reset (tests: what a backlog costs stays bounded).
  static size_t mostBufferedForTesting(bool reset = false);

  // One text message as the websocket delivers it: a piece count, a piece
  // or a whole payload. Public so that the fuzz target can hand the session
  // text without a socket; the websocket is its only other caller.
  void handleIncomingFrame(std::string message);

  uint64_t connectionId() const { return connectionId_; }
  const std::string& url() const { return url_; }
  static std::string userAgent();

 private:
  class SocketDelegate;
  FWebSocketConnection(os::dispatch::QueuePtr queue, std::string url);

  void didOpen();
  void onClosed();
  void shutdown();
  void resetKeepAlive();
  void scheduleKeepAlive(double delay);
  void nop();
  void closeIfNeverConnected();
  // Hands held pieces to the websocket while it has room; asks it for a
  // drain notice while anything waits. `mayNotify`: the delegate may be
  // called from here (not inside a send).
  void pump(bool mayNotify);
  void schedulePump();
  void enqueue(std::string piece);
  void socketDrained();

  os::dispatch::QueuePtr dispatchQueue_;
  std::string url_;
  uint64_t connectionId_;
  std::shared_ptr<SocketDelegate> socketDelegate_;
  std::shared_ptr<FSRWebSocket> webSocket_;
  std::weak_ptr<FWebSocketDelegate> delegate_;
  size_t maxMessageSize_;
  // Half the transport's maxUnwrittenBytes: the most the websocket is given
  // to hold (plus one piece).
  size_t highWater_;

  // Pieces waiting for room in the websocket, in order.
  std::deque<std::string> held_;
  size_t heldBytes_ = 0;
  bool drainRequested_ = false;    // the delegate asked for onDrained()
  bool waitingForSocket_ = false;  // the websocket was asked for its notice

  std::optional<std::string> frame_;
  int totalFrames_ = 0;
  bool everConnected_ = false;
  bool isClosed_ = false;

  // Keep-alive, all on dispatchQueue_.
  bool keepAliveRunning_ = false;
  uint64_t keepAliveGeneration_ = 0;
  double keepAliveFireTime_ = 0;
  double lastReceived_ = 0;
  double pingSentAt_ = -1;
};
