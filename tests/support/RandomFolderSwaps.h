// Test support: a folder of the app's replaced at random moments, on a
// thread of its own while the object lives.
//
// RandomLinkSwaps: the folder is renamed away ("<folder>.swap-held-N") and a
// symbolic link to `outside` put at its name; after a short random time the
// link is taken away and the folder renamed back. Where the link is gone by
// then (the program moved it aside and made its own folder there), the
// renamed folder is left where it is and the swap is counted as met.
//
// RandomExchanges: the folder is exchanged (renameat2 RENAME_EXCHANGE) with
// `outside`, a folder elsewhere, and after a short random time exchanged
// back; so whoever reaches the folder by its path meets the outside folder
// in between, while whoever holds it open keeps it (now under the outside
// name). An exchange back that fails is kept as a problem; the destructor
// leaves both where they were.
//
// The moments are drawn from a seeded generator (the seed is in each
// failure's message through seed()); each wait between them is a wait on
// the end of the swaps, capped by the moment drawn.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace morvi_test {

class RandomSwapThread {
 public:
  RandomSwapThread(const RandomSwapThread&) = delete;
  RandomSwapThread& operator=(const RandomSwapThread&) = delete;

  // Ends the swaps (the one under way is finished first).
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  int placed() const { return placed_.load(); }
  uint32_t seed() const { return seed_; }
  std::vector<std::string> problems() {
    std::lock_guard<std::mutex> g(mu_);
    return problems_;
  }

 protected:
  // Gaps between swaps and how long each lasts, in microseconds.
  RandomSwapThread(uint32_t seed, int gapMin, int gapMax, int holdMin, int holdMax)
      : seed_(seed), random_(seed), gap_(gapMin, gapMax), hold_(holdMin, holdMax) {}
  ~RandomSwapThread() = default;

  void begin() {
    thread_ = std::thread([this] {
      while (!waitFor(gap_(random_))) {
        if (place()) {
          placed_.fetch_add(1);
          waitFor(hold_(random_));
          undo();
        }
      }
    });
  }
  virtual bool place() = 0;
  virtual void undo() = 0;
  void problem(const std::string& what) {
    std::lock_guard<std::mutex> g(mu_);
    if (problems_.size() < 20) problems_.push_back(what + ": " + std::strerror(errno));
  }

 private:
  // True once the swaps are to end.
  bool waitFor(int microseconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return wake_.wait_for(lock, std::chrono::microseconds(microseconds), [this] { return done_; });
  }

  uint32_t seed_;
  std::mt19937 random_;
  std::uniform_int_distribution<int> gap_;
  std::uniform_int_distribution<int> hold_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  std::vector<std::string> problems_;
  std::atomic<int> placed_{0};
  std::thread thread_;
};

class RandomLinkSwaps : public RandomSwapThread {
 public:
  RandomLinkSwaps(std::filesystem::path folder, std::filesystem::path outside, uint32_t seed,
                  int gapMin = 2000, int gapMax = 30000, int holdMin = 500, int holdMax = 10000)
      : RandomSwapThread(seed, gapMin, gapMax, holdMin, holdMax),
        folder_(std::move(folder)),
        outside_(std::move(outside)) {
    begin();
  }
  ~RandomLinkSwaps() { stop(); }
  // Links the program took away before the swap did.
  int met() const { return met_.load(); }

 private:
  bool place() override {
    held_ = folder_.string() + ".swap-held-" + std::to_string(++n_);
    if (::rename(folder_.c_str(), held_.c_str()) != 0) return false;
    if (::symlink(outside_.c_str(), folder_.c_str()) != 0) {
      // The program made its folder again in the moment between.
      (void)::rename(held_.c_str(), folder_.c_str());
      return false;
    }
    return true;
  }
  void undo() override {
    char target[4096];
    const ssize_t n = ::readlink(folder_.c_str(), target, sizeof target);
    if (n < 0 || std::string(target, static_cast<size_t>(n)) != outside_.string()) {
      met_.fetch_add(1);
      return;
    }
    if (::unlink(folder_.c_str()) != 0) {
      // Taken away by the program between the look and the removal.
      if (errno == ENOENT) {
        met_.fetch_add(1);
      } else {
        problem("removing the link " + folder_.string());
      }
      return;
    }
    // Where the program made its folder again meanwhile, the renamed one
    // takes its place while that is still empty (as a rename does: the
    // program then holds a folder taken away, and looks again), and its
    // own stays where it holds something.
    (void)::rename(held_.c_str(), folder_.c_str());
  }

  std::filesystem::path folder_;
  std::filesystem::path outside_;
  std::string held_;
  int n_ = 0;
  std::atomic<int> met_{0};
};

class RandomExchanges : public RandomSwapThread {
 public:
  RandomExchanges(std::filesystem::path folder, std::filesystem::path outside, uint32_t seed,
                  int gapMin = 2000, int gapMax = 30000, int holdMin = 500, int holdMax = 15000)
      : RandomSwapThread(seed, gapMin, gapMax, holdMin, holdMax),
        folder_(std::move(folder)),
        outside_(std::move(outside)) {
    begin();
  }
  ~RandomExchanges() { stop(); }

 private:
  bool exchange() {
    return ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, outside_.c_str(), RENAME_EXCHANGE) == 0;
  }
  bool place() override { return exchange(); }
  void undo() override {
    if (!exchange()) problem("exchanging " + folder_.string() + " back");
  }

  std::filesystem::path folder_;
  std::filesystem::path outside_;
};

}  // namespace morvi_test
