// Test support: counts how often a file is written into place (an atomic
// write renames a finished file over it), watched with inotify.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>

namespace morvi_test {

class FileWriteCounter {
 public:
  explicit FileWriteCounter(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    name_ = path.substr(slash + 1);
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, path.substr(0, slash).c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~FileWriteCounter() { close(fd_); }
  int count() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

}  // namespace morvi_test
