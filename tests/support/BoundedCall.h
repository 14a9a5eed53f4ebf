// Test support: a call that may be held on a FIFO, made within a bound.
//
// endedWithin() runs `work` on a thread of its own and answers whether it
// ended within `cap` (real time). When it did not, the call is taken for
// held by a reader's open or read of one of `fifos`: each is opened and
// closed again, at least every 0.1 s, until the thread ends, so a reader
// waiting there sees the end of the file and the thread can be joined.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvi_test {

inline bool endedWithin(const std::function<void()>& work, std::chrono::milliseconds cap,
                        const std::vector<std::string>& fifos) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread worker([work, shared] {
    work();
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  });
  bool inTime;
  {
    std::unique_lock lock(shared->mu);
    inTime = shared->cv.wait_for(lock, cap, [&] { return shared->done; });
  }
  while (!inTime) {
    for (const auto& fifo : fifos) {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::unique_lock lock(shared->mu);
    if (shared->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared->done; })) {
      break;
    }
  }
  worker.join();
  return inTime;
}

}  // namespace morvi_test
