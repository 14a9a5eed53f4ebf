// FSRWebSocket: the client side of the WebSocket protocol (version 13) under
// the database connection, over FSRStream (TCP, or TLS for "wss"/"https").
//
// What a caller may rely on:
//  - The opening handshake succeeds only on status 101 with "Upgrade:
//    websocket", a "Connection" header holding "upgrade" and the right
//    Sec-WebSocket-Accept; anything else fails the socket (2132 for a status
//    other than 101, 2133 for the headers).
//  - TLS is always verified (chain and host name); pinned certificates are an
//    extra check on top (23556 "Invalid server cert").
//  - Incoming frames and messages are capped at the request's maxMessageSize
//    (default 32 MiB): a larger one closes the socket with 1009 "Message too
//    big" without buffering it.
//  - Delegate calls run on the delegate queue (the main queue unless set), in
//    order; after a failure (webSocketDidFail) no close is reported, and the
//    close is reported at most once.
//  - All state lives on a serial work queue (the delegate queue when that is
//    serial, else a private one); send()/close() may be called from any
//    thread. The socket keeps itself alive from open() until
//    it has ended and cleaned up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Rudivoze/Database/realtime/FSRFrameReader.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Error.h"
#include "os/foundation/Value.h"
#include "os/net/HostResolver.h"

class FSRWebSocket;
class FSRStream;

class FSRWebSocketDelegate {
 public:
  virtual ~FSRWebSocketDelegate() = default;
  virtual void webSocketDidOpen(FSRWebSocket&) {}
  // The message is the delegate's to keep or drop.
  virtual void webSocketDidReceiveMessage(FSRWebSocket&, std::string message, bool isText) {
    (void)message;
    (void)isText;
  }
  virtual void webSocketDidFailWithError(FSRWebSocket&, const os::ErrorPtr&) {}
  virtual void webSocketDidClose(FSRWebSocket&, int code, const std::string& reason,
                                 bool wasClean) {
    (void)code;
    (void)reason;
    (void)wasClean;
  }
  // A pong arrived (the answer to sendPing()); the session uses it as a sign
  // of life.
  virtual void webSocketDidReceivePong(FSRWebSocket&) {}
  // Everything sent has gone to the socket (asked for by notifyWhenDrained).
  virtual void webSocketDidDrain(FSRWebSocket&) {}
};

// The request a socket is opened with.
struct FSRURLRequest {
  std::string url;
  // Applied last, over the handshake's own headers.
  std::vector<std::pair<std::string, std::string>> headers;
  // Certificates (DER) of which one must appear in the server's chain; unset
  // = no pinning. Checked on top of the normal verification.
  std::optional<std::vector<os::Data>> pinnedCertificates;
  // PEM file of extra trusted authorities; empty = MORVI_EXTRA_CA_FILE.
  std::string extraCAFile;
  size_t maxMessageSize = FSRFrameReader::kDefaultMaxMessageSize;
  // Most bytes left waiting to be sent (a peer that stops reading fails the
  // socket past it); 0 = maxMessageSize.
  size_t maxUnwrittenBytes = 0;
  // Looks the host up; null = the process's resolver.
  std::shared_ptr<os::net::HostResolver> resolver;
};

