// os::net::PushRelayListener: the device side of the push relay that stands
// in for the system's push service (services/push). While it runs, it asks
// the relay for the payloads addressed to one device token, oldest first,
// and hands each to its handler exactly once, in the relay's order.
//
// The relay speaks plain HTTP(S):
//   GET <relay>/v1/devices/<token hex>/next?after=<id>
//   -> 200 {"id": <n>, "payload": {...}}, or 204 when nothing came in time
//      (a long poll); the listener then asks again.
//
// What a caller may rely on:
//  - The relay address is setRelayAddress(), else the environment variable
//    MORVI_PUSH_RELAY; "" means no relay, and listen() answers nullptr.
//  - The device token is written in lowercase hexadecimal.
//  - The handler runs on the listener's own thread; stop() (or the
//    destructor) ends the listening and waits for it; no handler call
//    starts after stop() returns. A failed request is retried after a short
//    real-time pause; the listener never gives up on its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os/foundation/Value.h"

namespace os::net {

class URLSessionTask;

class PushRelayListener {
 public:
  using Handler = std::function<void(const os::Dictionary& payload)>;

  static void setRelayAddress(std::string baseURL);
  static std::string relayAddress();
  static std::string hexToken(const os::Data& deviceToken);

  // Listens at the current relay address; nullptr when none is set.
  static std::shared_ptr<PushRelayListener> listen(const os::Data& deviceToken, Handler handler);

  PushRelayListener(std::string relay, std::string tokenHex, Handler handler);
  ~PushRelayListener();
  PushRelayListener(const PushRelayListener&) = delete;
  PushRelayListener& operator=(const PushRelayListener&) = delete;

  void stop();
  const std::string& tokenHex() const { return tokenHex_; }

 private:
  void run();

  std::string relay_, tokenHex_;
  Handler handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::shared_ptr<URLSessionTask> current_;
  std::thread thread_;
};

}  // namespace os::net
