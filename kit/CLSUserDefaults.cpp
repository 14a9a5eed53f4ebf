#include "kit/CLSUserDefaults.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "kit/FABConstants.h"
#include "kit/FABLog.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Strings.h"
#include "os/foundation/UserDefaults.h"

namespace {

// FABLogLine shows the whole line as valid text: paths go in as they are,
// escaped once there.
void userDefaultsLog(const std::string& text) {
  FABLogLine("[Dezudo:UserDefaults] " + text);
}

// The store's file holds a few values: a bigger one is not the kit's.
constexpr uint64_t kMaxDefaultsBytes = 1u << 20;

constexpr const char* kDefaultsFileName = "CLSUserDefaults.plist";

std::string defaultsReason(const os::ErrorPtr& error) {
  return error ? error->localizedDescription() : std::string("unknown error");
}

// A failure that tells nothing of what stands there (an I/O error, no
// memory, too many open files): not absence, not something else in the
// place.
bool failedForNow(const os::ErrorPtr& error) {
  const int code = os::posixCode(error);
  return code != ENOENT && code != ENOTDIR && os::fileKind(error).empty();
}

// The line for a folder or file that could not be looked at, claimed or
// read for now, said once (`said` keeps the last one said).
void sayUnreadable(const std::string& path, const os::ErrorPtr& error, std::string* said) {
  const int code = os::posixCode(error);
  const std::string line = "failed to read existing UserDefaults file " + path + ": " +
                           (code != 0 ? std::string(std::strerror(code)) : defaultsReason(error)) +
                           "; it is kept as it is, nothing is written over it, and it is read "
                           "again at the next change";
  if (line != *said) {
    userDefaultsLog(line);
    *said = line;
  }
}

bool sameDefaultsPath(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

// The store's folder and file are the kit's to make: anything else in
// their place is moved aside whole (a folder with what it holds), never
// removed, and named. False when it could not be moved and stays.
bool moveDefaultsAside(const std::string& path, const std::string& kind, const char* what) {
  os::ErrorPtr error;
  if (const std::optional<std::string> aside = os::moveAside(path, &error)) {
    userDefaultsLog(path + " is " + kind + ", not " + what + " of the app's own: moved aside to " +
                    *aside);
    return true;
  }
  userDefaultsLog(path + " is " + kind + ", not " + what +
                  " of the app's own, and cannot be moved aside: " + defaultsReason(error) +
                  "; it is left as it is");
  return false;
}

// The store's folder held open, made where absent, every step below the
// container (or below the folder a caller chose elsewhere) entered from
// its parent without following a link: the file is read and written
// relative to it, wherever the folder's path leads later. Nothing and
// `error` when it cannot be.
std::optional<os::HeldFolder> openDefaultsFolder(const std::string& directory,
                                                 os::ErrorPtr* error) {
  return os::HeldFolder::make(directory, nullptr, error);
}

// Makes or enters the store's folder. What stands in the folder's own
// place moves aside for it; a step above it that is not a folder is named
// and left. A failure for now is the caller's to say (with `error`).
std::optional<os::HeldFolder> makeDefaultsFolder(const std::string& directory,
                                                 os::ErrorPtr* error) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    os::ErrorPtr made;
    auto folder = openDefaultsFolder(directory, &made);
    if (error) *error = made;
    if (folder) return folder;
    const std::string kind = os::fileKind(made);
    if (attempt == 0 && !kind.empty() && sameDefaultsPath(os::filePath(made), directory)) {
      if (moveDefaultsAside(directory, kind, "a folder")) continue;
      return std::nullopt;
    }
    if (!failedForNow(made))
      userDefaultsLog("failed to create directory with error:" + defaultsReason(made));
    return std::nullopt;
  }
  return std::nullopt;
}

// The file named `file` in the open `folder` is the kit's to make: what
// is not its own there goes aside whole, named. False when it stays.
bool moveDefaultsFileAside(int folder, const std::string& file, const std::string& kind) {
  os::ErrorPtr error;
  if (const std::optional<std::string> aside =
          os::moveAsideAt(folder, kDefaultsFileName, file, &error)) {
    userDefaultsLog(file + " is " + kind + ", not a file of the app's own: moved aside to " +
                    *aside);
    return true;
  }
  userDefaultsLog(file + " is " + kind +
                  ", not a file of the app's own, and cannot be moved aside: " +
                  defaultsReason(error) + "; it is left as it is");
  return false;
}