class FSRWebSocket : public std::enable_shared_from_this<FSRWebSocket>,
                     private FSRFrameReader::Delegate {
 public:
  enum ReadyState { kConnecting = 0, kOpen = 1, kClosing = 2, kClosed = 3 };
  static constexpr const char* kErrorDomain = "com.rudivoze.database.websocket";
  static constexpr const char* kFSRWebSocketErrorDomain = "FSRWebSocketErrorDomain";

  // The URL must be ws, wss, http or https with a host; anything else raises
  // NSInvalidArgumentException.
  static std::shared_ptr<FSRWebSocket> create(FSRURLRequest request,
                                              std::optional<std::vector<std::string>> protocols,
                                              os::dispatch::QueuePtr delegateQueue,
                                              std::optional<std::string> userAgent);
  ~FSRWebSocket() override;

  void open();
  // Closes with 1000 and no reason.
  void close();
  void closeWithCode(int code, std::optional<std::string> reason);
  void send(std::string text);
  void sendData(os::Data bytes);
  void sendPing(std::string payload = {});
  // Bytes given to send(), sendData() and sendPing() that have not reached
  // the socket yet (on their way to the stream, or waiting in it). A writer
  // that paces itself by this never meets the maxUnwrittenBytes failure.
  size_t bufferedAmount() const;
  // Asks for one webSocketDidDrain() once bufferedAmount() is 0 (soon, when
  // it is already). Nothing follows a failure or a close.
  void notifyWhenDrained();

  void setDelegate(std::weak_ptr<FSRWebSocketDelegate> delegate);
  void setDelegateDispatchQueue(os::dispatch::QueuePtr queue);
  int readyState() const { return readyState_.load(); }
  const std::string& url() const { return request_.url; }
  // The subprotocol the server chose (empty when none).
  std::string protocol() const;

  // "scheme://host[:port]/" with ws -> http, wss -> https; "" when the text
  // is not a URL.
  static std::string origin(const std::string& url);
  static std::string base64(const uint8_t* bytes, size_t n);
  // Base64 of the SHA-1 digest of the bytes (28 characters).
  static std::string sha1ThenBase64(std::string_view bytes);

 private:
  struct ParsedURL {
    std::string scheme, host, path;
    std::optional<uint16_t> port;
  };
  FSRWebSocket(FSRURLRequest request, std::optional<std::vector<std::string>> protocols,
               os::dispatch::QueuePtr delegateQueue, std::optional<std::string> userAgent,
               ParsedURL parsed);

  void onStreamEvent(int event, std::string bytes, os::ErrorPtr error);
  void didConnect();
  void readBytes(const std::string& bytes);
  void headersDidFinish(const std::string& header);
  void failWithError(os::ErrorPtr error);
  void failWithCode(const char* domain, int64_t code, std::string description);
  void closeOnWorkQueue(int code, std::optional<std::string> reason);
  void handleClose(const std::string& payload);
  void closeWithProtocolError(int code, const std::string& reason);
  void writeFrame(uint8_t opcode, std::string_view payload);
  void disconnect();
  // Work queue: bufferedAmount() there, and the drain notice when it is due.
  size_t bufferedHere() const;
  void reportDrainIfDue();
  void scheduleCleanup();
  void setReadyState(int state);
  void performDelegate(std::function<void(FSRWebSocketDelegate&, FSRWebSocket&)> call);

  // FSRFrameReader::Delegate
  void onMessage(bool isText, std::string payload) override;
  void onControlFrame(uint8_t opcode, std::string payload) override;
  void onProtocolError(int closeCode, std::string reason) override;

  FSRURLRequest request_;
  ParsedURL parsed_;
  std::optional<std::vector<std::string>> requestedProtocols_;
  std::optional<std::string> userAgent_;
  bool secure_ = false;

  os::dispatch::QueuePtr workQueue_;
  mutable std::mutex delegateLock_;
  os::dispatch::QueuePtr delegateQueue_;
  std::weak_ptr<FSRWebSocketDelegate> delegate_;

  // Work queue state.
  std::shared_ptr<FSRStream> stream_;
  std::shared_ptr<FSRWebSocket> selfRetain_;
  std::atomic<int> readyState_{kConnecting};
  bool handshakeComplete_ = false;
  std::string headerBuffer_;
  FSRFrameReader reader_;
  std::string secKey_;
  std::string protocol_;
  bool closeWhenFinishedWriting_ = false;
  // Read on the network thread: whether SpaceAvailable is worth handing on
  // (a close waits for the output to drain, or a writer asked to be told).
  std::atomic<bool> waitingForDrain_{false};
  std::atomic<bool> drainWanted_{false};
  // Bytes of send()/sendData()/sendPing() calls not yet run on the work
  // queue.
  std::atomic<size_t> pendingBytes_{0};
  bool failed_ = false;
  bool sentClose_ = false;
  bool cleanupScheduled_ = false;
  bool streamEnded_ = false;
  int closeCode_ = 0;
  std::string closeReason_;
};
