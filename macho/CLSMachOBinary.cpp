/*
 * Maps an executable file, builds one slice object for each architecture in it, and derives an
 * identifier for the whole file from their UUIDs. The factories fill the object once, before
 * anyone else can see it, and later calls only read the slice list. The mapping is released in the
 * destructor, while slice objects handed out may live on.
 */
#include "macho/CLSMachOBinary.h"

#include <openssl/sha.h>

#include <algorithm>
#include <string_view>

std::shared_ptr<CLSMachOBinary> CLSMachOBinary::MachOBinaryWithPath(const std::string& path) {
  return initWithURL("file://" + path);
}

std::string CLSMachOBinary::pathFromURL(const std::string& url) {
  constexpr std::string_view kScheme = "file://";
  if (url.compare(0, kScheme.size(), kScheme) == 0) return url.substr(kScheme.size());
  if (!url.empty() && url[0] == '/') return url;
  return {};
}

std::shared_ptr<CLSMachOBinary> CLSMachOBinary::initWithURL(const std::string& url) {
  std::string path = pathFromURL(url);
  if (path.empty()) return nullptr;
  // The constructor is private, so std::make_shared cannot be used. If the open below fails, this
  // object's destructor still runs and passes file_ to CLSMachOFileClose().
  std::shared_ptr<CLSMachOBinary> binary(new CLSMachOBinary());
  binary->url_ = url;
  binary->path_ = path;
  if (!CLSMachOFileOpen(&binary->file_, path.c_str())) return nullptr;
  CLSMachOFileEnumerateSlices(&binary->file_, [&](const CLSMachOSliceRecord& slice) {
    binary->slices_.push_back(CLSMachOSlice::initWithSlice(slice));
  });
  return binary;
}

CLSMachOBinary::~CLSMachOBinary() {
  CLSMachOFileClose(&file_);
}

const std::string& CLSMachOBinary::instanceIdentifier() {
  if (!instanceIdentifier_) {
    // Sorts a copy of the pointers, because slices_ has to stay in file order for enumerateUUIDs()
    // and sliceForArchitecture().
    std::vector<std::shared_ptr<CLSMachOSlice>> sorted = slices_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a->architectureName() < b->architectureName();
    });
    std::string text;
    for (const auto& slice : sorted) text += slice->uuid();
    // Cached for good, since slices_ does not change after initWithURL(). A slice without a UUID
    // adds nothing to the text.
    instanceIdentifier_ = hashNSString(text);
  }
  return *instanceIdentifier_;
}

void CLSMachOBinary::enumerateUUIDs(
    const std::function<void(const std::string&, const std::string&)>& block) const {
  if (!block) return;
  for (const auto& slice : slices_) block(slice->uuid(), slice->architectureName());
}

std::shared_ptr<CLSMachOSlice> CLSMachOBinary::sliceForArchitecture(
    const std::string& architecture) const {
  for (const auto& slice : slices_) {
    if (slice->architectureName() == architecture) return slice;
  }
  return nullptr;
}

std::string CLSMachOBinary::hashNSString(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}
