/*
 * Tracks the ELF images of the process in two places: a fixed array of slots in the writable
 * context, which an address lookup scans without a lock, and a record file of load and unload
 * entries. A loader callback reads the image's headers, updates the slots on the calling thread
 * and leaves the file writing to a queue. Tasks on that queue open, write and close the record
 * file; CLSBinaryImageInit() resets it and the slots before it registers the callbacks. The
 * remaining functions find or describe an image straight from the loader.
 */
#include "crash/CLSBinaryImage.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crash/CLSEHFrameHeader.h"
#include "crash/CLSFile.h"
#include "crash/CLSSDKLog.h"
#include "os/dispatch/Dispatch.h"
#include "os/dyld/Dyld.h"
#include "os/foundation/Bundle.h"

namespace {

// The holder is allocated once and not freed, so it is still there for images unloaded while the
// process exits.
os::dispatch::QueuePtr& binaryImageQueue() {
  static auto* queue = new os::dispatch::QueuePtr();
  return *queue;
}

os::dispatch::QueuePtr queue() {
  if (CLSContextQueues().binaryImages) return CLSContextQueues().binaryImages;
  auto& q = binaryImageQueue();
  if (!q) q = os::dispatch::Queue::serial("com.morvi.crash.binary-images");
  return q;
}

bool gCallbacksRegistered = false;
// Whether this start of the engine has said on the console that its image
// record could not be written: once is enough, however many images follow.
std::atomic<bool> gRecordFailureSaid{false};

const char* recordPath() {
  return _clsContext.readonly ? _clsContext.readonly->binaryImagesPath : nullptr;
}

void sayRecordFailure(const char* what, int error) {
  if (gRecordFailureSaid.exchange(true)) return;
  CLSFileLogFailure(what, recordPath(), error);
}

// The address of an allocated section named "__crash_info" in the image's
// file, 0 when none. Only a file the loader named by an absolute path is
// read: the kernel's own image ("linux-vdso.so.1") has no file, and a name
// without its folder would be looked up in the working folder, which may
// hold anything under it.
uint64_t crashInfoFromFile(const std::string& path, intptr_t slide) {
  if (path.empty() || path[0] != '/') return 0;
  // O_NONBLOCK keeps the open from hanging on a FIFO at that path; the S_ISREG test below then
  // turns away anything that is not a regular file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  uint64_t found = 0;
  struct stat st;
  Elf64_Ehdr eh;
  // The section headers are read into an array of Elf64_Shdr, so the entry size must match.
  // Requiring e_shstrndx below e_shnum also rules out a file with no sections.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && pread(fd, &eh, sizeof eh, 0) == sizeof eh &&
      memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64 &&
      eh.e_shentsize == sizeof(Elf64_Shdr) && eh.e_shstrndx < eh.e_shnum) {
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    const uint64_t tableSize = uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr);
    // Written as a subtraction after checking the offset, because offset plus size from a damaged
    // header could wrap around and pass.
    if (eh.e_shoff <= fileSize && tableSize <= fileSize - eh.e_shoff &&
        pread(fd, sections.data(), tableSize, static_cast<off_t>(eh.e_shoff)) ==
            static_cast<ssize_t>(tableSize)) {
      const Elf64_Shdr& names = sections[eh.e_shstrndx];
      if (names.sh_offset <= fileSize && names.sh_size <= fileSize - names.sh_offset &&
          names.sh_size < (1u << 24)) {
        std::string strings(names.sh_size, '\0');
        if (pread(fd, strings.data(), names.sh_size, static_cast<off_t>(names.sh_offset)) ==
            static_cast<ssize_t>(names.sh_size)) {
          for (const auto& s : sections) {
            // Only allocated sections have an address in memory. A std::string ends in a NUL, so
            // strcmp() stops even when the last name in the table is unterminated.
            if (s.sh_name >= strings.size() || !(s.sh_flags & SHF_ALLOC)) continue;
            if (strcmp(strings.c_str() + s.sh_name, "__crash_info") == 0 &&
                s.sh_size >= sizeof(CLSCrashInfoRecord)) {
              found = static_cast<uint64_t>(slide) + s.sh_addr;
              break;
            }
          }
        }
      }
    }
  }
  close(fd);
  return found;
}

