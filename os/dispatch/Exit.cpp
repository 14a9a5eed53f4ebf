#include "os/dispatch/Exit.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os/dispatch/Internal.h"

// Leak checking, when the program is built with it: the way out skips the
// exit handlers that would run it.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace os::dispatch {
namespace {

// Running pool work gets this long to finish once the way out began.
constexpr double kRunningWorkSeconds = 0.5;

// Leak checking has a bound of its own: on a loaded machine it can take
// seconds, and ending the process in the middle of it would hide its report.
constexpr double kLeakCheckSeconds = 60;
std::atomic<bool> gLeakCheckRunning{false};

struct EndStep {
  const char* name;
  std::function<void()> step;
};

// Never destroyed: threads may still register or read while the process ends.
struct ExitState {
  std::mutex mu;
  std::vector<EndStep> steps;
  // What the way out keeps alive until the process is gone (holdToTheEnd).
  std::vector<std::shared_ptr<void>> held;
  std::atomic<bool> begun{false};
  std::atomic<std::thread::id> exitingThread{};
  std::atomic<bool> inStep{false};
};

ExitState& state() {
  static ExitState* s = new ExitState;
  return *s;
}

void flushStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
}

std::atomic<int> gSignalPipeWrite{-1};
std::atomic<int> gStatus{0};

// MORVI_EXIT_DELAY_MS (tests): the way out waits this long after its end
// steps, so that a thread still running into something the steps ended has
// the time to say so, and its report is not cut off by the end.
double exitDelaySeconds() {
  const char* text = std::getenv("MORVI_EXIT_DELAY_MS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  if (*end != '\0' || ms <= 0) return 0;
  return static_cast<double>(std::min(ms, 60000L)) / 1000.0;
}

bool exitTraced() {
  const char* trace = std::getenv("MORVI_EXIT_TRACE");
  return trace && *trace && std::string_view(trace) != "0";
}

// "exit: <what> at <seconds of CLOCK_MONOTONIC>..." on standard error.
void traceAt(const char* what, int status) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "exit: %s at %lld.%06ld", what, static_cast<long long>(now.tv_sec),
               now.tv_nsec / 1000);
  if (status >= 0) std::fprintf(stderr, " with status %d", status);
  std::fprintf(stderr, "\n");
}

[[noreturn]] void endNow(int status, bool traced) {
  flushStreams();
  if (traced) traceAt("ends", -1);
  if (__lsan_do_leak_check) {
    gLeakCheckRunning.store(true);
    __lsan_do_leak_check();
  }
  _exit(status);
}

extern "C" void onExitSignal(int sig) {
  const int fd = gSignalPipeWrite.load();
  if (state().begun.load() || fd < 0) _exit(128 + sig);  // a second signal: at once
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (write(fd, &byte, 1) != 1) _exit(128 + sig);
}

}  // namespace

void addEndStep(const char* name, std::function<void()> step) {
  ExitState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.begun.load()) return;
  s.steps.push_back({name, std::move(step)});
}

bool exiting() {
  return state().begun.load();
}

static bool isExitingThread() {
  ExitState& s = state();
  return s.begun.load() && s.exitingThread.load() == std::this_thread::get_id();
}

void exitProcess(int status) {
  ExitState& s = state();
  if (s.begun.exchange(true)) {
    if (s.exitingThread.load() == std::this_thread::get_id()) {
      // Called from inside an end step: end now.
      flushStreams();
      _exit(gStatus.load());
    }
    // Another thread is on the way out; it ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  s.exitingThread.store(std::this_thread::get_id());
  gStatus.store(status);
  // From here on the dispatch layer takes no new work: pool jobs, queue
  // blocks, run loop tasks and timers are dropped, and threads that come
  // back for more park.
  const double delay = exitDelaySeconds();
  const bool traced = exitTraced();
  if (traced) traceAt("begins", status);
  // Bounded: if running work or an end step hangs, the process still ends.
  try {
    std::thread([status, traced, budget = kExitBudgetSeconds + delay] {
      std::this_thread::sleep_for(std::chrono::duration<double>(budget));
      constexpr auto kPoll = std::chrono::milliseconds(50);
      for (auto waited = std::chrono::duration<double>::zero();
           gLeakCheckRunning.load() && waited.count() < kLeakCheckSeconds; waited += kPoll) {
        std::this_thread::sleep_for(kPoll);
      }
      flushStreams();
      if (traced) traceAt("out of time", -1);
      _exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the way out goes on without its bound.
  }
  detail::poolWaitIdle(kRunningWorkSeconds);
  std::vector<EndStep> steps;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    steps.swap(s.steps);
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (traced) std::fprintf(stderr, "exit: end step %s\n", it->name);
    try {
      if (it->step) it->step();
    } catch (...) {
      // An end step that fails must not stop the others.
    }
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  endNow(status, traced);
}

namespace detail {

void parkIfExiting() {
  if (!exiting() || isExitingThread()) return;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void holdToTheEnd(std::shared_ptr<void> what) {
  ExitState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.held.push_back(std::move(what));
}

}  // namespace detail

void exitOnSignals() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    state();  // made here: the signal handler must not allocate
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    gSignalPipeWrite.store(fds[1]);
    std::thread([readFd = fds[0]] {
      for (;;) {
        unsigned char sig = 0;
        const ssize_t n = read(readFd, &sig, 1);
        if (n == 1) exitProcess(128 + sig);
        if (n < 0 && errno == EINTR) continue;
        return;
      }
    }).detach();
    struct sigaction sa = {};
    sa.sa_handler = onExitSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  });
}

}  // namespace os::dispatch
