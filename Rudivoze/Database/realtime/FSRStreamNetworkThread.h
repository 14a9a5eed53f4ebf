// FSRStreamNetworkThread: the one network thread of the process, a poll
// loop over every open socket stream ("rdb.network"). It starts each new
// stream's name lookup, connects, drives TLS handshakes, reads and writes,
// and lets a stream go once it is done.
//
// What a caller may rely on:
//  - shared() starts the thread on first use; it lives for the process.
//  - add() hands a stream over (its handler set); the thread takes it on its
//    next turn. wake() makes the thread look at every stream again (after a
//    write, a consumed(), a close(), an answered lookup); it never blocks.
//  - Every stream call the thread makes (FSRStream::Impl: start,
//    lookupFinished, interest, handle, teardown) is made on this thread, so
//    each stream's events come in order.
//  - The process's way out (os::dispatch::exitProcess) tears every stream
//    down on this thread, without events, and parks it, waiting at most two
//    seconds: no TLS call runs once OpenSSL has been cleaned up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Rudivoze/Database/realtime/FSRStream.h"

class FSRStreamNetworkThread {
 public:
  static FSRStreamNetworkThread& shared();

  void add(std::shared_ptr<FSRStream::Impl> stream);
  void wake();
  // Turns of the loop so far.
  uint64_t turns() const { return turns_.load(std::memory_order_relaxed); }

 private:
  FSRStreamNetworkThread();

  // Tears every stream down on the network thread and parks it, so that no
  // TLS call runs once OpenSSL has been cleaned up. Waits at most a moment:
  // exit must not hang on it.
  void stopForExit();
  // Network thread: the streams end without events, then the thread waits
  // for the process to end (it keeps its streams, so none is freed
  // elsewhere).
  [[noreturn]] void stopStreams(std::vector<std::shared_ptr<FSRStream::Impl>>& streams);
  void run();
  bool stopping();

  std::atomic<uint64_t> turns_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<FSRStream::Impl>> pending_;
  int wakeFd_ = -1;
  bool stopping_ = false;
  bool stopped_ = false;
  std::condition_variable stoppedCv_;
};