void storeNode(bool loaded, const CLSBinaryImageDetails& details) {
  CLSWritableContext* writable = _clsContext.writable;
  if (!writable) {
    CLS_LOG_WARN("Error: Writable context is NULL\n");
    return;
  }
  for (auto& node : writable->binaryImages) {
    if (loaded) {
      uint64_t expected = 0;
      // The exchange claims a free slot, one whose base is 0, so two threads loading images cannot
      // take the same one. The size is still 0 at this point, so a lookup does not match the slot
      // until the size is stored.
      if (!node.baseAddress.compare_exchange_strong(expected, details.baseAddress)) continue;
      const auto index = static_cast<uint32_t>(&node - writable->binaryImages) + 1;
      // The high water mark is one past the highest slot used since the last init: claiming slot 4
      // raises it to at least 5, and a lookup then covers slots 0 to 4. A failed exchange reloads
      // high, so the loop ends if another thread has already gone further.
      uint32_t high = writable->binaryImageHighWater.load();
      while (high < index && !writable->binaryImageHighWater.compare_exchange_weak(high, index)) {
      }
      node.size = details.size;
      node.ehFrame = details.ehFrame;
      node.unwindInfo = details.unwindInfo;
      node.crashInfo = details.crashInfo;
      std::atomic_thread_fence(std::memory_order_seq_cst);
      return;
    }
    uint64_t expected = details.baseAddress;
    if (node.baseAddress.load() != expected) continue;
    // Zeroed first, so lookups stop matching while the slot is being given up; only then is the
    // base cleared, which frees the slot for another image.
    node.size = 0;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!node.baseAddress.compare_exchange_strong(expected, 0)) {
      CLS_LOG_WARN("Error: Failed to swap during image unload\n");
      return;
    }
    node.ehFrame = 0;
    node.unwindInfo = 0;
    node.crashInfo = 0;
    return;
  }
  CLS_LOG_WARN("Error: Unable to track a %s node %p\n", loaded ? "loaded" : "unloaded",
               details.header);
}

void writeBundleEntries(CLSFile* file, const std::string& path) {
  // As for its sections: no bundle is read by a name without its folder.
  if (path.empty() || path[0] != '/') return;
  // Only frameworks outside /System get bundle entries. For "/app/A.framework/A" the bundle folder
  // is "/app/A.framework".
  if (path.rfind("/System", 0) == 0 || path.find(".framework") == std::string::npos) return;
  auto bundle = os::Bundle::bundleWithPath(path.substr(0, path.find_last_of('/')));
  if (!bundle) return;
  for (auto [key, infoKey] :
       {std::pair{"bundle_id", "CFBundleIdentifier"}, std::pair{"build_version", "CFBundleVersion"},
        std::pair{"display_version", "CFBundleShortVersionString"}}) {
    std::string value = bundle->objectForInfoDictionaryKey(infoKey).asString();
    CLSFileWriteHashEntryNSString(file, key, value);
  }
}

CLSFile& recordFile() {
  static CLSFile noContext = {-1, 0, false, false, nullptr, 0, 0, nullptr, 0};
  return _clsContext.writable ? _clsContext.writable->binaryImageFile : noContext;
}

// openedNow tells the caller that it has to close the file. During CLSBinaryImageInit() the file
// is opened ahead and stays open across the first records; later each record opens and closes it
// itself.
bool openIfNeeded(bool* openedNow) {
  *openedNow = false;
  CLSFile& file = recordFile();
  if (CLSFileIsOpen(&file)) return true;
  if (!_clsContext.readonly || !_clsContext.readonly->binaryImagesPath) return false;
  if (!CLSFileInitWithPath(&file, CLSContextLaunchFolder(), _clsContext.readonly->binaryImagesPath,
                           false))
    return false;
  *openedNow = true;
  return true;
}

void recordSlice(bool loaded, const CLSBinaryImageDetails& details, const std::string& path) {
  bool openedNow = false;
  if (!openIfNeeded(&openedNow)) {
    const int error = errno;
    CLS_LOG_WARN("Error: unable to open binary image log file\n");
    if (recordPath()) sayRecordFailure("open the record", error);
    return;
  }
  CLSFile& file = recordFile();
  CLSFileWriteSectionStart(&file, loaded ? "load" : "unload");
  CLSFileWriteHashStart(&file);
  CLSFileWriteHashEntryString(&file, "path", path.c_str());
  if (loaded) writeBundleEntries(&file, path);
  CLSBinaryImageRecordDetails(&file, &details);
  CLSFileWriteHashEnd(&file);
  CLSFileWriteSectionEnd(&file);
  const int error = file.error;
  if (openedNow) CLSFileClose(&file);
  if (error != 0) sayRecordFailure("write the record", error);
}

}  // namespace

