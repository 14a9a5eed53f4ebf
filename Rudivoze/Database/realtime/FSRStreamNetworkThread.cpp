#include "Rudivoze/Database/realtime/FSRStreamNetworkThread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "Rudivoze/Database/realtime/FSRStreamImpl.h"
#include "os/dispatch/Dispatch.h"
#include "os/dispatch/Exit.h"

FSRStreamNetworkThread& FSRStreamNetworkThread::shared() {
  static FSRStreamNetworkThread* thread = new FSRStreamNetworkThread();  // lives for the process
  return *thread;
}

FSRStreamNetworkThread::FSRStreamNetworkThread() {
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) std::abort();
  // The process's way out ends this thread's TLS work.
  os::dispatch::addEndStep("database.network", [] { shared().stopForExit(); });
  std::thread t([this] { run(); });
  pthread_setname_np(t.native_handle(), "rdb.network");
  t.detach();
}

void FSRStreamNetworkThread::add(std::shared_ptr<FSRStream::Impl> stream) {
  {
    std::lock_guard<std::mutex> g(mu_);
    pending_.push_back(std::move(stream));
  }
  wake();
}

void FSRStreamNetworkThread::wake() {
  uint64_t one = 1;
  ssize_t r = ::write(wakeFd_, &one, sizeof one);
  (void)r;
}

void FSRStreamNetworkThread::stopForExit() {
  std::unique_lock<std::mutex> g(mu_);
  stopping_ = true;
  wake();
  stoppedCv_.wait_for(g, std::chrono::seconds(2), [this] { return stopped_; });
}

void FSRStreamNetworkThread::stopStreams(std::vector<std::shared_ptr<FSRStream::Impl>>& streams) {
  std::unique_lock<std::mutex> g(mu_);
  for (auto& s : pending_) streams.push_back(std::move(s));
  pending_.clear();
  for (auto& s : streams) {
    s->phase = FSRStream::Impl::Phase::Done;
    s->teardown();
  }
  os::dispatch::keepQueuesHere(false);
  stopped_ = true;
  stoppedCv_.notify_all();
  for (;;) stoppedCv_.wait(g);
}

void FSRStreamNetworkThread::run() {
  std::vector<std::shared_ptr<FSRStream::Impl>> streams;
  std::vector<pollfd> fds;
  // The queue a stream's events ran on stays with this thread a moment:
  // the next request (a write following the reply just handled) is sent
  // from here, and its reply read here, with no worker to wake.
  os::dispatch::keepQueuesHere();
  for (;;) {
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& s : pending_) streams.push_back(std::move(s));
      pending_.clear();
    }
    if (stopping()) stopStreams(streams);
    turns_.fetch_add(1, std::memory_order_relaxed);
    for (auto& s : streams)
      if (s->phase == FSRStream::Impl::Phase::New) s->start([this] { wake(); });
    const bool keeping = os::dispatch::runKeptQueue();
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    int timeout = keeping ? 0 : -1;
    for (auto& s : streams) {
      bool closing, overflowed;
      {
        std::lock_guard<std::mutex> g(s->mu);
        closing = s->closeRequested;
        overflowed = s->overflowed;
      }
      if (closing && s->phase != FSRStream::Impl::Phase::Done) {
        s->phase = FSRStream::Impl::Phase::Done;
        s->teardown();
      }
      if (overflowed && s->phase != FSRStream::Impl::Phase::Done) s->endOverflowed();
      if (s->phase == FSRStream::Impl::Phase::Resolving) s->lookupFinished();
      short ev = s->phase == FSRStream::Impl::Phase::Done ? 0 : s->interest();
      // Poll answers a hang-up even for no events: a known one is left out
      // until there is something to do again.
      const bool idle =
          s->phase == FSRStream::Impl::Phase::Done || s->fd < 0 || (ev == 0 && s->hangupSeen);
      fds.push_back({idle ? -1 : s->fd, ev, 0});
      if (s->readAgain && (ev & POLLIN)) timeout = 0;
    }
    // Streams whose work finished leave the loop.
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0 && errno != EINTR) std::abort();
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      while (::read(wakeFd_, &v, sizeof v) > 0) {
      }
    }
    for (size_t i = 0; i < streams.size(); ++i) {
      short revents = fds[i + 1].revents;
      if (streams[i]->readAgain && (fds[i + 1].events & POLLIN)) revents |= POLLIN;
      if (revents && streams[i]->phase != FSRStream::Impl::Phase::Done) streams[i]->handle(revents);
    }
    std::erase_if(streams, [](const auto& s) { return s->phase == FSRStream::Impl::Phase::Done; });
  }
}

bool FSRStreamNetworkThread::stopping() {
  std::lock_guard<std::mutex> g(mu_);
  return stopping_;
}
