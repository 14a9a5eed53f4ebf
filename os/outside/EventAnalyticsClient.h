// os::outside::EventAnalyticsClient: stand-in of the outside event-analytics
// library (a tracker started with a project token that takes named events
// with properties).
//
// What a caller may rely on:
//  - sharedInstance() is nullptr until sharedInstanceWithToken() has run;
//    from then on it is the one tracker of the process. A later
//    sharedInstanceWithToken() answers the same tracker with the new token.
//  - track() records the event (name, properties or Null when none, in call
//    order; the newest kKeptRecords are kept in memory) and appends it to the
//    JSON-lines file logPath(); starting appends
//    a "start" line with the token. Nothing leaves the machine.
//  - Thread-safe; calls never fail towards the caller.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Value.h"
#include "os/outside/EventRecord.h"

namespace os::outside {

class EventAnalyticsClient {
 public:
  static std::shared_ptr<EventAnalyticsClient> sharedInstanceWithToken(const std::string& token);
  static std::shared_ptr<EventAnalyticsClient> sharedInstance();
  // Tests: forget the shared tracker (sharedInstance() answers nullptr again).
  static void resetSharedInstance();
  // <container>/Library/Caches/outside/event-analytics.jsonl
  static std::string logPath();

  explicit EventAnalyticsClient(std::string token);

  std::string apiToken() const;
  void track(const std::string& event, const std::optional<Dictionary>& properties = std::nullopt);
  // The events tracked by this tracker, in order: the newest kKeptRecords.
  std::vector<EventRecord> trackedEvents() const;

 private:
  mutable std::mutex mu_;
  std::string token_;
  std::deque<EventRecord> events_;
};

}  // namespace os::outside
