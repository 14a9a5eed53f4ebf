#include "Rudivoze/Database/persistence/FFolderLocks.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace ffolderlocks {

namespace {

std::mutex& mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::vector<int>& held() {
  static auto* fds = new std::vector<int>;
  return *fds;
}

}  // namespace

void note(int fd) {
  std::lock_guard<std::mutex> g(mutex());
  if (std::find(held().begin(), held().end(), fd) == held().end()) held().push_back(fd);
}

void forget(int fd) {
  std::lock_guard<std::mutex> g(mutex());
  held().erase(std::remove(held().begin(), held().end(), fd), held().end());
}

bool isLockedHere(const std::string& lockPath) {
  struct stat named {};
  // The file the path names now: a folder moved aside or made anew has
  // another LOCK than the one held.
  if (::stat(lockPath.c_str(), &named) != 0) return false;
  std::lock_guard<std::mutex> g(mutex());
  for (int fd : held()) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == named.st_dev && st.st_ino == named.st_ino)
      return true;
  }
  return false;
}

}  // namespace ffolderlocks
