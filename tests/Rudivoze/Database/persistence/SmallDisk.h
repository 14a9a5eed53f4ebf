// Test support: a small disk for the database client's cache, mounted over
// a folder of the test's own: a tmpfs of a few hundred kilobytes, or a
// btrfs in mixed mode (data and metadata share their room, as on a small
// partition) made by mkfs.btrfs in an image file beside the folder and
// mounted through a loop device. A filler file can make it full (writes
// then fail as they do on a full phone: ENOSPC, after writing what still
// fits) and free it again. Mounting needs the right to (root), a btrfs
// also mkfs.btrfs and a free loop device; mounted() tells, why() says what
// is missing, and a test without it skips. The disk is unmounted, its loop
// device detached and its image removed when it goes. A btrfs can also hold
// a subvolume with a quota (a limit on the subvolume's quota group, which
// holds root to it too): writes in it past that fail with EDQUOT while the
// disk has room.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace morvi_test {

class SmallDisk {
 public:
  enum class Kind { kTmpfs, kBtrfs };

  SmallDisk(std::filesystem::path folder, size_t bytes, Kind kind = Kind::kTmpfs)
      : folder_(std::move(folder)), kind_(kind) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (kind_ == Kind::kBtrfs) {
      mountBtrfs(bytes);
      return;
    }
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("mount tmpfs on ") + folder_.string() + ": " + std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) {
      makeRoom();
      // A btrfs still in use (a test that failed holds a file) goes once
      // released, its loop device with it.
      if (kind_ != Kind::kBtrfs || ::umount2(folder_.c_str(), 0) != 0)
        ::umount2(folder_.c_str(), MNT_DETACH);
    }
    if (loop_ >= 0) {
      // Detached now; the device also clears itself once nothing holds it.
      ::ioctl(loop_, LOOP_CLR_FD, 0);
      ::close(loop_);
    }
    if (!image_.empty()) {
      std::error_code ec;
      std::filesystem::remove(image_, ec);
    }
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

  // Gives a tmpfs a new size, keeping what it holds.
  bool resize(size_t bytes) {
    if (!mounted_ || kind_ != Kind::kTmpfs) return false;
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

  // Frees what fill() took.
  void makeRoom() {
    std::error_code ec;
    std::filesystem::remove(folder_ / "filler", ec);
    settle(folder_);
  }

  // Frees `bytes` of what fill() took; the same for a small disk mounted
  // at `folder` by another process.
  void freeUp(uint64_t bytes) { freeUpFolder(folder_, bytes); }
  static void freeUpFolder(const std::filesystem::path& folder, uint64_t bytes) {
    const std::filesystem::path filler = folder / "filler";
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(filler, ec);
    if (ec) return;
    std::filesystem::resize_file(filler, size > bytes ? size - bytes : 0, ec);
    settle(folder);
  }

  // A btrfs only: enables quotas, then makes the subvolume `name` at the
  // disk's top (its quota group made with it, its use counted from its
  // first byte) and answers its path; empty, with why, when the btrfs tool
  // is missing or refuses.
  std::filesystem::path makeSubvolume(const std::string& name, std::string* why) {
    if (!mounted_ || kind_ != Kind::kBtrfs) {
      *why = "not a mounted btrfs";
      return {};
    }
    const std::filesystem::path subvolume = folder_ / name;
    if (!run("btrfs quota enable " + quoted(folder_), why) ||
        !run("btrfs subvolume create " + quoted(subvolume), why))
      return {};
    return subvolume;
  }

  // Limits the quota group of the subvolume at `subvolume` (made by
  // makeSubvolume) to what it references now plus `aboveUse` bytes: writes
  // in it past that fail with EDQUOT while the disk keeps its room. False,
  // with why, when the btrfs tool refuses.
  bool limitQuota(const std::filesystem::path& subvolume, uint64_t aboveUse, std::string* why) {
    std::string id;
    if (!run("btrfs inspect-internal rootid " + quoted(subvolume), why, &id)) return false;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    const std::string group = "0/" + id;
    settle(subvolume);
    // "0/<id> <referenced> <exclusive>": the subvolume's use, in bytes.
    std::string shown;
    if (!run("btrfs qgroup show --raw " + quoted(folder_), why, &shown)) return false;
    unsigned long long referenced = 0;
    const size_t at = shown.find("\n" + group + " ");
    if (at == std::string::npos ||
        std::sscanf(shown.c_str() + at + group.size() + 2, "%llu", &referenced) != 1) {
      *why = "no use of " + group + " in: " + shown;
      return false;
    }
    return run("btrfs qgroup limit " + std::to_string(referenced + aboveUse) + " " + group + " " +
                   quoted(folder_),
               why);
  }
  // Lifts the limit limitQuota() set. Asked of the disk's top, not of the
  // subvolume: a change made through the subvolume is charged to its own
  // quota, which refuses it while at its limit.
  bool liftQuota(const std::filesystem::path& subvolume, std::string* why) {
    std::string id;
    if (!run("btrfs inspect-internal rootid " + quoted(subvolume), why, &id)) return false;
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return run("btrfs qgroup limit none 0/" + id + " " + quoted(folder_), why);
  }

 private:
  // Runs a shell command; false with its output when it fails.
  static bool run(const std::string& command, std::string* why, std::string* output = nullptr) {
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
      *why = command + ": " + std::strerror(errno);
      return false;
    }
    std::string text;
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    const int status = ::pclose(pipe);
    if (output) *output = text;
    if (status == 0) return true;
    *why = command + " failed (" + std::to_string(status) + "): " + text;
    return false;
  }

  // `path` for the shell, in single quotes.
  static std::string quoted(const std::filesystem::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  // A btrfs gives freed room back once its transaction is on the disk.
  static void settle(const std::filesystem::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::syncfs(dir);
    ::close(dir);
  }

  void mountBtrfs(size_t bytes) {
    image_ = folder_.string() + ".img";
    const int image = ::open(image_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (image < 0 || ::ftruncate(image, static_cast<off_t>(bytes)) != 0) {
      why_ = "make the image " + image_ + ": " + std::strerror(errno);
      if (image >= 0) ::close(image);
      return;
    }
    // mkfs.btrfs --mixed -q -f <image>, quiet.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"mkfs.btrfs", "--mixed", "-q", "-f", image_.c_str(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "mkfs.btrfs", &actions, nullptr,
                                     const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned != 0) {
      why_ = std::string("run mkfs.btrfs (btrfs-progs): ") + std::strerror(spawned);
    } else if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
               WEXITSTATUS(status) != 0) {
      why_ = "mkfs.btrfs --mixed " + image_ + " failed (status " + std::to_string(status) + ")";
    } else {
      attachAndMount(image);
    }
    ::close(image);
  }

  void attachAndMount(int image) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      why_ = std::string("no loop device: open /dev/loop-control: ") + std::strerror(errno);
      return;
    }
    std::string device;
    // Another process may take the free device first: a few tries.
    for (int attempt = 0; attempt < 20 && loop_ < 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (number < 0) {
        why_ = std::string("no free loop device: ") + std::strerror(errno);
        break;
      }
      device = "/dev/loop" + std::to_string(number);
      const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        why_ = "no loop device: open " + device + ": " + std::strerror(errno);
        continue;
      }
      loop_config config{};
      config.fd = static_cast<uint32_t>(image);
      config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        loop_ = fd;
      } else {
        why_ = "attach " + image_ + " to " + device + ": " + std::strerror(errno);
        ::close(fd);
      }
    }
    ::close(control);
    if (loop_ < 0) return;
    if (::mount(device.c_str(), folder_.c_str(), "btrfs", 0, nullptr) == 0) {
      mounted_ = true;
      why_.clear();
    } else {
      why_ = "mount btrfs " + device + " on " + folder_.string() + ": " + std::strerror(errno);
    }
  }

  std::filesystem::path folder_;
  Kind kind_;
  bool mounted_ = false;
  std::string why_;
  // A btrfs disk's image file and loop device.
  std::string image_;
  int loop_ = -1;
};

}  // namespace morvi_test
