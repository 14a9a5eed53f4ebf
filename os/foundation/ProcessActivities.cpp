/*
 * Keeps the process-wide table of running activities, the count of pending end waits and the
 * low-power flag behind one mutex. Beginning and ending activities changes the map, and removing
 * its last entry wakes those blocked in the timed wait. Notifications are posted only after the
 * mutex is released, because observers run on the same thread and may call back into these
 * functions.
 */
#include "os/foundation/ProcessActivities.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "os/foundation/NotificationCenter.h"

namespace os {
namespace {
struct ActivityTable {
  std::mutex mu;
  std::condition_variable ended;
  uint64_t next = 1;
  std::map<uint64_t, std::string> active;
  bool lowPower = false;
  int endWaits = 0;
};
ActivityTable& table() {
  static ActivityTable* t = new ActivityTable;  // used by worker threads until exit
  return *t;
}
}  // namespace

uint64_t ProcessActivities::beginActivity(uint64_t options, const std::string& reason) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  const uint64_t token = t.next++;
  t.active[token] = reason;
  return token;
}

void ProcessActivities::endActivity(uint64_t token) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  // An unknown or already ended token erases nothing, so it wakes nobody.
  if (t.active.erase(token) && t.active.empty()) t.ended.notify_all();
}

size_t ProcessActivities::activeCount() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.active.size();
}

bool ProcessActivities::waitUntilNoneActive(double seconds) {
  // Must come before the lock below: it takes the same non-recursive mutex and may run observers
  // that end activities.
  beginEndWait();
  auto& t = table();
  bool none = false;
  {
    std::unique_lock lock(t.mu);
    // Zero, negative or NaN seconds become 0; the condition is still checked once, so an empty
    // table answers true.
    none = t.ended.wait_for(lock, std::chrono::duration<double>(seconds > 0 ? seconds : 0),
                            [&] { return t.active.empty(); });
  }
  endEndWait();
  return none;
}

void ProcessActivities::beginEndWait() {
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    // Only the step from 0 to 1 posts: two overlapping waits post once, and a wait begun after
    // both have ended posts again.
    if (t.endWaits++ != 0) return;
  }
  NotificationCenter::defaultCenter().post(kProcessActivitiesEndWaitsNotification);
}

void ProcessActivities::endEndWait() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  // A surplus call must not reach -1, or the next begin would see a nonzero count and skip its
  // post.
  if (t.endWaits > 0) --t.endWaits;
}

bool ProcessActivities::isEndWaiting() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.endWaits > 0;
}

std::vector<std::string> ProcessActivities::activeReasons() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::vector<std::string> out;
  for (const auto& [token, reason] : t.active) out.push_back(reason);
  return out;
}

bool ProcessActivities::isLowPowerModeEnabled() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return t.lowPower;
}

void ProcessActivities::setLowPowerModeEnabled(bool enabled) {
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    if (t.lowPower == enabled) return;
    t.lowPower = enabled;
  }
  NotificationCenter::defaultCenter().post(kProcessInfoPowerStateDidChangeNotification);
}

}  // namespace os
