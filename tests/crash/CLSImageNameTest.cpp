// The image reader and names the loader gives without a folder: the
// kernel's own image ("linux-vdso.so.1") and a library loaded by a relative
// name. Whatever the working folder holds under those names (links to a
// file elsewhere) is never opened; the images themselves stay in the table,
// read from memory. Judged by inotify on the outside files.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash/CLSBinaryImage.h"
#include "os/dyld/Dyld.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names of the watched files that were opened or read, one per event.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool watch(const std::string& path) {
    const int wd = ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS);
    if (wd < 0) return false;
    if (static_cast<size_t>(wd) >= names_.size()) names_.resize(wd + 1);
    names_[wd] = path;
    return true;
  }
  std::vector<std::string> events() {
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->wd >= 0 && static_cast<size_t>(event->wd) < names_.size()
                                     ? names_[event->wd]
                                     : "?";
        seen.push_back(name + ((event->mask & IN_OPEN) ? " opened" : " read"));
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return seen;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

class CLSImageNameTest : public ::testing::Test {
 protected:
  CLSImageNameTest() : dir_("crash-image-names") {
    crash_test::startContext(dir_.path().string());
    record_ = dir_.path().string() + "/binary_images.clsrecord";
    _clsContext.readonly->binaryImagesPath = CLSDuplicateString(record_.c_str());
    _clsContext.readonly->initialized.store(1);
    CLSBinaryImageInit();
    CLSBinaryImageWaitForRecords();
    home_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~CLSImageNameTest() override {
    CLSBinaryImageWaitForRecords();
    if (home_ >= 0) {
      EXPECT_EQ(0, ::fchdir(home_));
      ::close(home_);
    }
  }
  morvi_test::ScopedTempDir dir_;
  std::string record_;
  int home_ = -1;
};

TEST_F(CLSImageNameTest, NothingIsOpenedByANameWithoutAFolder) {
  const fs::path root = dir_.path();
  // Files elsewhere, each of which a link in the working folder names.
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  const fs::path elf = outside / "an-image";
  fs::copy_file(CRASH_TEST_IMAGE, elf);
  const fs::path kernelNamed = outside / "kernel-named";
  fs::copy_file(CRASH_TEST_IMAGE, kernelNamed);
  const fs::path plist = outside / "Info.plist";
  std::ofstream(plist) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                          "<key>CFBundleIdentifier</key><string>net.elsewhere</string>"
                          "</dict></plist>\n";

  // A library loaded by a name relative to the folder it was loaded from.
  const fs::path from = root / "from";
  fs::create_directories(from / "img.framework");
  fs::copy_file(CRASH_TEST_IMAGE, from / "img.framework" / "libimage.so");
  ASSERT_EQ(0, ::chdir(from.c_str()));
  void* handle = os::dyld::dlopen("img.framework/libimage.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle) << dlerror();
  auto function = reinterpret_cast<uint64_t>(dlsym(handle, "crash_test_image_function"));
  ASSERT_NE(0u, function);
  Dl_info where;
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(function), &where));
  ASSERT_EQ(std::string("img.framework/libimage.so"), where.dli_fname);

  // The working folder now holds, under each such name, a link to a file
  // elsewhere.
  const fs::path work = root / "work";
  fs::create_directories(work / "img.framework");
  fs::create_symlink(kernelNamed, work / "linux-vdso.so.1");
  fs::create_symlink(elf, work / "img.framework" / "libimage.so");
  fs::create_symlink(plist, work / "img.framework" / "Info.plist");
  ASSERT_EQ(0, ::chdir(work.c_str()));

  OpenWatch watch;
  ASSERT_TRUE(watch.ok()) << strerror(errno);
  ASSERT_TRUE(watch.watch(elf.string()));
  ASSERT_TRUE(watch.watch(kernelNamed.string()));
  ASSERT_TRUE(watch.watch(plist.string()));
  // A new start of the engine reports every image loaded now again, and a
  // lookup by build id reads every image once more.
  CLSBinaryImageInit();
  CLSBinaryImageWaitForRecords();
  CLSBinaryImageDetails found = {};
  EXPECT_FALSE(CLSBinaryImageFindImageForUUID("00000000000000000000000000000000", &found));
  CLSBinaryImageWaitForRecords();
  EXPECT_EQ(std::vector<std::string>{}, watch.events());

  // Both images are in the table, read from memory; the library's own
  // crash information is not looked for in a file of that name.
  CLSBinaryImageRuntimeNode node;
  ASSERT_TRUE(CLSBinaryImageSafeFindImageForAddress(function, &node));
  EXPECT_EQ(reinterpret_cast<uint64_t>(where.dli_fbase), node.baseAddress.load());
  EXPECT_EQ(0u, node.crashInfo);
  const uint64_t vdso = getauxval(AT_SYSINFO_EHDR);
  ASSERT_NE(0u, vdso);
  bool vdsoRecorded = false;
  for (const auto& image : os::dyld::loadedImages()) {
    if (reinterpret_cast<uint64_t>(image.header) != vdso) continue;
    CLSBinaryImageDetails details = {};
    details.header = image.header;
    details.slide = image.slide;
    ASSERT_TRUE(CLSBinaryImageFillInImageDetails(&details));
    EXPECT_EQ(0u, details.crashInfo);
    vdsoRecorded = true;
  }
  EXPECT_TRUE(vdsoRecorded);
  const std::string record = slurp(record_);
  EXPECT_NE(std::string::npos, record.find("\"path\":\"linux-vdso.so.1\"")) << record;
  EXPECT_NE(std::string::npos, record.find("\"path\":\"img.framework/libimage.so\"")) << record;
  EXPECT_EQ(std::string::npos, record.find("net.elsewhere")) << record;
  EXPECT_EQ(std::vector<std::string>{}, watch.events());

  // The outside files are as they were.
  EXPECT_EQ(slurp(CRASH_TEST_IMAGE), slurp(elf));
  EXPECT_EQ(slurp(CRASH_TEST_IMAGE), slurp(kernelNamed));
  ASSERT_EQ(0, os::dyld::dlclose(handle));
  CLSBinaryImageWaitForRecords();
}

}  // namespace
