/*
 * Keeps a growing list of payloads per device token and hands them out through long polls. A post,
 * over HTTP or through post(), ends in State::add, which numbers it, applies the fault in force
 * and wakes the polls; a poll asks State::next for the first entry after the id it names. One
 * mutex guards the lists, faults and counters, and one condition variable announces new entries,
 * releases and shutdown.
 */
#include "services/push/PushService.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "services/http/LoopbackHttpServer.h"

namespace services {
namespace {

// Gives the lowercase map key for a token, or an empty string if a character is not hexadecimal:
// "AB0f" becomes "ab0f", "xyz" becomes "".
std::string lowerHex(const std::string& token) {
  std::string out;
  for (char c : token) {
    if (!isxdigit(static_cast<unsigned char>(c))) return {};
    out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

struct PushService::State {
  struct Entry {
    int64_t id = 0;
    std::string payload;
    bool dropped = false;
    bool held = false;
    bool delivered = false;
  };
  struct Device {
    std::vector<Entry> entries;
    Fault fault = Fault::None;
  };

  Options options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  uint16_t port = 0;
  mutable std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  size_t waiting = 0;
  Fault allFault = Fault::None;
  std::map<std::string, Device> devices;
  std::vector<Posted> posted;

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  // Call with mu held.
  int64_t add(const std::string& token, const std::string& payload) {
    Device& device = devices[token];
    // A device's own fault wins; with None there, the fault for all devices applies.
    Fault fault = device.fault != Fault::None ? device.fault : allFault;
    Entry entry;
    // Entries are not removed, so the id is the position counted from 1. A dropped entry uses up
    // an id too: with the second of three posts dropped, the device sees 1 and 3.
    entry.id = static_cast<int64_t>(device.entries.size()) + 1;
    entry.payload = payload;
    entry.dropped = fault == Fault::Drop;
    entry.held = fault == Fault::Hold;
    if (fault == Fault::Drop) {
      // A drop is used once.
      if (device.fault == Fault::Drop)
        device.fault = Fault::None;
      else
        allFault = Fault::None;
    }
    device.entries.push_back(entry);
    posted.push_back({token, entry.id, payload, entry.dropped});
    // Polls of all devices share this condition, so waking just one could pick a poll for another
    // token.
    changed.notify_all();
    return entry.id;
  }

  // The first deliverable entry after `after`; call with mu held.
  Entry* next(const std::string& token, int64_t after) {
    auto it = devices.find(token);
    if (it == devices.end()) return nullptr;
    for (auto& entry : it->second.entries) {
      if (entry.id <= after || entry.dropped) continue;
      // A post made after the Hold is lifted with setFault(None) still waits here behind an
      // earlier held entry until release().
      if (entry.held) return nullptr;  // keeps the order: nothing passes a held one
      return &entry;
    }
    return nullptr;
  }
};

PushService::PushService(Options options) : s_(std::make_shared<State>()) {
  s_->options = std::move(options);
}

PushService::~PushService() {
  stop();
}

bool PushService::start() {
  if (s_->server) return s_->port != 0;
  s_->server = loopback::makeServer(s_->options.certificateFile, s_->options.privateKeyFile);
  if (!s_->server) return false;
  // The state owns the server and the server owns its handlers; a shared pointer in them would
  // form a cycle and keep the state alive.
  std::weak_ptr<State> weak = s_;
  s_->server->Post(
      R"(/v1/push/([^/]+))", [weak](const httplib::Request& req, httplib::Response& res) {
        auto s = weak.lock();
        if (!s) return;
        std::string token = lowerHex(req.matches[1]);
        // With exceptions turned off, bad JSON yields a discarded value, tested below.
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        if (token.empty()) {
          res.status = 404;
          res.set_content(R"({"error":"bad device token"})", "application/json");
          return;
        }
        if (body.is_discarded() || !body.is_object()) {
          res.status = 400;
          res.set_content(R"({"error":"the payload must be a JSON object"})", "application/json");
          return;
        }
        int64_t id;
        {
          std::lock_guard lock(s->mu);
          id = s->add(token, body.dump());
        }
        // Logged after the lock is released, so the callback does not run with mu held.
        s->log("POST push " + token.substr(0, 8) + "... (" + std::to_string(req.body.size()) +
               " bytes) -> " + std::to_string(id));
        res.set_content(nlohmann::json{{"id", id}}.dump(), "application/json");
      });
  s_->server->Get(R"(/v1/devices/([^/]+)/next)", [weak](const httplib::Request& req,
                                                        httplib::Response& res) {
    auto s = weak.lock();
    if (!s) return;
    std::string token = lowerHex(req.matches[1]);
    if (token.empty()) {
      res.status = 404;
      return;
    }
    // Ids start at 1, so 0 asks from the beginning; atoll also gives 0 for text that is not a
    // number.
    int64_t after = 0;
    if (req.has_param("after")) after = std::atoll(req.get_param_value("after").c_str());
    std::unique_lock lock(s->mu);
    ++s->waiting;
    s->changed.notify_all();
    State::Entry* entry = nullptr;
    // The wait gives up mu while asleep and holds it again whenever the predicate runs, so `entry`
    // is current on return.
    s->changed.wait_for(lock, std::chrono::duration<double>(s->options.pollSeconds), [&] {
      entry = s->next(token, after);
      return entry || s->stopping;
    });
    --s->waiting;
    if (!entry) {
      res.status = 204;
      return;
    }
    entry->delivered = true;
    nlohmann::json answer{{"id", entry->id}, {"payload", nlohmann::json::parse(entry->payload)}};
    // `entry` points into a vector that a later post may reallocate, so its last use must come
    // before this unlock.
    lock.unlock();
    res.set_content(answer.dump(), "application/json");
  });
  {
    std::lock_guard lock(s_->mu);
    // Cleared before serving, or polls after a restart would end at once.
    s_->stopping = false;
  }
  s_->port = loopback::serveOnLoopback(*s_->server, s_->thread);
  return s_->port != 0;
}

void PushService::stop() {
  if (!s_->server) return;
  {
    std::lock_guard lock(s_->mu);
    s_->stopping = true;
  }
  // Wakes the polls before the server stops; otherwise one could keep its handler busy for up to
  // pollSeconds.
  s_->changed.notify_all();
  s_->server->stop();
  if (s_->thread.joinable()) s_->thread.join();
  s_->server.reset();
}

uint16_t PushService::port() const {
  return s_->port;
}

std::string PushService::baseURL() const {
  bool tls = !s_->options.certificateFile.empty();
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(s_->port);
}

int64_t PushService::post(const std::string& tokenHex, const std::string& payloadJSON) {
  std::string token = lowerHex(tokenHex);
  nlohmann::json body = nlohmann::json::parse(payloadJSON, nullptr, false);
  // 0 signals refusal, as real ids start at 1.
  if (token.empty() || body.is_discarded() || !body.is_object()) return 0;
  std::lock_guard lock(s_->mu);
  return s_->add(token, body.dump());
}

// Affects later posts only; entries already held stay held until release().
void PushService::setFault(const std::string& tokenHex, Fault fault) {
  std::lock_guard lock(s_->mu);
  if (tokenHex.empty()) {
    s_->allFault = fault;
  } else {
    s_->devices[lowerHex(tokenHex)].fault = fault;
  }
}

void PushService::release(const std::string& tokenHex) {
  std::lock_guard lock(s_->mu);
  auto releaseDevice = [](State::Device& device) {
    // A pending Drop survives a release.
    if (device.fault == Fault::Hold) device.fault = Fault::None;
    for (auto& entry : device.entries) entry.held = false;
  };
  if (tokenHex.empty()) {
    if (s_->allFault == Fault::Hold) s_->allFault = Fault::None;
    for (auto& [token, device] : s_->devices) releaseDevice(device);
  } else {
    releaseDevice(s_->devices[lowerHex(tokenHex)]);
  }
  s_->changed.notify_all();
}

std::vector<PushService::Posted> PushService::posted() const {
  std::lock_guard lock(s_->mu);
  return s_->posted;
}

size_t PushService::delivered(const std::string& tokenHex) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->devices.find(lowerHex(tokenHex));
  if (it == s_->devices.end()) return 0;
  size_t n = 0;
  // Counts entries, not polls: fetching the same id twice adds one.
  for (const auto& entry : it->second.entries) n += entry.delivered;
  return n;
}

size_t PushService::waitingPolls() const {
  std::lock_guard lock(s_->mu);
  return s_->waiting;
}

}  // namespace services
