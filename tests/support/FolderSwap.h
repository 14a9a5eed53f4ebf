// Test support: a folder swapped for a symbolic link to another folder, and
// back, over and over on a thread of its own while a swap lives.
//
// Each round renames the folder to "<folder>.held", puts a link to
// `outside` at its name, removes the link and renames the folder back; so
// whoever reaches the folder by its path meets, at random moments, the
// outside folder or nothing there. The destructor ends the rounds and
// leaves the folder at its name again. The folder's own descriptor, opened
// before the swap, reaches it throughout.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace morvi_test {

class FolderSwap {
 public:
  FolderSwap(std::string folder, std::string outside)
      : folder_(std::move(folder)), outside_(std::move(outside)) {
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    thread_ = std::thread([this] {
      const std::string held = folder_ + ".held";
      while (!done_.load()) {
        if (std::rename(folder_.c_str(), held.c_str()) != 0) continue;
        (void)::symlink(outside_.c_str(), folder_.c_str());
        (void)::unlink(folder_.c_str());
        (void)std::rename(held.c_str(), folder_.c_str());
        rounds_.fetch_add(1);
      }
    });
  }
  FolderSwap(const FolderSwap&) = delete;
  FolderSwap& operator=(const FolderSwap&) = delete;
  ~FolderSwap() {
    done_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The folder itself, wherever it is named now.
  int fd() const { return fd_; }
  int rounds() const { return rounds_.load(); }

 private:
  std::string folder_;
  std::string outside_;
  int fd_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

}  // namespace morvi_test
