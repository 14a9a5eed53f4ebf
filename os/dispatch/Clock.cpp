// The process clock (system or virtual), its random source, and VirtualTime.
#include <chrono>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Internal.h"

namespace os::dispatch {
namespace {

struct VirtualClock {
  std::atomic<uint64_t> uptime{0};
  std::mutex mu;  // guards the wall and random fields
  double wallBase = 0;
  uint64_t wallSetAt = 0;  // uptime when wallBase was set
  std::mt19937_64 engine;
  std::deque<uint64_t> script;
  std::function<void(double)> advanceHook;  // guarded by mu
  // One advance at a time. Re-entrant by design: an advance runs the main
  // items that come due, and such an item may advance the clock again.
  std::recursive_mutex advanceMu;
};

std::atomic<bool> g_virtual{false};

VirtualClock& vclock() {
  static VirtualClock* clock = new VirtualClock;  // never destroyed: threads may read it at exit
  return *clock;
}

struct SystemRandom {
  std::mutex mu;
  std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device(),
                      device(), device(), device(), device()};
    return std::mt19937_64(seq);
  }()};
};
SystemRandom& systemRandom() {
  static SystemRandom* random = new SystemRandom;
  return *random;
}

uint64_t steadyNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// One 64-bit draw; *scripted tells whether it came from the script.
uint64_t draw(bool* scripted) {
  *scripted = false;
  if (g_virtual.load()) {
    auto& c = vclock();
    std::lock_guard lock(c.mu);
    if (!c.script.empty()) {
      uint64_t v = c.script.front();
      c.script.pop_front();
      *scripted = true;
      return v;
    }
    return c.engine();
  }
  auto& r = systemRandom();
  std::lock_guard lock(r.mu);
  return r.engine();
}

}  // namespace

namespace detail {

bool virtualActive() {
  return g_virtual.load();
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace detail

double now() {
  if (g_virtual.load()) {
    auto& c = vclock();
    std::lock_guard lock(c.mu);
    return c.wallBase + static_cast<double>(c.uptime.load() - c.wallSetAt) / 1e9;
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

uint64_t uptimeNanos() {
  return g_virtual.load() ? vclock().uptime.load() : steadyNanos();
}

double uptime() {
  return static_cast<double>(uptimeNanos()) / 1e9;
}

uint64_t random64() {
  bool scripted;
  return draw(&scripted);
}

uint32_t random32() {
  bool scripted;
  return static_cast<uint32_t>(draw(&scripted));
}

uint32_t randomUniform(uint32_t upperBound) {
  if (upperBound == 0) return 0;
  // Rejection keeps the result unbiased; a scripted value is taken as given
  // (modulo the bound) so that a test gets exactly what it scripted.
  const uint32_t threshold = static_cast<uint32_t>(-upperBound) % upperBound;
  for (;;) {
    bool scripted;
    uint32_t r = static_cast<uint32_t>(draw(&scripted));
    if (scripted || r >= threshold) return r % upperBound;
  }
}

// ---- VirtualTime ----------------------------------------------------------------

VirtualTime::VirtualTime(double wallStart, uint64_t seed) {
  if (g_virtual.exchange(true)) {
    detail::fatal("os::dispatch: a VirtualTime is already installed (one at a time)");
  }
  auto& c = vclock();
  {
    std::lock_guard lock(c.mu);
    c.uptime.store(0);
    c.wallBase = wallStart;
    c.wallSetAt = 0;
    c.engine.seed(seed);
    c.script.clear();
    c.advanceHook = nullptr;
  }
  detail::setSchedulerVirtual(true);
}

VirtualTime::~VirtualTime() {
  // Clock first, then the agenda: an item scheduled meanwhile on the virtual
  // clock is dropped with the rest instead of firing at once in system time.
  g_virtual.store(false);
  detail::setSchedulerVirtual(false);
  std::function<void(double)> hook;
  {
    auto& c = vclock();
    std::lock_guard lock(c.mu);
    hook.swap(c.advanceHook);
  }
}

bool VirtualTime::active() {
  return g_virtual.load();
}

void VirtualTime::advance(double seconds) {
  if (!(seconds >= 0) || secondsToNanos(seconds) == std::numeric_limits<uint64_t>::max()) {
    char text[96];
    std::snprintf(text, sizeof text, "the virtual clock cannot advance by %g s", seconds);
    throw std::invalid_argument(text);
  }
  advanceNanos(secondsToNanos(seconds));
}

void VirtualTime::advanceNanos(uint64_t nanos) {
  auto& c = vclock();
  // The clock's last instant stands for "never": reaching it would fire what
  // never falls due, and repeating timers without end on the way.
  if (nanos >= std::numeric_limits<uint64_t>::max() - c.uptime.load()) {
    throw std::invalid_argument("the virtual clock cannot advance by " + std::to_string(nanos) +
                                " ns: past the end of its range");
  }
  std::lock_guard advancing(c.advanceMu);
  if (nanos > 0) {
    std::function<void(double)> hook;
    double wallTarget = 0;
    {
      std::lock_guard lock(c.mu);
      hook = c.advanceHook;
      wallTarget = c.wallBase + static_cast<double>(c.uptime.load() + nanos - c.wallSetAt) / 1e9;
    }
    if (hook) hook(wallTarget);
  }
  detail::settle();
  const uint64_t target = detail::saturatingAdd(c.uptime.load(), nanos);
  for (;;) {
    uint64_t deadline = 0;
    Block fire;
    if (!detail::popDue(target, &deadline, &fire)) break;
    if (deadline > c.uptime.load()) c.uptime.store(deadline);
    fire();
    fire = nullptr;  // release what the entry held before waiting
    detail::settle();
  }
  if (target > c.uptime.load()) c.uptime.store(target);
}

void VirtualTime::runUntilIdle() {
  advanceNanos(0);
}

void VirtualTime::setWall(double secondsSince1970) {
  auto& c = vclock();
  std::lock_guard lock(c.mu);
  c.wallBase = secondsSince1970;
  c.wallSetAt = c.uptime.load();
}

void VirtualTime::scriptRandom(std::vector<uint64_t> values) {
  auto& c = vclock();
  std::lock_guard lock(c.mu);
  c.script.insert(c.script.end(), values.begin(), values.end());
}

void VirtualTime::setAdvanceHook(std::function<void(double)> hook) {
  auto& c = vclock();
  std::lock_guard lock(c.mu);
  hook.swap(c.advanceHook);
}

double VirtualTime::nextDeadline() const {
  uint64_t d = detail::earliestDeadline();
  return d == std::numeric_limits<uint64_t>::max() ? -1.0 : static_cast<double>(d) / 1e9;
}

namespace detail {

// Fires entries already due on the virtual clock without moving it (used by
// waitUntil, which must not let time pass). Skipped while an advance runs on
// another thread.
size_t fireDueNow() {
  if (!g_virtual.load()) return 0;
  auto& c = vclock();
  std::unique_lock advancing(c.advanceMu, std::try_to_lock);
  if (!advancing.owns_lock()) return 0;
  size_t fired = 0;
  uint64_t deadline = 0;
  Block fire;
  while (popDue(c.uptime.load(), &deadline, &fire)) {
    fire();
    fire = nullptr;
    ++fired;
  }
  return fired;
}

}  // namespace detail
}  // namespace os::dispatch
