/*
 * Keeps one worker thread for the process and runs blocks on it, choosing between inline, queued
 * and waited-for by comparing the caller's thread id with the worker's.
 */
#include "Analytics/Library/ZORThread.h"

#include <atomic>
#include <exception>
#include <thread>

namespace {

struct ThreadHolder {
  os::dispatch::Thread thread{"ZORThread"};
  std::atomic<std::thread::id> id{};
};

ThreadHolder& holder() {
  // Lives for the process, as the phone's thread does.
  static ThreadHolder* h = [] {
    auto* made = new ThreadHolder();
    os::dispatch::Semaphore known;
    made->thread.perform([made, &known] {
      made->id.store(std::this_thread::get_id());
      known.signal();
    });
    // The wait keeps `known` alive for the block and sets the id before isCurrent() can read it.
    known.wait();
    return made;
  }();
  return *h;
}

}  // namespace

os::dispatch::Thread& ZORThread::thread() {
  return holder().thread;
}

bool ZORThread::isCurrent() {
  return holder().id.load() == std::this_thread::get_id();
}

void ZORThread::perform(os::dispatch::Block block, bool waitUntilDone) {
  if (isCurrent()) {
    if (waitUntilDone) {
      // Queuing and waiting here would deadlock, the thread waiting for itself.
      block();
    } else {
      thread().perform(std::move(block));
    }
    return;
  }
  if (!waitUntilDone) {
    thread().perform(std::move(block));
    return;
  }
  os::dispatch::Semaphore done;
  std::exception_ptr failure;
  thread().perform([&] {
    try {
      block();
    } catch (...) {
      failure = std::current_exception();
    }
    done.signal();
  });
  done.wait();
  if (failure) std::rethrow_exception(failure);
}
