// os::dyld: the loader's image callbacks, as the phone's dynamic loader
// offers them, over this host's loader.
//
//  - registerFuncForAddImage() calls the callback at once for every image
//    loaded now, then for every image that dlopen() below loads later.
//    registerFuncForRemoveImage() calls its callback for every image that
//    dlclose() below unloads. Images loaded or unloaded around these two
//    functions (by ::dlopen directly) are not seen.
//  - An image is named by its header (the address of its ELF header as
//    mapped) and its slide (the loader's load bias).
//  - Callbacks run on the thread that registers or opens/closes, one at a
//    time (a lock is held); they must not call back into this class.
#pragma once

#include <cstdint>
#include <vector>

namespace os::dyld {

using ImageCallback = void (*)(const void* header, intptr_t slide);

struct Image {
  const void* header;
  intptr_t slide;
  bool operator==(const Image&) const = default;
};

void registerFuncForAddImage(ImageCallback callback);
void registerFuncForRemoveImage(ImageCallback callback);
// Drops every callback (for tests that start the engine again).
void resetCallbacks();

void* dlopen(const char* path, int flags);
int dlclose(void* handle);

// Every image loaded now, the program first.
std::vector<Image> loadedImages();
// The program's own image.
Image mainExecutable();

}  // namespace os::dyld
