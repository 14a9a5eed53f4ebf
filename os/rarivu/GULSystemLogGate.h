// GULSystemLogGate: whether a log line should be handed to the system log.
// The system log's socket is tried at most once per retry interval; while it
// cannot be reached, lines skip it (the system's syslog() would try to
// connect again for every line and drop it all the same), and once it can be
// reached again -- a system log that starts later -- lines go to it from the
// next try on. A failure is never taken as final.
//
// What a caller may rely on:
//  - shouldSend() costs a clock read between tries; a try is one connect to
//    the socket, closed at once.
//  - Thread-safe: one thread tries at a time, the others take the last
//    answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class GULSystemLogGate {
 public:
  GULSystemLogGate(std::string socketPath, double retrySeconds);

  bool shouldSend();

 private:
  bool reachable() const;

  const std::string socketPath_;
  const int64_t retryNanos_;
  // When the next try is due (steady clock, nanoseconds) and what the last
  // one found.
  std::atomic<int64_t> nextTryNanos_{0};
  std::atomic<bool> reachable_{false};
  std::atomic<bool> trying_{false};
};