// The stored form of `values` that its next start reads back: XML while it
// fits the read bound, else the binary form, which holds most values in
// fewer bytes (not strings with a letter outside ASCII, which it keeps in
// two bytes a letter). Empty (with `why`) when neither fits or neither can
// be made; `tooBig` tells the first from the second.
os::Data defaultsBytes(const os::Dictionary& values, std::string* why, bool* tooBig = nullptr) {
  if (tooBig) *tooBig = false;
  os::ErrorPtr error;
  os::Data bytes = os::PropertyList::write(os::Value(values), os::PropertyListFormat::XML, &error);
  if (bytes.empty()) {
    *why = defaultsReason(error);
    return {};
  }
  if (bytes.size() <= kMaxDefaultsBytes) return bytes;
  const size_t xmlSize = bytes.size();
  bytes = os::PropertyList::write(os::Value(values), os::PropertyListFormat::Binary, &error);
  if (bytes.empty()) {
    *why = defaultsReason(error);
    return {};
  }
  if (bytes.size() <= kMaxDefaultsBytes) return bytes;
  if (tooBig) *tooBig = true;
  *why = "its values take " + std::to_string(xmlSize) + " bytes as XML and " +
         std::to_string(bytes.size()) + " in binary form, more than the " +
         std::to_string(kMaxDefaultsBytes) + " its next start reads";
  return {};
}

// The keys the store never leaves out of its file (see the header).
bool keptWhole(const std::string& key) {
  return key == kInstallationUUIDKey || key == kDataCollectionKey;
}

// What a write of values that fit no form puts in the file instead.
struct TrimmedDefaults {
  os::Data bytes;
  os::Dictionary kept;
  std::vector<std::string> dropped;  // biggest first
  size_t droppedBytes = 0;           // their share of the form written
};

