// Test support for stores that meet entries that are not their own: a file
// outside the store's folder with its bytes and its immutable flag (as
// chattr +i sets it) to compare before and after, what stands at a path
// (lstat), and a small tmpfs mount that can be made read-only (the tests
// run as root; without that right the case says so and is skipped).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/FileFlags.h"

namespace foreign_test {

using morvi_test::fileFlags;
using morvi_test::setImmutable;

inline std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What stands at `path` itself: "link", "fifo", "file", "folder", "none".
inline std::string entryAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISREG(st.st_mode)) return "file";
  return "other";
}

// An outside file marked immutable where the file system allows: its bytes
// and flags are noted at once and checked by unchanged(); the mark is
// cleared when it goes, so its folder can be removed.
class OutsideFile {
 public:
  OutsideFile(std::string path, const std::string& bytes) : path_(std::move(path)) {
    std::ofstream(path_, std::ios::binary) << bytes;
    marked_ = setImmutable(path_, true);
    bytes_ = bytesOf(path_);
    flags_ = fileFlags(path_);
  }
  ~OutsideFile() {
    if (marked_) setImmutable(path_, false);
  }
  OutsideFile(const OutsideFile&) = delete;
  OutsideFile& operator=(const OutsideFile&) = delete;

  const std::string& path() const { return path_; }
  // Whether the immutable flag could be set (not on every file system).
  bool marked() const { return marked_; }
  // "" when bytes and flags are as they were, else what changed.
  std::string changes() const {
    std::string what;
    if (bytesOf(path_) != bytes_) what += "its bytes changed; ";
    if (fileFlags(path_) != flags_) what += "its flags changed; ";
    return what;
  }

 private:
  std::string path_;
  std::string bytes_;
  std::optional<int> flags_;
  bool marked_ = false;
};

// A 1 MiB tmpfs at `folder` (made if absent), unmounted when it goes.
class SmallMount {
 public:
  explicit SmallMount(const std::string& folder) : folder_(folder) {
    ::mkdir(folder_.c_str(), 0755);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallMount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return why_; }
  bool makeReadOnly() {
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace foreign_test
