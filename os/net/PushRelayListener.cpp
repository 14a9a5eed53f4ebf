/*
 * Asks a relay for payloads over HTTP from one background thread and passes them to a handler.
 * Each round of the loop starts an asynchronous request, whose completion fills a shared answer
 * under the listener's mutex and wakes the thread, so the loop reads like blocking code. The id of
 * the last payload taken goes into the next request. Stopping sets a flag under the same mutex,
 * cancels the request in flight and joins the thread.
 */
#include "os/net/PushRelayListener.h"

#include <stdlib.h>

#include <chrono>

#include "os/foundation/JSON.h"
#include "os/net/URLSession.h"

namespace os::net {
namespace {

struct RelaySetting {
  std::mutex mu;
  // Kept apart from the address because an address explicitly set to "" must still win over the
  // environment.
  bool set = false;
  std::string address;
};

RelaySetting& relaySetting() {
  static auto* s = new RelaySetting;
  return *s;
}

// A long poll the relay holds open; the request timeout stays well above it.
constexpr double kPollTimeout = 120;
constexpr auto kRetryPause = std::chrono::milliseconds(200);

}  // namespace

void PushRelayListener::setRelayAddress(std::string baseURL) {
  auto& s = relaySetting();
  std::lock_guard lock(s.mu);
  // run() appends "/v1/...", so trailing slashes go: "host//" is stored as "host".
  s.set = true;
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  s.address = std::move(baseURL);
}

std::string PushRelayListener::relayAddress() {
  auto& s = relaySetting();
  std::lock_guard lock(s.mu);
  if (s.set) return s.address;
  const char* env = getenv("MORVI_PUSH_RELAY");
  std::string address = env ? env : "";
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string PushRelayListener::hexToken(const os::Data& deviceToken) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(deviceToken.size() * 2);
  for (uint8_t b : deviceToken) {
    // High half first, two digits per byte: 0xAF gives "af" and 0x0A gives "0a".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::shared_ptr<PushRelayListener> PushRelayListener::listen(const os::Data& deviceToken,
                                                             Handler handler) {
  std::string relay = relayAddress();
  if (relay.empty() || deviceToken.empty()) return nullptr;
  return std::make_shared<PushRelayListener>(relay, hexToken(deviceToken), std::move(handler));
}

PushRelayListener::PushRelayListener(std::string relay, std::string tokenHex, Handler handler)
    : relay_(std::move(relay)), tokenHex_(std::move(tokenHex)), handler_(std::move(handler)) {
  thread_ = std::thread([this] { run(); });
}

PushRelayListener::~PushRelayListener() {
  stop();
}

void PushRelayListener::stop() {
  std::shared_ptr<URLSessionTask> task;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    task = current_;
  }
  cv_.notify_all();
  if (task) task->cancel();
  // A handler may call stop() on the listener's own thread, which cannot join itself; the loop
  // then ends at its next check of stopping_.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void PushRelayListener::run() {
  URLSessionConfiguration configuration = URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration.timeoutIntervalForRequest = kPollTimeout;
  auto session = URLSession::sessionWithConfiguration(configuration);
  int64_t after = 0;
  while (true) {
    URLRequest request;
    request.url = relay_ + "/v1/devices/" + tokenHex_ + "/next?after=" + std::to_string(after);
    request.timeoutInterval = kPollTimeout;
    struct Answer {
      bool done = false;
      std::string data;
      int status = 0;
      os::ErrorPtr error;
    };
    auto answer = std::make_shared<Answer>();
    auto task = session->dataTaskWithRequest(
        request, [this, answer](std::string data, HTTPURLResponsePtr response, os::ErrorPtr error) {
          // Setting done under mu_ means the waiting thread cannot miss the wake-up between its
          // check and its sleep.
          std::lock_guard lock(mu_);
          answer->data = std::move(data);
          answer->status = response ? response->statusCode : 0;
          answer->error = std::move(error);
          answer->done = true;
          cv_.notify_all();
        });
    {
      std::lock_guard lock(mu_);
      // Flag check and task hand-over share one lock, so either stop() finds this task or the loop
      // leaves before sending it.
      if (stopping_) break;
      current_ = task;
    }
    task->resume();
    std::unique_lock lock(mu_);
    // Waits for done even when stopping, because the completion uses this and must have run before
    // the thread can be joined.
    cv_.wait(lock, [&] { return answer->done; });
    current_.reset();
    if (stopping_) break;
    if (answer->status == 200) {
      os::Value body = os::JSON::parse(answer->data);
      const os::Value* id = body.find("id");
      const os::Value* payload = body.find("payload");
      if (id && id->isNumber() && payload && payload->isDictionary()) {
        // Moves on before the handler runs: after id 7 the next request asks for after=7. A 200
        // without a numeric id and a dictionary payload leaves the value alone and takes the retry
        // pause.
        after = id->asInt64();
        os::Dictionary delivered = *payload->getDictionary();
        // stop() locks mu_, so a handler calling it would deadlock if the lock were still held.
        lock.unlock();
        handler_(delivered);
        continue;
      }
    }
    if (answer->status == 204) continue;
    // Anything else: the relay is away or confused; ask again shortly.
    cv_.wait_for(lock, kRetryPause, [&] { return stopping_; });
    if (stopping_) break;
  }
  session->invalidateAndCancel();
}

}  // namespace os::net
