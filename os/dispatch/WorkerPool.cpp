// The elastic thread pool behind serial queue drains, concurrent queues and
// operation queues.
#include <chrono>
#include <thread>

#include "os/dispatch/Internal.h"
#include "os/dispatch/ThreadHooks.h"

namespace os::dispatch::detail {
namespace {

// Threads past this many are not started; jobs then wait for a free thread.
// Far above what the program needs; it only bounds a runaway.
constexpr int kMaxThreads = 512;
constexpr auto kIdleExit = std::chrono::seconds(10);

struct WorkerPool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  int threads = 0;
  int idle = 0;     // threads waiting for work and not yet claimed by a post
  int wakeups = 0;  // posts that claimed an idle thread

  void post(std::function<void()> job) {
    std::unique_lock lock(mu);
    jobs.push_back(std::move(job));
    if (idle > 0) {
      --idle;
      ++wakeups;
      // Woken after the lock is free: a thread woken under it would only
      // block on the lock and need waking again.
      lock.unlock();
      cv.notify_one();
      return;
    }
    if (threads >= kMaxThreads) return;
    ++threads;
    lock.unlock();
    std::thread([this] { workerMain(); }).detach();
  }

  void workerMain() {
    threadHooksStart();
    struct EndHooks {
      ~EndHooks() { threadHooksEnd(); }  // after the lock below is given up
    } endHooks;
    std::unique_lock lock(mu);
    for (;;) {
      while (!jobs.empty()) {
        auto job = std::move(jobs.front());
        jobs.pop_front();
        lock.unlock();
        threadHooksCatchUp();
        job();
        job = nullptr;  // captured state dies outside the lock
        lock.lock();
      }
      ++idle;
      bool woken = cv.wait_for(lock, kIdleExit, [this] { return wakeups > 0; });
      if (woken) {
        --wakeups;  // our claim was consumed by the post that decremented idle
        continue;
      }
      --idle;
      if (jobs.empty()) {
        --threads;
        return;
      }
    }
  }
};

WorkerPool& pool() {
  static WorkerPool* p = new WorkerPool;  // never destroyed: detached workers use it
  return *p;
}

}  // namespace

void poolPost(std::function<void()> job) {
  pool().post(std::move(job));
}

}  // namespace os::dispatch::detail
