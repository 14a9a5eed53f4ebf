// A small tmpfs that keeps every access time (strictatime), mounted in a
// test's own folder and unmounted when the object goes: any read of a file
// on it shows in the file's access time. Mounting needs the right to
// mount; where it is refused, mounted() is false and why() says why, so the
// test can skip with that reason.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace morvi_test {

class StrictAtimeMount {
 public:
  explicit StrictAtimeMount(const std::filesystem::path& path, const char* size = "8m")
      : path_(path) {
    std::filesystem::create_directories(path);
    const std::string options = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", path.c_str(), "tmpfs", MS_STRICTATIME | MS_NOSUID | MS_NODEV,
                options.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~StrictAtimeMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  StrictAtimeMount(const StrictAtimeMount&) = delete;
  StrictAtimeMount& operator=(const StrictAtimeMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace morvi_test
