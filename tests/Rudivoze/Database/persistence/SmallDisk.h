// Test support: a small disk for the database client's cache: a tmpfs of a
// few hundred kilobytes mounted over a folder of the test's own, which a
// filler file can make full (writes then fail as they do on a full phone:
// ENOSPC, after writing what still fits) and free again. Mounting needs
// the right to (root); mounted() tells, and a test without it skips.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace morvi_test {

class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, size_t bytes) : folder_(std::move(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("mount tmpfs on ") + folder_.string() + ": " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (!mounted_) return;
    makeRoom();
    ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why it is not mounted.
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return folder_; }

  uint64_t freeBytes() const { return freeBytesAt(folder_); }
  static uint64_t freeBytesAt(const std::filesystem::path& folder) {
    struct statvfs s {};
    if (::statvfs(folder.c_str(), &s) != 0) return 0;
    return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  }

  // Fills the disk until at most `leave` bytes are free (0: until it
  // refuses a write).
  void fill(uint64_t leave = 0) { fillFolder(folder_, leave); }

  // The same for a small disk mounted at `folder` by another process.
  static void fillFolder(const std::filesystem::path& folder, uint64_t leave = 0) {
    const std::string filler = (folder / "filler").string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    char page[4096];
    std::memset(page, 'f', sizeof page);
    while (freeBytesAt(folder) > leave) {
      const uint64_t want = freeBytesAt(folder) - leave;
      const size_t n = want < sizeof page ? static_cast<size_t>(want) : sizeof page;
      if (::write(fd, page, n) <= 0) break;
    }
    ::close(fd);
  }

  // Gives the disk a new size, keeping what it holds.
  bool resize(size_t bytes) {
    if (!mounted_) return false;
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

  // Frees what fill() took.
  void makeRoom() {
    std::error_code ec;
    std::filesystem::remove(folder_ / "filler", ec);
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace morvi_test
