/*
 * Reports images that come and go in the host loader to registered callbacks. dlopen and dlclose
 * list the loaded images before and after the real loader call and announce the difference, so
 * libraries pulled in or released as dependencies are reported too. One process-wide mutex covers
 * both callback lists and the whole compare-and-announce pass.
 */
#include "os/dyld/Dyld.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <mutex>

namespace os::dyld {
namespace {

// Re-entrant by design: the image callbacks run with it held, so that they
// see the images in the order they came and went, and a callback may load
// or unload a library itself.
std::recursive_mutex& lock() {
  static auto* mu = new std::recursive_mutex();
  return *mu;
}

std::vector<ImageCallback>& addCallbacks() {
  static auto* callbacks = new std::vector<ImageCallback>();
  return *callbacks;
}

std::vector<ImageCallback>& removeCallbacks() {
  static auto* callbacks = new std::vector<ImageCallback>();
  return *callbacks;
}

int collect(struct dl_phdr_info* info, size_t, void* data) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    // The segment that maps file offset 0 holds the ELF header. With load bias 0 and p_vaddr
    // 0x400000 the header is 0x400000 and the slide 0; an image with no such segment is left out.
    if (ph.p_type == PT_LOAD && ph.p_offset == 0) {
      static_cast<std::vector<Image>*>(data)->push_back(
          {reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr),
           static_cast<intptr_t>(info->dlpi_addr)});
      break;
    }
  }
  // Zero tells dl_iterate_phdr to go on to the next image.
  return 0;
}

bool contains(const std::vector<Image>& images, const Image& image) {
  return std::find(images.begin(), images.end(), image) != images.end();
}

}  // namespace

std::vector<Image> loadedImages() {
  std::vector<Image> images;
  dl_iterate_phdr(collect, &images);
  return images;
}

Image mainExecutable() {
  auto images = loadedImages();
  return images.empty() ? Image{nullptr, 0} : images.front();
}

void registerFuncForAddImage(ImageCallback callback) {
  if (!callback) return;
  std::lock_guard<std::recursive_mutex> hold(lock());
  // Added and replayed under one lock, so an image that another thread opens through dlopen below
  // is announced to this callback either by the replay or by that dlopen, not by both.
  addCallbacks().push_back(callback);
  for (const auto& image : loadedImages()) callback(image.header, image.slide);
}

void registerFuncForRemoveImage(ImageCallback callback) {
  if (!callback) return;
  std::lock_guard<std::recursive_mutex> hold(lock());
  removeCallbacks().push_back(callback);
}

void resetCallbacks() {
  std::lock_guard<std::recursive_mutex> hold(lock());
  addCallbacks().clear();
  removeCallbacks().clear();
}

void* dlopen(const char* path, int flags) {
  std::lock_guard<std::recursive_mutex> hold(lock());
  auto before = loadedImages();
  void* handle = ::dlopen(path, flags);
  if (!handle) return nullptr;
  for (const auto& image : loadedImages()) {
    if (contains(before, image)) continue;
    for (auto callback : addCallbacks()) callback(image.header, image.slide);
  }
  return handle;
}

int dlclose(void* handle) {
  std::lock_guard<std::recursive_mutex> hold(lock());
  auto before = loadedImages();
  int result = ::dlclose(handle);
  auto after = loadedImages();
  for (const auto& image : before) {
    // Still mapped, for instance because another handle refers to it: dlclose only dropped a
    // reference.
    if (contains(after, image)) continue;
    for (auto callback : removeCallbacks()) callback(image.header, image.slide);
  }
  return result;
}

}  // namespace os::dyld
