// The elastic thread pool behind serial queue drains, concurrent queues and
// operation queues.
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "os/dispatch/Internal.h"
#include "os/dispatch/ThreadHooks.h"

namespace os::dispatch::detail {
namespace {

// Threads past this many are not started; jobs then wait for a free thread.
// Far above what the program needs; it only bounds a runaway.
constexpr int kMaxThreads = 512;
constexpr auto kIdleExit = std::chrono::seconds(10);

// True on a pool thread while it runs a job.
thread_local bool tInJob = false;

struct WorkerPool {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable idleCv;  // running dropped to zero
  std::deque<std::function<void()>> jobs;
  int threads = 0;
  int idle = 0;               // threads waiting for work and not yet claimed by a post
  int wakeups = 0;            // posts that claimed an idle thread
  int running = 0;            // jobs running now
  bool startFailing = false;  // the last thread start failed (reported once)

  void post(std::function<void()> job) {
    // The process is ending: no new work (the job is dropped here, outside
    // the lock).
    if (exiting()) return;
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
    try {
      std::thread([this] { workerMain(); }).detach();
    } catch (const std::system_error& e) {
      // No thread now (the system's limit): the job waits for a thread that
      // exists, or for the next post, which tries again.
      lock.lock();
      --threads;
      const int left = threads;
      const bool report = !startFailing;
      startFailing = true;
      lock.unlock();
      if (report) {
        std::fprintf(stderr,
                     "os::dispatch: could not start a worker thread (%s); %d running threads "
                     "take the work\n",
                     e.what(), left);
      }
      return;
    }
    lock.lock();
    startFailing = false;
  }

  void workerMain() {
    threadHooksStart();
    struct EndHooks {
      ~EndHooks() { threadHooksEnd(); }  // after the lock below is given up
    } endHooks;
    std::unique_lock lock(mu);
    for (;;) {
      while (!jobs.empty()) {
        if (exiting()) {
          // The process is ending: this thread takes no more work.
          lock.unlock();
          parkIfExiting();
          lock.lock();
          break;
        }
        auto job = std::move(jobs.front());
        jobs.pop_front();
        ++running;
        lock.unlock();
        threadHooksCatchUp();
        tInJob = true;
        job();
        job = nullptr;  // captured state dies outside the lock
        tInJob = false;
        lock.lock();
        if (--running <= 1) idleCv.notify_all();  // the way out may wait for it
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

  void waitIdle(double seconds) {
    const int own = tInJob ? 1 : 0;
    std::unique_lock lock(mu);
    idleCv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return running <= own; });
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

void poolWaitIdle(double seconds) {
  pool().waitIdle(seconds);
}

}  // namespace os::dispatch::detail