// The caller sets header and slide and zeroes the rest: unwindInfo and ehFrame are written only
// when the image has a PT_GNU_EH_FRAME segment. The headers are read from mapped memory, so the
// image must still be loaded.
bool CLSBinaryImageFillInImageDetails(CLSBinaryImageDetails* details) {
  if (!details || reinterpret_cast<uintptr_t>(details->header) < 4096) return false;
  const auto* base = static_cast<const uint8_t*>(details->header);
  const auto slide = static_cast<uint64_t>(details->slide);
  Elf64_Ehdr eh;
  memcpy(&eh, base, sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_phentsize != sizeof(Elf64_Phdr)) {
    return false;
  }
  details->baseAddress = reinterpret_cast<uintptr_t>(base);
  CLSMachOSliceRecord slice;
  slice.header = details->baseAddress;
  slice.size = UINT64_MAX - details->baseAddress;
  slice.loaded = true;
  uint8_t uuid[16];
  details->uuid[0] = 0;
  if (CLSMachOSliceUUID(&slice, uuid)) {
    std::string text = CLSMachOUUIDString(uuid);
    memcpy(details->uuid, text.c_str(), 33);
  }
  details->encrypted = false;
  details->sdkVersion = {};
  details->minimumOSVersion = {};
  uint64_t end = details->baseAddress;
  const uint8_t* table = base + eh.e_phoff;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    memcpy(&ph, table + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      // The size runs to the end of the last executable segment, so data segments after it are
      // left out. With base and slide 0x10000, a segment at 0x2000 of 0x3000 bytes gives an end of
      // 0x15000 and a size of 0x5000.
      end = std::max<uint64_t>(end, slide + ph.p_vaddr + ph.p_memsz);
    } else if (ph.p_type == PT_GNU_EH_FRAME) {
      details->unwindInfo = slide + ph.p_vaddr;
      const auto* hdr = reinterpret_cast<const uint8_t*>(details->unwindInfo);
      // The header starts with a version byte and three encoding bytes; the .eh_frame pointer
      // follows at offset 4, in the encoding named by byte 1.
      const uint8_t* at = hdr + 4;
      uint64_t ehFrame = 0;
      if (hdr[0] == 1 && CLSEHFrameHeaderReadValue(&at, hdr[1], details->unwindInfo, &ehFrame)) {
        details->ehFrame = ehFrame;
      }
    }
  }
  details->size = end - details->baseAddress;
  details->crashInfo = crashInfoFromFile(CLSMachOImagePath(details->header), details->slide);
  return true;
}

bool CLSBinaryImageRecordDetails(CLSFile* file, const CLSBinaryImageDetails* details) {
  bool ok = CLSFileWriteHashEntryString(file, "uuid", details->uuid);
  // The write stands left of && so that it happens even when an earlier one failed.
  ok = CLSFileWriteHashEntryUint64(file, "base", details->baseAddress) && ok;
  return CLSFileWriteHashEntryUint64(file, "size", details->size) && ok;
}

void CLSBinaryImageChanged(bool loaded, const void* header, intptr_t slide) {
  // An unloaded image may already be unmapped: its facts are the ones kept
  // when it was loaded.
  static auto* mu = new std::mutex();
  static auto* loadedImages =
      new std::map<const void*, std::pair<CLSBinaryImageDetails, std::string>>();
  CLSBinaryImageDetails details = {};
  std::string path;
  if (loaded) {
    details.header = header;
    details.slide = slide;
    if (!CLSBinaryImageFillInImageDetails(&details)) return;
    path = CLSMachOImagePath(header);
    std::lock_guard<std::mutex> hold(*mu);
    (*loadedImages)[header] = {details, path};
  } else {
    std::lock_guard<std::mutex> hold(*mu);
    auto it = loadedImages->find(header);
    if (it == loadedImages->end()) return;
    details = it->second.first;
    path = it->second.second;
    loadedImages->erase(it);
  }
  // The slots change before this call returns, so a lookup sees the image at once. The record
  // follows later and works on copies of details and path, because the image may be gone by then.
  storeNode(loaded, details);
  queue()->async([loaded, details, path] { recordSlice(loaded, details, path); });
}

void CLSBinaryImageAddedCallback(const void* header, intptr_t slide) {
  CLSBinaryImageChanged(true, header, slide);
}

void CLSBinaryImageRemovedCallback(const void* header, intptr_t slide) {
  CLSBinaryImageChanged(false, header, slide);
}

