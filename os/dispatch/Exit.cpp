#include "os/dispatch/Exit.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace os::dispatch {
namespace {

struct EndStep {
  const char* name;
  std::function<void()> step;
};

// Never destroyed: threads may still register or read while the process ends.
struct ExitState {
  std::mutex mu;
  std::vector<EndStep> steps;
  std::atomic<bool> begun{false};
  std::atomic<std::thread::id> exitingThread{};
  std::atomic<bool> inStep{false};
};

ExitState& state() {
  static ExitState* s = new ExitState;
  return *s;
}

std::atomic<int> gSignalPipeWrite{-1};
std::atomic<int> gStatus{0};

void flushStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
}

extern "C" void onExitSignal(int sig) {
  const int fd = gSignalPipeWrite.load();
  if (state().begun.load() || fd < 0) _exit(128 + sig);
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
  // Bounded: if an end step hangs, the process still ends.
  std::thread([status] {
    std::this_thread::sleep_for(std::chrono::duration<double>(kExitBudgetSeconds));
    flushStreams();
    _exit(status);
  }).detach();
  std::vector<EndStep> steps;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    steps.swap(s.steps);
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    try {
      if (it->step) it->step();
    } catch (...) {
      // An end step that fails must not stop the others.
    }
  }
  flushStreams();
  _exit(status);
}

void exitOnSignals() {
  static std::once_flag installed;
  std::call_once(installed, [] {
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
