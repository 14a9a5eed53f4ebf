// The clock's agenda: entries ordered by (deadline, schedule order), fired by
// one thread in system mode and by VirtualTime in virtual mode.
#include <chrono>
#include <limits>
#include <thread>

#include "os/dispatch/Internal.h"
#include "os/dispatch/ThreadHooks.h"

namespace os::dispatch::detail {
namespace {

// mu guards every field, and entries and deadlineOf change together: an id alone finds its
// deadline, and the two form the key. threadMain runs and destroys blocks with mu released, since
// they may schedule or cancel and mu is not recursive.
struct Scheduler {
  std::mutex mu;
  std::condition_variable cv;
  // Key (deadline, sequence): the sequence breaks ties in schedule order.
  std::map<std::pair<uint64_t, uint64_t>, Block> entries;
  std::unordered_map<uint64_t, uint64_t> deadlineOf;  // sequence -> deadline
  // Ids start at 1, which leaves 0 free for TimerSourceImpl to mean no entry. Switching modes does
  // not reset the counter, so an old id cannot match a newer entry.
  uint64_t nextSeq = 1;
  bool virtualMode = false;
  bool threadStarted = false;

  void threadMain() {
    threadHooksStart();
    std::unique_lock lock(mu);
    for (;;) {
      if (exiting()) {
        // The process is ending: no timer fires any more.
        cv.wait(lock);
        continue;
      }
      if (virtualMode || entries.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = entries.begin();
      const uint64_t deadline = first->first.first;
      // The front key holds the earliest deadline. After a wake the loop starts over, because an
      // earlier entry may have arrived or the awaited one may have been cancelled.
      if (deadline > uptimeNanos()) {
        cv.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(
                                static_cast<std::chrono::nanoseconds::rep>(deadline))));
        continue;
      }
      Block fire = std::move(first->second);
      // From here cancelScheduled answers false for this id, even though the block has yet to run.
      deadlineOf.erase(first->first.second);
      entries.erase(first);
      lock.unlock();
      threadHooksCatchUp();
      fire();
      fire = nullptr;
      lock.lock();
    }
  }
};

Scheduler& scheduler() {
  static Scheduler* s = new Scheduler;  // never destroyed: its thread runs until exit
  return *s;
}

}  // namespace

EntryId scheduleAt(uint64_t deadline, Block fire) {
  auto& s = scheduler();
  std::unique_lock lock(s.mu);
  const uint64_t seq = s.nextSeq++;
  auto [it, inserted] = s.entries.emplace(std::make_pair(deadline, seq), std::move(fire));
  s.deadlineOf.emplace(seq, deadline);
  if (!s.virtualMode) {
    if (!s.threadStarted) {
      s.threadStarted = true;
      std::thread([&s] { s.threadMain(); }).detach();
    }
    // Only a new front changes how long the thread must sleep: with 500 in front, adding 300 wakes
    // it, while 700 or a second 500 does not.
    if (it == s.entries.begin()) s.cv.notify_all();
  }
  return seq;
}

EntryId scheduleAfter(uint64_t nanos, Block fire) {
  return scheduleAt(saturatingAdd(uptimeNanos(), nanos), std::move(fire));
}

bool cancelScheduled(EntryId id) {
  auto& s = scheduler();
  Block dropped;  // destroyed outside the lock: it may own objects whose teardown schedules
  std::lock_guard lock(s.mu);
  auto d = s.deadlineOf.find(id);
  if (d == s.deadlineOf.end()) return false;
  auto it = s.entries.find({d->second, id});
  if (it != s.entries.end()) {
    dropped = std::move(it->second);
    s.entries.erase(it);
  }
  s.deadlineOf.erase(d);
  return true;
}

// Takes at most one entry, whose deadline may equal limit, and leaves both outputs untouched when
// it returns false.
bool popDue(uint64_t limit, uint64_t* deadline, Block* fire) {
  auto& s = scheduler();
  std::lock_guard lock(s.mu);
  if (s.entries.empty()) return false;
  auto first = s.entries.begin();
  if (first->first.first > limit) return false;
  *deadline = first->first.first;
  *fire = std::move(first->second);
  s.deadlineOf.erase(first->first.second);
  s.entries.erase(first);
  return true;
}

uint64_t earliestDeadline() {
  auto& s = scheduler();
  std::lock_guard lock(s.mu);
  return s.entries.empty() ? std::numeric_limits<uint64_t>::max() : s.entries.begin()->first.first;
}

// Drops the whole agenda in either direction, even if the mode stays the same. Swapping the map
// out lets its blocks be destroyed after the lock is released.
void setSchedulerVirtual(bool on) {
  auto& s = scheduler();
  std::map<std::pair<uint64_t, uint64_t>, Block> dropped;
  {
    std::lock_guard lock(s.mu);
    s.virtualMode = on;
    dropped.swap(s.entries);
    s.deadlineOf.clear();
    s.cv.notify_all();
  }
}

}  // namespace os::dispatch::detail
