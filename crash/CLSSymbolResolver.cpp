/*
 * Turns addresses recorded in an earlier run into symbol and library names. Both loaders end in
 * addBinaryImages, which gathers the recorded images into one list. For each frame,
 * updateStackFrame finds the recorded image around the address, looks for the same UUID in the
 * running process, shifts the address by the difference of the two bases and asks dladdr about the
 * result. The images have to be loaded before frames are updated, since without them no address
 * matches.
 */
#include "crash/CLSSymbolResolver.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSContext.h"
#include "crash/CLSFile.h"

bool CLSSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) return false;
  os::ErrorPtr error;
  auto sections =
      CLSFileReadSections(CLSContextLaunchFolder(), path.c_str(), false, nullptr, &error);
  // The read itself says why it took nothing (absent, unreadable).
  int readable = sections ? 0 : os::posixCode(error);
  // An error without a POSIX code becomes EIO, because addBinaryImages takes 0 to mean that the
  // file was read but held no record.
  if (!sections && readable == 0) readable = EIO;
  return addBinaryImages(sections, error, path, readable);
}

bool CLSSymbolResolver::loadBinaryImages(const os::HeldFolder& folder, const std::string& name,
                                         os::ErrorPtr* readError) {
  // Cleared before the first return, so the caller never sees a stale error.
  if (readError) *readError = nullptr;
  if (name.empty()) return false;
  os::ErrorPtr error;
  std::optional<os::Array> sections;
  if (auto bytes = folder.readFile(name, kCLSFileReadLimit); bytes.isHere())
    sections = CLSFileSectionsOf(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  else
    error = bytes.error();
  int readable = 0;
  if (!sections) {
    readable = os::posixCode(error);
    if (readable == 0) readable = EIO;
  }
  if (readError && !sections) *readError = error;
  return addBinaryImages(sections, error, folder.pathOf(name), readable);
}

bool CLSSymbolResolver::addBinaryImages(const std::optional<os::Array>& sections,
                                        const os::ErrorPtr& error, const std::string& path,
                                        int readable) {
  if (!sections || sections->empty()) {
    // Not a regular file: not read, and named where the report is packaged.
    if (!CLSFileNotRegularKind(error).empty()) return false;
    // The reason: the file's own, else it holds no record.
    const std::string reason = readable != 0 ? std::strerror(readable) : "no record in it";
    CLSConsoleLog("[Dozedudezar:Crash:SymbolResolver] failed to read binary image file " + path +
                  ": " + reason);
    return false;
  }
  for (const os::Value& section : *sections) {
    const os::Value* load = section.find("load");
    if (!load || !load->isDictionary()) continue;
    const os::Value* base = load->find("base");
    const os::Value* size = load->find("size");
    if (!base || !size || !base->isNumber() || !size->isNumber()) continue;
    // Images add to those of earlier loads. The append and the sort move elements, so pointers
    // obtained from loadedBinaryImageForPC do not outlive another load.
    binaryImages_.push_back(*load);
  }
  std::stable_sort(binaryImages_.begin(), binaryImages_.end(),
                   [](const os::Value& a, const os::Value& b) {
                     return a["base"].asUInt64() < b["base"].asUInt64();
                   });
  return true;
}

const os::Value* CLSSymbolResolver::loadedBinaryImageForPC(uint64_t pc) const {
  for (const os::Value& image : binaryImages_) {
    const uint64_t base = image["base"].asUInt64();
    const uint64_t size = image["size"].asUInt64();
    // The end is exclusive, and subtracting avoids an overflow of base + size. With base 0x1000
    // and size 0x200, 0x11ff matches and 0x1200 does not.
    if (base <= pc && pc - base < size) return &image;
  }
  return nullptr;
}

bool CLSSymbolResolver::fillInImageDetails(CLSBinaryImageDetails* details,
                                           const std::string& uuid) {
  if (!details || uuid.empty()) return false;
  auto it = loadedNow_.find(uuid);
  if (it == loadedNow_.end()) {
    CLSBinaryImageDetails found = {};
    std::optional<CLSBinaryImageDetails> entry;
    // A miss is stored too, as an empty entry, so an image loaded after the first lookup of its
    // UUID stays unknown to this resolver.
    if (CLSBinaryImageFindImageForUUID(uuid.c_str(), &found)) entry = found;
    it = loadedNow_.emplace(uuid, entry).first;
  }
  if (!it->second) return false;
  *details = *it->second;
  return true;
}

bool CLSSymbolResolver::updateStackFrame(CLSStackFrame& frame, bool returnAddress) {
  if (frame.address == 0) return false;
  const os::Value* image = loadedBinaryImageForPC(frame.address);
  if (!image) return false;
  const std::string* uuid = (*image)["uuid"].getString();
  CLSBinaryImageDetails details = {};
  if (!uuid || !fillInImageDetails(&details, *uuid)) return false;
  // Recorded base 0x1000, address 0x1234 and present base 0x5000 give 0x5234.
  uint64_t address = frame.address - (*image)["base"].asUInt64() + details.baseAddress;
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(address), &info)) return false;
  if (returnAddress && info.dli_saddr && reinterpret_cast<uint64_t>(info.dli_saddr) == address) {
    // A return address just past the end of a function belongs to it.
    address -= 2;
    // The second lookup replaces info, so name and offset both describe the preceding function:
    // 0x5040 becomes 0x503e, offset 0x3e from a start at 0x5000.
    if (!dladdr(reinterpret_cast<void*>(address), &info)) return false;
  }
  // dladdr can find the library without finding a symbol. The names then stay as they were, but
  // the library is still filled in and the result is true.
  if (info.dli_sname) {
    frame.symbol = info.dli_sname;
    frame.rawSymbol = info.dli_sname;
  }
  const uint64_t start = reinterpret_cast<uint64_t>(info.dli_saddr);
  if (info.dli_saddr && address > start) frame.offset = address - start;
  if (const std::string* path = (*image)["path"].getString()) {
    size_t slash = path->rfind('/');
    frame.library = slash == std::string::npos ? *path : path->substr(slash + 1);
  }
  return true;
}

std::shared_ptr<CLSStackFrame> CLSSymbolResolver::frameForAddress(uint64_t address) {
  auto frame = CLSStackFrame::stackFrameWithAddress(address);
  // The default argument applies here, so the address is treated as a return address.
  return updateStackFrame(*frame) ? frame : nullptr;
}
