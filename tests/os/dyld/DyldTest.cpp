#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string>
#include <vector>

#include "os/dyld/Dyld.h"

namespace {

std::vector<os::dyld::Image> gAdded, gRemoved;

void added(const void* header, intptr_t slide) {
  gAdded.push_back({header, slide});
}
void removed(const void* header, intptr_t slide) {
  gRemoved.push_back({header, slide});
}

}  // namespace

TEST(DyldTest, CallbacksSeeLoadedOpenedAndClosedImages) {
  os::dyld::resetCallbacks();
  gAdded.clear();
  gRemoved.clear();
  os::dyld::registerFuncForAddImage(added);
  os::dyld::registerFuncForRemoveImage(removed);
  auto now = os::dyld::loadedImages();
  EXPECT_EQ(now, gAdded);
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now.front(), os::dyld::mainExecutable());
  // Every header is an ELF header at the slide plus its first segment.
  for (const auto& image : now) {
    EXPECT_EQ(0, memcmp(image.header, ELFMAG, SELFMAG));
  }

  // A library nothing else holds: libm is linked already, so use one that is
  // not (the test library of the loader is the C library's own helper).
  void* handle = os::dyld::dlopen("libutil.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!handle) GTEST_SKIP() << "no spare library to load";
  size_t afterOpen = gAdded.size();
  EXPECT_EQ(now.size() + 1, afterOpen);
  EXPECT_EQ(0, os::dyld::dlclose(handle));
  EXPECT_EQ(1u, gRemoved.size());
  if (!gRemoved.empty()) {
    EXPECT_EQ(gAdded.back(), gRemoved.back());
  }
  EXPECT_EQ(nullptr, os::dyld::dlopen("/nonexistent/lib.so", RTLD_NOW));
  os::dyld::resetCallbacks();
}
