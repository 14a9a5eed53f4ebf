#include "os/dispatch/ThreadHooks.h"

#include <atomic>

namespace os::dispatch {
namespace {

// Trivially destructible: threads may still read them while the process
// exits. A slot is written once, before the count that publishes it.
struct HookPair {
  std::atomic<ThreadHook> onStart{nullptr};
  std::atomic<ThreadHook> onEnd{nullptr};
};
HookPair gHooks[kMaxThreadHooks];
std::atomic<size_t> gReserved{0};
std::atomic<size_t> gPublished{0};

// Per thread: whether it is one of this layer's, and how many pairs have
// run their start there.
thread_local bool tManaged = false;
thread_local size_t tStarted = 0;

void runStartsUpTo(size_t count) {
  while (tStarted < count) {
    ThreadHook start = gHooks[tStarted].onStart.load(std::memory_order_acquire);
    ++tStarted;
    if (start) start();
  }
}

}  // namespace

bool addThreadHooks(ThreadHook onStart, ThreadHook onEnd) {
  const size_t slot = gReserved.fetch_add(1);
  if (slot >= kMaxThreadHooks) return false;
  gHooks[slot].onStart.store(onStart, std::memory_order_release);
  gHooks[slot].onEnd.store(onEnd, std::memory_order_release);
  // Published in slot order: a later slot waits for the earlier ones.
  size_t expected = slot;
  while (!gPublished.compare_exchange_weak(expected, slot + 1, std::memory_order_acq_rel)) {
    expected = slot;
  }
  return true;
}

namespace detail {

void threadHooksStart() {
  tManaged = true;
  tStarted = 0;
  runStartsUpTo(gPublished.load(std::memory_order_acquire));
}

void threadHooksCatchUp() {
  if (!tManaged) return;
  const size_t count = gPublished.load(std::memory_order_acquire);
  if (count != tStarted) runStartsUpTo(count);
}

void threadHooksEnd() {
  if (!tManaged) return;
  while (tStarted > 0) {
    --tStarted;
    ThreadHook end = gHooks[tStarted].onEnd.load(std::memory_order_acquire);
    if (end) end();
  }
  tManaged = false;
}

}  // namespace detail
}  // namespace os::dispatch