void CLSBinaryImageInit() {
  CLSWritableContext* writable = _clsContext.writable;
  if (writable) {
    memset(static_cast<void*>(&writable->binaryImageFile), 0, sizeof writable->binaryImageFile);
    // Descriptor 0 is a valid one, so the zeroing above is not enough to mark the file closed.
    writable->binaryImageFile.fd = -1;
    writable->binaryImageHighWater.store(0);
    for (auto& node : writable->binaryImages) {
      node.baseAddress.store(0);
      node.size = node.ehFrame = node.unwindInfo = node.crashInfo = 0;
    }
  }
  // Queued ahead of the records that the callbacks below add, with the closing task queued after
  // them, so the first batch shares one open file.
  queue()->async([] {
    gRecordFailureSaid.store(false);
    const char* path = recordPath();
    if (!CLSUnlinkIfExists(CLSContextLaunchFolder(), path)) {
      const int error = errno;
      CLS_LOG_WARN("Unable to reset the binary image log file %s\n", strerror(error));
      if (path) CLSFileLogFailure("remove the earlier record", path, error);
    }
    bool openedNow = false;
    if (!openIfNeeded(&openedNow)) {
      const int error = errno;
      CLS_LOG_WARN("Error: Unable to open the binary image log file during init\n");
      if (path) sayRecordFailure("open the record", error);
    }
  });
  if (!gCallbacksRegistered) {
    gCallbacksRegistered = true;
    os::dyld::registerFuncForAddImage(CLSBinaryImageAddedCallback);
    os::dyld::registerFuncForRemoveImage(CLSBinaryImageRemovedCallback);
  } else {
    // A new start of the engine in the same process: report the images of
    // now again, as a first registration does.
    for (const auto& image : os::dyld::loadedImages()) {
      CLSBinaryImageAddedCallback(image.header, image.slide);
    }
  }
  queue()->async([] {
    CLSFile& file = recordFile();
    if (CLSFileIsOpen(&file)) CLSFileClose(&file);
  });
}

void CLSBinaryImageWaitForRecords() {
  // An empty task run in turn: it returns once the records queued earlier have been handled.
  queue()->sync([] {});
}

bool CLSBinaryImageSafeFindImageForAddress(uint64_t address, CLSBinaryImageRuntimeNode* node) {
  if (!CLSContextIsInitialized() || address == 0 || !node || !_clsContext.writable) return false;
  const uint32_t high =
      std::min<uint32_t>(_clsContext.writable->binaryImageHighWater.load(), kCLSBinaryImageCount);
  for (uint32_t i = 0; i < high; ++i) {
    const auto& candidate = _clsContext.writable->binaryImages[i];
    uint64_t base = candidate.baseAddress.load(std::memory_order_acquire);
    if (base == 0) continue;
    uint64_t size = candidate.size;
    // Testing base <= address first keeps the subtraction from wrapping. With base 0x1000 and size
    // 0x500, 0x14ff matches and 0x1500 does not.
    if (base <= address && address - base < size) {
      node->baseAddress.store(base);
      node->size = size;
      node->ehFrame = candidate.ehFrame;
      node->unwindInfo = candidate.unwindInfo;
      node->crashInfo = candidate.crashInfo;
      return true;
    }
  }
  return false;
}

bool CLSBinaryImageHasUnwindInfo(const CLSBinaryImageRuntimeNode* node) {
  // 0 means the image had no such segment; other values below 4096 are not taken for an address
  // either.
  return node && node->unwindInfo >= 4096;
}

bool CLSBinaryImageFindImageForUUID(const char* uuid, CLSBinaryImageDetails* details) {
  if (!uuid || !details) {
    CLS_LOG_WARN("null input\n");
    return false;
  }
  // Goes through the loader's list, not the slots. Each candidate is examined in full, including
  // its file on disk, until one matches.
  for (const auto& image : os::dyld::loadedImages()) {
    CLSBinaryImageDetails candidate = {};
    candidate.header = image.header;
    candidate.slide = image.slide;
    if (!CLSBinaryImageFillInImageDetails(&candidate)) continue;
    // Comparing 33 characters takes in the terminator after the 32 of the UUID text, so a longer
    // text does not match by its prefix.
    if (strncmp(candidate.uuid, uuid, 33) == 0) {
      *details = candidate;
      return true;
    }
  }
  return false;
}

bool CLSBinaryImageRecordMainExecutable(CLSFile* file) {
  auto image = os::dyld::mainExecutable();
  CLSBinaryImageDetails details = {};
  details.header = image.header;
  details.slide = image.slide;
  // Checked before the section is started, so an unreadable image leaves nothing half written in
  // the file.
  if (!CLSBinaryImageFillInImageDetails(&details)) return false;
  CLSMachOSliceRecord slice = CLSMachOExecutableHeader();
  CLSFileWriteSectionStart(file, "executable");
  CLSFileWriteHashStart(file);
  CLSFileWriteHashEntryString(file, "architecture", CLSMachOSliceArchitectureName(&slice));
  CLSBinaryImageRecordDetails(file, &details);
  CLSFileWriteHashEntryBoolean(file, "encrypted", details.encrypted);
  std::string minimum = CLSMachOVersionString(&details.minimumOSVersion);
  std::string built = CLSMachOVersionString(&details.sdkVersion);
  CLSFileWriteHashEntryString(file, "minimum_sdk_version", minimum.c_str());
  CLSFileWriteHashEntryString(file, "built_sdk_version", built.c_str());
  CLSFileWriteHashEnd(file);
  return CLSFileWriteSectionEnd(file);
}
