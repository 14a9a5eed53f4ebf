// services::DatabaseServer: a loopback realtime database server, written from
// the wire protocol as an independent peer of the client. WebSocket over
// plain TCP or TLS; an in-memory JSON tree per namespace; handshake and host
// redirect; auth with tokens it is told to accept; listens with query
// parameters and tags; puts, merges, compare-and-put, on-disconnect
// operations, server values; data, merge and range-merge pushes; revoked
// auth; listens revoked by per-prefix rules; stats; and fault hooks.
//
// What a caller may rely on:
//  - start() binds 127.0.0.1 (ephemeral port unless Options::port) and serves
//    on a thread of its own until stop(). Every public call is thread-safe.
//  - Messages are the protocol's envelopes; long messages may arrive as a
//    count followed by pieces. Replies go out after the pushes a request
//    caused, so a listener sees the data before the writer sees its ack.
//  - Data set through the test calls is visible to later listens but is not
//    pushed to existing listeners (use a write through a client for that,
//    or pushToAll()).
//  - Fault hooks act on every connection that is open when they are called
//    (and, for the modes, on later ones too until switched off).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Value.h"
#include "services/StandInServer.h"

namespace services {

class DatabaseServer : public StandInServer {
 public:
  struct Options {
    // PEM files of the server's certificate and key; both empty for plain ws.
    std::string certificateFile;
    std::string privateKeyFile;
    uint16_t port = 0;
    // The host named in handshakes; empty = the Host header the client sent.
    std::string handshakeHost;
    // When set, a client that connected under any other Host is told to
    // reconnect to this one (control "r") and disconnected.
    std::string redirectHost;
    // Largest message accepted from a client.
    size_t maxMessageSize = 64u * 1024 * 1024;
    // When set, a plain GET (no websocket upgrade) of "/NAME" answers with
    // the file NAME of this folder (a plain file name only: no folders, no
    // leading dot); anything else is 404. Empty: every plain request is 404.
    std::string filesDirectory;
    // How many requests and applied writes are kept for requests() and
    // appliedWrites() (the latest ones); a long run needs bounded memory.
    size_t recordLimit = 10000;
    // The identity service's public key (PEM) and project: when both are set,
    // "auth" also accepts that service's ID tokens (RS256 signature, audience
    // the project, not expired; the user is the token's "user_id"). An
    // expired one is answered, and once expired on a connection handled, as
    // a revoked token ("expired_token").
    std::string identityPublicKeyPEM;
    std::string identityProjectID;
  };

  // Who may read or write below a path prefix.
  enum class Access { Allow, Deny, Authenticated };
  // Where a request's connection is dropped.
  enum class DropPoint { BeforeApply, BeforeReply, AfterReply };

  struct RecordedRequest {
    uint64_t connection = 0;
    std::string action;
    os::Value body;
  };

  explicit DatabaseServer(Options options);
  ~DatabaseServer() override;

  bool start() override;
  // Why the last start() failed, as the system says it ("bind: Address
  // already in use"); "" after a successful one.
  std::string startError() const;
  void stop() override;
  uint16_t port() const override;
  // "ws://127.0.0.1:<port>" or "wss://...".
  std::string baseURL() const override;

  // --- data -----------------------------------------------------------------
  // Paths are "/"-separated; "" or "/" is the root of the namespace.
  void setData(const std::string& ns, const std::string& path, const os::Value& value);
  os::Value data(const std::string& ns, const std::string& path = "/") const;
  // Sets data as a client's write would: listeners of the place are told.
  void write(const std::string& ns, const std::string& path, const os::Value& value);
  // Loads {"<namespace>": tree, ...} from a JSON file; false when unreadable.
  bool loadFile(const std::string& file);
  // The data hash of the node at the path, as the protocol defines it.
  std::string hashOf(const std::string& ns, const std::string& path) const;

  // --- auth and rules ---------------------------------------------------------
  void acceptToken(const std::string& token, const std::string& uid = "user");
  // Stops accepting the token and tells every connection using it ("ac").
  void revokeToken(const std::string& token, const std::string& status = "expired_token",
                   const std::string& reason = "Auth token is expired.");
  // The rule of the longest matching prefix applies; no rule = Allow. A new
  // rule that takes read access away revokes the affected listens ("c").
  void setRule(const std::string& ns, const std::string& prefix, Access read, Access write);

  // --- observation -------------------------------------------------------------
  size_t openConnections() const;
  size_t totalConnections() const;
  // The latest requests (at most Options::recordLimit), in order.
  std::vector<RecordedRequest> requests() const;
  // How many requests of this action reached the server (including dropped
  // ones, excluding replayed keep-alives), however many were kept.
  size_t requestCount(const std::string& action) const;
  // Writes ("p", "m", on-disconnect runs, write()) applied, in order, as
  // {"p","d"} (the latest Options::recordLimit).
  std::vector<os::Value> appliedWrites() const;
  // Every text message received, as it came (the last 1000).
  std::vector<std::string> receivedMessages() const;
  // The counters received in "s" requests, merged.
  os::Value stats() const;
  // Active listens over every connection: {"p", "q", "t"} each.
  std::vector<os::Value> listens() const;

  // --- pushes and faults ----------------------------------------------------------
  // Sends a data message (the envelope's "d") to every connection.
  void pushToAll(const os::Value& message);
  // Sends {"t":"c","d":{"t":"r","d":host}} and drops the connections.
  void resetAllTo(const std::string& host);
  // Sends the shutdown control message with the reason.
  void killAll(const std::string& reason);
  // Closes every connection's socket at once, without a close frame.
  void dropConnections();
  // The next request with this action drops its connection at `point`.
  void dropOnNextRequest(const std::string& action, DropPoint point);
  // From now on, clients under another Host are sent to this one ("" = off).
  void setRedirectHost(const std::string& host);
  // The next request with this action is answered with a reply body that is
  // not an object.
  void garbleNextReply(const std::string& action);
  // The next request with this action is answered with this status.
  void failNextRequest(const std::string& action, const std::string& status,
                       const std::string& reason);
  // While on, replies are kept back; switching off sends them in order.
  // With an action, only the replies to requests of that action are kept.
  void setWithholdReplies(bool withhold, const std::string& action = "");
  // While on, connections read and send nothing (no pongs either).
  void setSilent(bool silent);
  // While on, a connection that opens is not sent its handshake (so the
  // client is not yet connected); switching off sends every handshake held.
  void setHoldHandshakes(bool hold);
  // Connections whose handshake is being held.
  size_t heldHandshakes() const;
  // While on, every frame sent goes out one byte per write.
  void setSplitEveryByte(bool split);
  // Sends {"t":"d","d":{"error": text}}.
  void sendServerError(const std::string& text);
  // Sends a text message as it stands (e.g. malformed JSON).
  void sendRawText(const std::string& text);
  // Sends raw bytes as they stand (malformed frames).
  void sendRawBytes(const std::string& bytes);
  // Sends a text frame header announcing `declaredLength` bytes, followed by
  // `sentBytes` of them.
  void sendOversizedFrame(uint64_t declaredLength, size_t sentBytes);

  struct State;

 private:
  Options options_;
  std::shared_ptr<State> state_;
};

}  // namespace services
