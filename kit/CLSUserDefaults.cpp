#include "kit/CLSUserDefaults.h"

#include <cstdio>
#include <mutex>

#include "kit/FABConstants.h"
#include "kit/FABLog.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Strings.h"
#include "os/foundation/UserDefaults.h"

namespace {

// FABLogLine shows the whole line as valid text: paths go in as they are,
// escaped once there.
void userDefaultsLog(const std::string& text) {
  FABLogLine("[Dezudo:UserDefaults] " + text);
}

}  // namespace

namespace {
std::mutex standardMu;
// Never destroyed: threads may still use it while the process exits.
std::shared_ptr<CLSUserDefaults>& standardStore() {
  static auto* p = new std::shared_ptr<CLSUserDefaults>;
  return *p;
}
}  // namespace

std::shared_ptr<CLSUserDefaults> CLSUserDefaults::standardUserDefaults() {
  std::lock_guard<std::mutex> lock(standardMu);
  if (!standardStore()) standardStore() = std::make_shared<CLSUserDefaults>(generateDirectoryURL());
  return standardStore();
}

void CLSUserDefaults::resetStandardUserDefaultsForTesting() {
  std::lock_guard<std::mutex> lock(standardMu);
  standardStore() = nullptr;
}

CLSUserDefaults::CLSUserDefaults(const std::string& directory)
    : dictionaryQueue_(os::dispatch::Queue::serial(std::string(kit::kCrashVendorIdentifier) +
                                                   ".user-defaults.access")),
      synchronizationQueue_(os::dispatch::Queue::serial(std::string(kit::kCrashVendorIdentifier) +
                                                        ".user-defaults.file")) {
  dictionaryQueue_->sync([&] {
    directory_ = directory;
    file_ = os::FileManager::join(directory, "CLSUserDefaults.plist");
    persisted_ = loadDefaults().value_or(os::Dictionary{});
    data_ = persisted_;
  });
}

std::string CLSUserDefaults::generateDirectoryURL() {
  return generateDirectoryURLForBaseURL(os::Container::applicationSupport(),
                                        getEscapedAppBundleIdentifier());
}

std::string CLSUserDefaults::generateDirectoryURLForBaseURL(const std::string& base,
                                                            const std::string&) {
  return os::FileManager::join(base, kit::kCrashVendorIdentifier);
}

std::string CLSUserDefaults::getEscapedAppBundleIdentifier() {
  std::string identifier = os::Bundle::mainBundle()->bundleIdentifier();
  for (char& c : identifier) {
    if (c == '/') c = '_';
  }
  return identifier;
}

os::Value CLSUserDefaults::objectForKey(const std::string& key) const {
  os::Value out;
  dictionaryQueue_->sync([&] {
    if (auto it = data_.find(key); it != data_.end()) out = it->second;
  });
  return out;
}

std::optional<std::string> CLSUserDefaults::stringForKey(const std::string& key) const {
  os::Value value = objectForKey(key);
  if (const auto* s = value.getString()) return *s;
  return std::nullopt;
}

bool CLSUserDefaults::boolForKey(const std::string& key) const {
  os::Value value = objectForKey(key);
  return value.isNumber() || value.isBool() ? value.asBool() : false;
}

int64_t CLSUserDefaults::integerForKey(const std::string& key) const {
  os::Value value = objectForKey(key);
  return value.isNumber() || value.isBool() ? value.asInt64() : 0;
}

void CLSUserDefaults::setObject(const os::Value& value, const std::string& key) {
  dictionaryQueue_->sync([&] {
    if (value.isNull()) {
      data_.erase(key);
    } else {
      data_[key] = value;
    }
  });
}

void CLSUserDefaults::setString(const std::string& value, const std::string& key) {
  setObject(os::Value(value), key);
}

void CLSUserDefaults::setBool(bool value, const std::string& key) {
  setObject(os::Value(value), key);
}

void CLSUserDefaults::setInteger(int64_t value, const std::string& key) {
  setObject(os::Value(value), key);
}

void CLSUserDefaults::removeObjectForKey(const std::string& key) {
  setObject(os::Value(), key);
}

void CLSUserDefaults::removeAllObjects() {
  dictionaryQueue_->sync([&] { data_.clear(); });
}

os::Dictionary CLSUserDefaults::dictionaryRepresentation() const {
  os::Dictionary out;
  dictionaryQueue_->sync([&] { out = data_; });
  return out;
}

bool CLSUserDefaults::synchronizeWroteToDisk() const {
  bool out = false;
  dictionaryQueue_->sync([&] { out = wroteToDisk_; });
  return out;
}

os::Dictionary CLSUserDefaults::persistedDataDictionary() const {
  os::Dictionary out;
  dictionaryQueue_->sync([&] { out = persisted_; });
  return out;
}

void CLSUserDefaults::synchronize() {
  bool changed = false;
  dictionaryQueue_->sync([&] {
    changed = !(data_ == persisted_);
    wroteToDisk_ = changed;
  });
  if (!changed) return;
  os::Dictionary snapshot = dictionaryRepresentation();
  bool written = false;
  synchronizationQueue_->sync([&] {
    if (!os::FileManager::isDirectory(directory_)) {
      os::ErrorPtr error;
      if (!os::FileManager::createDirectories(directory_, &error)) {
        userDefaultsLog("failed to create directory with error:" +
                        (error ? error->localizedDescription() : std::string()));
      }
    }
    written = os::PropertyList::writeFile(os::Value(snapshot), file_, os::PropertyListFormat::XML);
    if (!written) userDefaultsLog("Unable to open file for writing at path " + file_);
    // The file is kept without data protection: nothing to change here,
    // where no file carries a protection class.
  });
  dictionaryQueue_->sync([&] {
    // A failed write keeps the older snapshot, so the next synchronize
    // writes again instead of taking the change for persisted.
    if (written) {
      persisted_ = snapshot;
    } else {
      wroteToDisk_ = false;
    }
  });
}

std::optional<os::Dictionary> CLSUserDefaults::loadDefaults() {
  std::optional<os::Dictionary> out;
  auto read = [&] {
    if (os::FileManager::isDirectory(file_)) {
      userDefaultsLog("found directory where file expected. Removing conflicting directory");
      os::ErrorPtr error;
      if (!os::FileManager::remove(file_, &error)) {
        userDefaultsLog("error removing conflicting directory: {error = " +
                        (error ? error->localizedDescription() : std::string()) + "}");
      }
      return;
    }
    if (!os::FileManager::exists(file_)) return;
    os::Value value = os::PropertyList::readFile(file_);
    if (const auto* dictionary = value.getDictionary()) {
      out = *dictionary;
    } else {
      userDefaultsLog("failed to read existing UserDefaults file");
    }
  };
  synchronizationQueue_->sync(read);
  return out;
}

void CLSUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
  auto standard = os::UserDefaults::standard();
  bool moved = false;
  for (const auto& key : keys) {
    os::Value value = standard->objectForKey(key);
    if (value.isNull()) continue;
    setObject(value, key);
    moved = true;
  }
  if (!moved) return;
  synchronize();
  for (const auto& key : keys) standard->removeObjectForKey(key);
  standard->synchronize();
}

os::Value CLSUserDefaults::objectForKeyByMigratingFromNSUserDefaults(const std::string& key) {
  if (key.empty()) return {};
  os::Value held = objectForKey(key);
  if (!held.isNull()) return held;
  auto standard = os::UserDefaults::standard();
  os::Value value = standard->objectForKey(key);
  if (value.isNull()) return {};
  setObject(value, key);
  synchronize();
  standard->removeObjectForKey(key);
  standard->synchronize();
  return value;
}
