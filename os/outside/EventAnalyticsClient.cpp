/*
 * Keeps one tracker for the process and records each event twice: in a bounded queue in memory and
 * as a JSON line on disk. One lock guards the shared slot, another the token and events of a
 * tracker; they are taken one after the other, not nested, and file writes happen outside both.
 */
#include "os/outside/EventAnalyticsClient.h"

#include "os/dispatch/Dispatch.h"
#include "os/foundation/FileManager.h"

namespace os::outside {
namespace {

constexpr const char* kEventAnalyticsFile = "event-analytics.jsonl";

// Allocated and never deleted, so a thread still running while the process exits finds a live
// mutex.
std::mutex& sharedMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::shared_ptr<EventAnalyticsClient>& sharedSlot() {
  static auto* s = new std::shared_ptr<EventAnalyticsClient>;
  return *s;
}
}  // namespace

std::shared_ptr<EventAnalyticsClient> EventAnalyticsClient::sharedInstanceWithToken(
    const std::string& token) {
  // This own reference keeps the tracker alive if resetSharedInstance() empties the slot before
  // the token is set.
  std::shared_ptr<EventAnalyticsClient> client;
  {
    std::lock_guard lock(sharedMutex());
    if (!sharedSlot()) sharedSlot() = std::make_shared<EventAnalyticsClient>(token);
    client = sharedSlot();
  }
  {
    std::lock_guard lock(client->mu_);
    client->token_ = token;
  }
  appendRecord(kEventAnalyticsFile, EventRecord{"start", token, Value(), os::dispatch::now()});
  return client;
}

std::shared_ptr<EventAnalyticsClient> EventAnalyticsClient::sharedInstance() {
  std::lock_guard lock(sharedMutex());
  return sharedSlot();
}

void EventAnalyticsClient::resetSharedInstance() {
  std::lock_guard lock(sharedMutex());
  sharedSlot().reset();
}

std::string EventAnalyticsClient::logPath() {
  return FileManager::join(outsideLogDirectory(), kEventAnalyticsFile);
}

EventAnalyticsClient::EventAnalyticsClient(std::string token) : token_(std::move(token)) {}

std::string EventAnalyticsClient::apiToken() const {
  std::lock_guard lock(mu_);
  return token_;
}

void EventAnalyticsClient::track(const std::string& event,
                                 const std::optional<Dictionary>& properties) {
  EventRecord record{"track", event, properties ? Value(*properties) : Value(),
                     os::dispatch::now()};
  {
    std::lock_guard lock(mu_);
    events_.push_back(record);
    // One push per call means one pop holds the bound: the 1001st event drops the first.
    if (events_.size() > kKeptRecords) events_.pop_front();
  }
  // Written after mu_ is released, so a slow disk does not block readers; concurrent calls may
  // reach the file in another order than the queue.
  appendRecord(kEventAnalyticsFile, record);
}

std::vector<EventRecord> EventAnalyticsClient::trackedEvents() const {
  std::lock_guard lock(mu_);
  return std::vector<EventRecord>(events_.begin(), events_.end());
}

}  // namespace os::outside
