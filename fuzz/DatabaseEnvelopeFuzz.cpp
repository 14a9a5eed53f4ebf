// Fuzzes what the server sends around the data messages: the websocket
// session's text messages (piece counts and the pieces of a split payload,
// the keep-alive "0", text that is not JSON, payloads past the size cap) and
// the connection envelope read from them (data and control messages: the
// handshake, a reset to another host, a shutdown, unknown control and
// packet types).
//
// Input: one websocket text message a line ('\n' between them), handed in
// order to a fresh session whose delegate is a fresh protocol connection
// (FConnection), itself reporting to a recorder. The session is never
// opened: the text goes straight to the session's reader, as the websocket
// hands it. After the last line the connection is closed.
//
// Checks, besides no crash and no escaping exception:
//  - onReady comes at most once, onDisconnect exactly once (by the end);
//  - nothing reaches the delegate after onDisconnect;
//  - a shutdown (onKill) is followed by onDisconnect for another reason
//    than a server reset, inside the same message.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Rudivoze/Database/realtime/FConnection.h"
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "fuzz/FuzzTarget.h"
#include "os/dispatch/Dispatch.h"

namespace fuzz_database_envelope {

// Small, so that payloads past the cap are within the fuzzer's reach.
constexpr size_t kMaxMessageSize = 2048;

struct Recorder : FConnectionDelegate {
  std::shared_ptr<FWebSocketConnection> session;
  int ready = 0;
  int disconnects = 0;
  bool killed = false;

  void onReady(FConnection&, double, const std::string&) override {
    if (disconnects || ready) std::abort();
    ++ready;
  }
  void onDataMessage(FConnection&, os::Value&& message) override {
    if (disconnects) std::abort();
    (void)message.description();
  }
  void onDisconnect(FConnection&, FDisconnectReason reason) override {
    if (disconnects) std::abort();
    if (killed && reason != DISCONNECT_REASON_OTHER) std::abort();
    ++disconnects;
    // The connection closes the session it owns before it reports; this one
    // stands in for it.
    if (session) session->close();
  }
  void onKill(FConnection&, const std::string&) override {
    if (disconnects || killed) std::abort();
    killed = true;
  }
};

const os::dispatch::QueuePtr& worker() {
  static auto* queue = [] {
    morvi_fuzz::workFolder();  // the user defaults the repo info writes go there
    FWebSocketTransportOptions transport;
    transport.maxMessageSize = kMaxMessageSize;
    FWebSocketTransportOptions::setCurrent(transport);
    return new os::dispatch::QueuePtr(os::dispatch::Queue::serial("fuzz.envelope"));
  }();
  return *queue;
}

}  // namespace fuzz_database_envelope

MORVI_FUZZ_TARGET(database_envelope) {
  using namespace fuzz_database_envelope;
  const os::dispatch::QueuePtr& queue = worker();
  std::string_view input = morvi_fuzz::text(data, size);
  queue->sync([&] {
    auto info = std::make_shared<FRepoInfo>("fuzz-envelope.example", true, "fuzz");
    auto recorder = std::make_shared<Recorder>();
    auto connection = FConnection::create(info, queue, std::nullopt);
    connection->setDelegate(recorder);
    recorder->session = FWebSocketConnection::create(info, queue, std::nullopt);
    recorder->session->setDelegate(connection);
    while (true) {
      size_t end = input.find('\n');
      const bool killedBefore = recorder->killed;
      recorder->session->handleIncomingFrame(std::string(input.substr(0, end)));
      if (recorder->killed && !killedBefore && !recorder->disconnects) std::abort();
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
    connection->close();
    if (recorder->disconnects != 1) std::abort();
    if (connection->state() != FConnection::REALTIME_STATE_DISCONNECTED) std::abort();
    recorder->session.reset();
    // A handshake or reset may have cached another host: the next input
    // starts from the configured one again.
    if (info->internalHost() != info->host()) info->clearInternalHostCache();
  });
  return 0;
}
