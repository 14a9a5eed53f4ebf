#include "os/foundation/Bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "os/foundation/FileManager.h"
#include "os/foundation/Found.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Strings.h"

namespace os {
namespace {

struct MainState {
  std::mutex mu;
  std::string path;
  std::shared_ptr<Bundle> bundle;
};

MainState& mainState() {
  static MainState* s = new MainState;
  return *s;
}

Dictionary asText(const Dictionary& d);

// The value with every string in it (dictionary keys too) made text: a
// property list may carry bytes of another encoding (an XML file saved as
// Latin-1, a binary one's byte strings), and what the bundle answers is
// always valid UTF-8.
Value asText(const Value& value) {
  if (const std::string* s = value.getString()) {
    if (Strings::isValidUTF8(*s)) return value;
    return Value(Strings::textFromBytes(*s));
  }
  if (const Array* a = value.getArray()) {
    Array out;
    out.reserve(a->size());
    for (const auto& v : *a) out.push_back(asText(v));
    return Value(std::move(out));
  }
  if (const Dictionary* d = value.getDictionary()) return Value(asText(*d));
  return value;
}

Dictionary asText(const Dictionary& d) {
  Dictionary out;
  for (const auto& [k, v] : d) out[Strings::textFromBytes(k)] = asText(v);
  return out;
}

// How often a call that reads a bundle's file is made before a failure that is
// not its absence is taken as lasting for the run, and the first pause
// before a call made again (each pause four times the one before).
constexpr int kReadTries = 4;
constexpr std::chrono::milliseconds kReadPause{10};

void pauseBefore(int again) {
  std::this_thread::sleep_for(kReadPause * (1 << (2 * again)));
}

}  // namespace

std::optional<Data> Bundle::readFile(const std::string& file, int* failure) {
  int fd = -1;
  for (int failed = 0; (fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC)) < 0;) {
    *failure = errno;
    if (errno == EINTR) continue;
    if (!failsForNow(*failure) || ++failed == kReadTries) return std::nullopt;
    pauseBefore(failed - 1);
  }
  Data out;
  uint8_t buffer[16384];
  off_t at = 0;
  for (int failed = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0) {
      *failure = errno;
      if (errno == EINTR) continue;
      if (!failsForNow(*failure) || ++failed == kReadTries) {
        ::close(fd);
        return std::nullopt;
      }
      pauseBefore(failed - 1);
      continue;
    }
    if (got == 0) break;
    out.insert(out.end(), buffer, buffer + got);
    at += got;
  }
  ::close(fd);
  return out;
}

Bundle::Bundle(std::string path)
    : path_(std::filesystem::absolute(path.empty() ? std::string(".") : path)
                .lexically_normal()
                .string()) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  // Only a file that is not there (or bytes that are no property list) is
  // a bundle without a description; one that cannot be read for now (an
  // I/O error, no memory or descriptors) is read again, and if it still
  // cannot be, that is said and kept for the run.
  const std::string file = path_ + "/Info.plist";
  int failure = 0;
  if (const std::optional<Data> bytes = readFile(file, &failure)) {
    Value info = PropertyList::read(*bytes);
    if (const Dictionary* d = info.getDictionary()) info_ = asText(*d);
    return;
  }
  if (failure == ENOENT || failure == ENOTDIR) return;  // no Info.plist
  infoReadFailure_ = Strings::escapingStrayBytes(file) + ": " + std::strerror(failure);
  std::fprintf(stderr,
               "Bundle: cannot read %s; the bundle's description is unknown for this run, and "
               "what needs it is off\n",
               infoReadFailure_->c_str());
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
  MainState& s = mainState();
  std::lock_guard lock(s.mu);
  if (!s.bundle) s.bundle = std::make_shared<Bundle>(s.path.empty() ? std::string(".") : s.path);
  return s.bundle;
}

void Bundle::setMainBundlePath(const std::string& path) {
  auto bundle = std::make_shared<Bundle>(path);
  MainState& s = mainState();
  std::lock_guard lock(s.mu);
  s.path = path;
  s.bundle = std::move(bundle);
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  if (!FileManager::isDirectory(path)) return nullptr;
  return std::make_shared<Bundle>(path);
}

Dictionary Bundle::infoDictionary() const {
  std::lock_guard lock(mu_);
  return info_;
}

std::optional<std::string> Bundle::infoReadFailure() const {
  std::lock_guard lock(mu_);
  return infoReadFailure_;
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = info_.find(key);
  return it == info_.end() ? Value() : it->second;
}

std::string Bundle::bundleIdentifier() const {
  return objectForInfoDictionaryKey("CFBundleIdentifier").asString();
}

std::string Bundle::localizedStringForKey(std::string_view key, std::string_view value,
                                          std::string_view table) const {
  const std::string path = pathForResource(table.empty() ? "Localizable" : table, "strings");
  if (path.empty()) return std::string(value);
  const Value strings = PropertyList::readFile(path);
  if (const auto* text = strings[key].getString()) return Strings::textFromBytes(*text);
  return std::string(value);
}

std::string Bundle::pathForResource(std::string_view name, std::string_view type,
                                    std::string_view directory) const {
  if (name.empty()) return {};
  std::string file(name);
  if (!type.empty()) {
    if (type.front() != '.') file += '.';
    file += type;
  }
  std::string full = path_;
  if (!directory.empty()) {
    full += '/';
    full += directory;
  }
  full += '/';
  full += file;
  if (!FileManager::exists(full)) return {};
  return full;
}

void Bundle::setInfoDictionary(Dictionary info) {
  Dictionary text = asText(info);
  std::lock_guard lock(mu_);
  info_ = std::move(text);
  infoReadFailure_.reset();
}

void Bundle::setInfoDictionaryValue(const std::string& key, Value value) {
  const std::string textKey = Strings::textFromBytes(key);
  Value text = asText(value);
  std::lock_guard lock(mu_);
  if (text.isNull()) {
    info_.erase(textKey);
  } else {
    info_[textKey] = std::move(text);
  }
}

}  // namespace os