// `values` without the fewest of their biggest that let the rest fit the
// read bound in one form, the keys kept whole always in. Each value's
// share of a form is measured once, alone in a dictionary; the rest is
// then written to learn whether it fits (a share is a near measure:
// offsets of the binary form grow with the file), and the next biggest
// goes while it does not. Nothing when even the kept keys alone do not
// fit.
std::optional<TrimmedDefaults> trimmedDefaults(const os::Dictionary& values) {
  std::optional<TrimmedDefaults> best;
  for (const os::PropertyListFormat format :
       {os::PropertyListFormat::XML, os::PropertyListFormat::Binary}) {
    auto sizeOf = [&](const os::Dictionary& d) -> std::optional<size_t> {
      const os::Data bytes = os::PropertyList::write(os::Value(d), format);
      if (bytes.empty()) return std::nullopt;
      return bytes.size();
    };
    const std::optional<size_t> whole = sizeOf(values);
    const std::optional<size_t> empty = sizeOf(os::Dictionary{});
    if (!whole || !empty) continue;
    std::vector<std::pair<size_t, std::string>> shares;
    for (const auto& [key, value] : values) {
      if (keptWhole(key)) continue;
      const std::optional<size_t> alone = sizeOf(os::Dictionary{{key, value}});
      shares.emplace_back(alone ? *alone - std::min(*alone, *empty) : kMaxDefaultsBytes, key);
    }
    std::sort(shares.begin(), shares.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    TrimmedDefaults trimmed;
    trimmed.kept = values;
    size_t estimate = *whole;
    size_t next = 0;
    while (next < shares.size() && estimate > kMaxDefaultsBytes) {
      estimate -= std::min(estimate, shares[next].first);
      trimmed.kept.erase(shares[next].second);
      trimmed.dropped.push_back(shares[next].second);
      trimmed.droppedBytes += shares[next].first;
      ++next;
    }
    for (;;) {
      os::Data bytes = os::PropertyList::write(os::Value(trimmed.kept), format);
      if (!bytes.empty() && bytes.size() <= kMaxDefaultsBytes) {
        trimmed.bytes = std::move(bytes);
        break;
      }
      if (bytes.empty() || next == shares.size()) break;
      trimmed.kept.erase(shares[next].second);
      trimmed.dropped.push_back(shares[next].second);
      trimmed.droppedBytes += shares[next].first;
      ++next;
    }
    if (trimmed.bytes.empty()) continue;
    // The form that keeps the most values wins; XML, tried first, on a tie.
    if (!best || trimmed.dropped.size() < best->dropped.size()) best = std::move(trimmed);
  }
  return best;
}

// The keys a trimmed write left out, for its line: quoted, the first few
// by name and the count of the others.
std::string droppedKeysText(const std::vector<std::string>& dropped) {
  constexpr size_t kNamed = 16;
  std::string out;
  for (size_t i = 0; i < dropped.size() && i < kNamed; ++i) {
    if (i > 0) out += ", ";
    out += "\"" + dropped[i] + "\"";
  }
  if (dropped.size() > kNamed) out += " and " + std::to_string(dropped.size() - kNamed) + " more";
  return out;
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
    file_ = os::FileManager::join(directory, kDefaultsFileName);
    persisted_ = readDefaults(&unread_).value_or(os::Dictionary{});
    synchronized_ = persisted_;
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

void CLSUserDefaults::rereadUnreadFile() {
  bool unread = false;
  dictionaryQueue_->sync([&] { unread = unread_; });
  if (!unread) return;
  bool still = false;
  std::optional<os::Dictionary> fromFile = readDefaults(&still);
  if (still) return;
  const os::Dictionary held = fromFile.value_or(os::Dictionary{});
  std::vector<std::string> refused;
  dictionaryQueue_->sync([&] {
    // The store started empty: what it holds now was set while its file
    // could not be read. The file's values stand; a value set meanwhile
    // goes in only under a key the file does not hold.
    os::Dictionary merged = held;
    for (const auto& [key, value] : data_) {
      auto it = held.find(key);
      if (it == held.end()) {
        merged[key] = value;
      } else if (!(it->second == value)) {
        refused.push_back(key);
      }
    }
    data_ = std::move(merged);
    persisted_ = held;
    synchronized_ = held;
    unread_ = false;
  });
  std::string line = "read the file at path " + file_ + " at last";
  if (!refused.empty()) {
    line += ": it keeps its values of " + droppedKeysText(refused) +
            " over the ones set while it could not be read";
  }
  userDefaultsLog(line);
}

void CLSUserDefaults::synchronize() {
  // A file that could not be read is read before anything is written over it.
  rereadUnreadFile();
  bool changed = false;
  bool unread = false;
  dictionaryQueue_->sync([&] {
    changed = !(data_ == synchronized_);
    unread = unread_;
    wroteToDisk_ = changed && !unread;
  });
  if (!changed) return;
  // Nothing is written over what could not be read (its line said so):
  // the values stay in memory, and the next synchronize() reads the file
  // again first.
  if (unread) return;
  os::Dictionary snapshot = dictionaryRepresentation();
  os::Dictionary kept = snapshot;
  bool written = false;
  // The folder could not be made or entered for now: what it holds is not
  // known, as for a file that cannot be read.
  bool unreadNow = false;
  synchronizationQueue_->sync([&] {
    std::string why;
    bool tooBig = false;
    os::Data bytes = defaultsBytes(snapshot, &why, &tooBig);
    std::string dropped;
    if (bytes.empty() && tooBig) {
      // What the next start cannot read is no store at all: the file keeps
      // what fits, the kit's own values first.
      if (std::optional<TrimmedDefaults> trimmed = trimmedDefaults(snapshot)) {
        bytes = std::move(trimmed->bytes);
        kept = std::move(trimmed->kept);
        dropped = "Wrote the file at path " + file_ + " without " +
                  droppedKeysText(trimmed->dropped) + " (" + std::to_string(trimmed->droppedBytes) +
                  " bytes): " + why + "; the keys left out are kept for this run only";
      } else {
        why += "; the file stays as it was and the values are kept for this run only";
      }
    }
    if (bytes.empty()) {
      // The same values would be refused again at each write: said once.
      if (why != unwritableSaid_) {
        userDefaultsLog("Unable to write the file at path " + file_ + ": " + why);
        unwritableSaid_ = why;
      }
      return;
    }
    unwritableSaid_.clear();
    os::ErrorPtr claimError;
    const os::HeldFolder* folder = claimFolder(true, &claimError);
    if (!folder) {
      if (failedForNow(claimError)) {
        // Nothing is written there: the change waits, and the next
        // synchronize() reads the file first.
        sayUnreadable(directory_, claimError, &unreadSaid_);
        unreadNow = true;
        return;
      }
      userDefaultsLog("Unable to open file for writing at path " + file_ +
                      ": its folder is not the kit's own");
      return;
    }
    os::ErrorPtr error;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    written =
        os::writeOwnFileAtomicallyAt(folder->fd(), kDefaultsFileName, file_, text, &error, 0644);
    // Something not ours that came since the file was read is not written
    // over: it goes aside, and ours takes its place.
    if (!written && !os::fileKind(error).empty() &&
        moveDefaultsFileAside(folder->fd(), file_, os::fileKind(error))) {
      written =
          os::writeOwnFileAtomicallyAt(folder->fd(), kDefaultsFileName, file_, text, &error, 0644);
    }
    if (!written) {
      userDefaultsLog("Unable to open file for writing at path " + file_ + ": " +
                      defaultsReason(error));
      return;
    }
    // The same keys left out at the next write are not said again.
    if (dropped != droppedSaid_ && !dropped.empty()) userDefaultsLog(dropped);
    droppedSaid_ = dropped;
    // The file is kept without data protection: nothing to change here,
    // where no file carries a protection class.
  });
  dictionaryQueue_->sync([&] {
    // A failed write keeps the older snapshot, so the next synchronize
    // writes again instead of taking the change for persisted.
    if (written) {
      persisted_ = std::move(kept);
      synchronized_ = std::move(snapshot);
    } else {
      wroteToDisk_ = false;
    }
    if (unreadNow) unread_ = true;
  });
}

const os::HeldFolder* CLSUserDefaults::claimFolder(bool make, os::ErrorPtr* error) {
  if (folder_) return folder_.get();
  std::optional<os::HeldFolder> folder;
  if (make) {
    folder = makeDefaultsFolder(directory_, error);
  } else {
    os::ErrorPtr openError;
    folder = openDefaultsFolder(directory_, &openError);
    if (!folder) {
      const int code = os::posixCode(openError);
      // Absent, or failing for now: the caller says that.
      if (code == ENOENT || code == ENOTDIR || !os::fileKind(openError).empty()) {
        userDefaultsLog("failed to open directory with error:" + defaultsReason(openError));
      }
      if (error) *error = openError;
    }
  }
  if (!folder) return nullptr;
  // What a killed write or removal of the store's file left goes at the
  // claim, before the file is read or written: nothing else here is the
  // store's to take.
  const os::Leftovers leftovers =
      folder->takeAwayLeftovers([](const std::string& name) { return name == kDefaultsFileName; });
  if (!leftovers.empty()) userDefaultsLog(leftovers.line(folder->path()));
  folder_ = std::make_shared<os::HeldFolder>(std::move(*folder));
  return folder_.get();
}

std::optional<os::Dictionary> CLSUserDefaults::loadDefaults() {
  bool unreadable = false;
  return readDefaults(&unreadable);
}

std::optional<os::Dictionary> CLSUserDefaults::readDefaults(bool* unreadable) {
  std::optional<os::Dictionary> out;
  *unreadable = false;
  // A look, claim or read that failed for another reason than absence (an
  // I/O error, no memory, too many open files) is no empty store: the
  // folder and the file are kept, and that is said once.
  auto unreadNow = [&](const std::string& path, const os::ErrorPtr& error) {
    *unreadable = true;
    sayUnreadable(path, error, &unreadSaid_);
  };
  auto read = [&] {
    // The folder is entered only when it is a folder of the kit's own; no
    // link on the way is followed, nothing in it is removed.
    os::ErrorPtr error;
    const os::Found<bool> isFolder = os::OwnFolder::check(directory_);
    if (!isFolder.isHere()) {
      // No folder yet (or a file where it or a folder above it would be:
      // saving names that, or moves it aside).
      if (isFolder.isAbsent() || isFolder.code() == ENOTDIR) return;
      if (isFolder.isNotOurs()) {
        moveDefaultsAside(directory_, isFolder.kind(), "a folder");
      } else {
        unreadNow(directory_, isFolder.error());
      }
      return;
    }
    os::ErrorPtr claimError;
    const os::HeldFolder* folder = claimFolder(false, &claimError);
    if (!folder) {
      if (failedForNow(claimError)) unreadNow(directory_, claimError);
      return;
    }
    // Only a file of the kit's own is read: a link, a hard-linked file, a
    // FIFO, a folder or a file bigger than the store ever writes in its
    // place is not read, but moved aside.
    std::optional<os::Data> bytes;
    if (auto file =
            os::OwnFile::openAt(folder->fd(), kDefaultsFileName, os::OwnFile::Access::Read, file_);
        file.isHere()) {
      bytes = file->readAll(kMaxDefaultsBytes, &error);
    } else {
      error = file.error();
    }
    if (!bytes) {
      if (const std::string kind = os::fileKind(error); !kind.empty()) {
        moveDefaultsFileAside(folder->fd(), file_, kind);
      } else if (os::posixCode(error) != ENOENT && os::posixCode(error) != ENOTDIR) {
        unreadNow(file_, error);
      }
      return;
    }
    unreadSaid_.clear();
    os::Value value = os::PropertyList::read(*bytes, &error);
    if (const auto* dictionary = value.getDictionary()) {
      out = *dictionary;
    } else {
      userDefaultsLog("failed to read existing UserDefaults file " + file_ + ": " +
                      (error ? defaultsReason(error) : std::string("not a dictionary")));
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
  // A value leaves the system's defaults only once this store's file holds
  // it: a write that failed (or was held back) keeps it there for the next
  // start.
  const os::Dictionary persisted = persistedDataDictionary();
  bool removed = false;
  for (const auto& key : keys) {
    if (standard->objectForKey(key).isNull() || !persisted.count(key)) continue;
    standard->removeObjectForKey(key);
    removed = true;
  }
  if (removed) standard->synchronize();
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
  const os::Dictionary persisted = persistedDataDictionary();
  if (persisted.count(key)) {
    standard->removeObjectForKey(key);
    standard->synchronize();
  }
  return objectForKey(key);
}
