/*
 * Opens a debug-symbol bundle, loads its property list and maps the binary found in its DWARF
 * folder. The factory does all the file reading; the getters then answer from the stored
 * dictionary and binary. Without a binary the object is still usable, and the UUID enumeration
 * makes no calls.
 */
#include "macho/CLSdSYM.h"

#include <dirent.h>

#include <string_view>

#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"

namespace {

// The first entry of `dir` in the order the directory gives, or "".
std::string firstEntry(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::string name;
  while (dirent* entry = ::readdir(d)) {
    std::string_view n = entry->d_name;
    if (n == "." || n == "..") continue;
    // The view points into the directory entry, so the name is copied before closedir() frees it.
    name = n;
    break;
  }
  ::closedir(d);
  return name;
}

}  // namespace

std::shared_ptr<CLSdSYM> CLSdSYM::initWithURL(const std::string& url) {
  std::string path = CLSMachOBinary::pathFromURL(url);
  if (path.empty() || !os::FileManager::isDirectory(path)) return nullptr;
  auto bundle = os::Bundle::bundleWithPath(path);
  if (!bundle) return nullptr;
  std::string dwarf = path + "/Contents/Resources/DWARF";
  if (!os::FileManager::isDirectory(dwarf)) return nullptr;
  auto dsym = std::make_shared<CLSdSYM>();
  dsym->bundle_ = bundle;
  std::string contentsInfo = path + "/Contents/Info.plist";
  // When this file exists it decides alone: if it does not parse to a dictionary, info_ stays
  // empty and the bundle's own dictionary is not consulted.
  if (os::FileManager::exists(contentsInfo)) {
    os::Value info = os::PropertyList::readFile(contentsInfo);
    if (const auto* dict = info.getDictionary()) {
      dsym->info_ = *dict;
    }
  } else {
    dsym->info_ = bundle->infoDictionary();
  }
  std::string entry = firstEntry(dwarf);
  if (!entry.empty()) dsym->binary_ = CLSMachOBinary::MachOBinaryWithPath(dwarf + "/" + entry);
  return dsym;
}

// A key that is absent and a value that is not a string both answer "".
std::string CLSdSYM::infoString(const char* key) const {
  auto it = info_.find(key);
  if (it == info_.end()) return {};
  const std::string* s = it->second.getString();
  return s ? *s : std::string();
}

std::string CLSdSYM::bundleIdentifier() const {
  std::string identifier = infoString("CFBundleIdentifier");
  constexpr std::string_view kMarker = ".dsym.";
  size_t at = identifier.find(kMarker);
  // With "com.apple.xcode.dsym.com.example.app" the marker is at 15, so 15 + 6 = 21 characters go
  // and "com.example.app" remains.
  if (at != std::string::npos) identifier.erase(0, at + kMarker.size());
  return identifier;
}

std::string CLSdSYM::bundleVersion() const {
  return infoString("CFBundleVersion");
}

std::string CLSdSYM::shortBundleVersion() const {
  return infoString("CFBundleShortVersionString");
}

void CLSdSYM::enumerateUUIDs(
    const std::function<void(const std::string&, const std::string&)>& block) const {
  if (binary_) binary_->enumerateUUIDs(block);
}
