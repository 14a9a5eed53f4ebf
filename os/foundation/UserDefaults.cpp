#include "os/foundation/UserDefaults.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "os/dispatch/Exit.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/Error.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Strings.h"

namespace os {
namespace {

// A domain's file is read whole; a bigger one is no domain this process
// wrote and is not read.
constexpr uint64_t kMaxPropertyListBytes = 32u << 20;

// The app's domain while its name cannot be known: the main bundle's
// Info.plist could not be read. No file bears it; it lives in memory.
constexpr const char* kUnknownAppDomain = "\x01";

}  // namespace

// One domain's state, shared by every UserDefaults object on that domain.
struct UserDefaults::Store {
  std::mutex mu;
  std::string domain;
  std::string fileName;              // the domain's file in the folder
  uint64_t generation = UINT64_MAX;  // container generation the folder was claimed under
  std::optional<HeldFolder> folder;  // Library/Preferences, held from the claim
  std::string folderPath;            // where the folder was claimed, for lines
  Dictionary persistent;             // what the domain's file held when it was last read
  Dictionary registered;
  // Set while the file cannot be read (an error other than its absence):
  // the file and the reason, as said in the line.
  std::optional<std::string> unread;
  // Set for the app's domain while its name cannot be known (why): nothing
  // is read or written, changes stay in memory for the run.
  std::optional<std::string> off;
  // Changes made while the file could not be read, by key (a Null value
  // removes): reads answer them, and they are written onto what the file
  // holds once it is read.
  Dictionary pending;
  bool failing = false;          // the last change could not be written, and that was said
  bool readFailureSaid = false;  // the file could not be read, and that was said
  // What stands at the file's name could not be moved aside, and that was
  // said.
  bool notOursSaid = false;
  // The folder could not be claimed or looked at for now (its path and the
  // reason): the domain's file is then as unread as one whose read failed.
  std::optional<std::string> claimFailed;

  // A change of the whole domain, made to a copy of what the file holds.
  using Change = std::function<void(Dictionary&)>;

  std::string filePath() const { return folderPath + "/" + fileName; }

  // Claims the folder anew and re-reads the file when the container moved
  // since the last claim.
  void refresh() {
    uint64_t g = Container::generation();
    if (g == generation) return;
    generation = g;
    if (off) {
      load();
      return;
    }
    // Changes kept for another container's file are not written here.
    pending.clear();
    unread.reset();
    claim();
    load();
  }

  // Holds Library/Preferences open (made and entered as the container
  // makes its folders, a link in its place moved aside in the container's
  // line), then takes away what a stopped write or removal of this
  // domain's file left in it. A folder that cannot be held fails each
  // change, said when saving starts to fail, and is claimed again at the
  // next change: the cause may pass. A claim that fails for now (an I/O
  // error, no memory or descriptors) tells nothing of the file in the
  // folder: the domain is unread, as when the file's own read fails.
  bool claim(ErrorPtr* error = nullptr) {
    folder.reset();
    folderPath = Container::root() + "/Library/Preferences";
    Found<HeldFolder> claimed = Container::openFolder("Library/Preferences");
    if (!claimed.isHere()) {
      claimed.passError(error);
      if (claimed.hasFailed()) {
        claimFailed = Strings::escapingStrayBytes(folderPath) + ": " + describe(claimed.error());
      } else {
        claimFailed.reset();
      }
      return false;
    }
    claimFailed.reset();
    folder = std::move(claimed).value();
    const Leftovers leftovers = folder->takeAwayLeftovers(
        [this](const std::string& name) { return isLeftoverFor(name, fileName); });
    if (!leftovers.empty()) {
      std::fprintf(stderr, "UserDefaults: %s\n", leftovers.line(folderPath).c_str());
    }
    return true;
  }

  // Reads the domain's file. An absent file is an empty domain. A file that
  // cannot be read for now (an I/O error, no memory or descriptors, a look
  // that failed) is not: what was known of it stays, that is said once,
  // and until a read succeeds changes are kept in memory, never written
  // over the file (tried again at each change and synchronize()).
  void load() {
    if (off) {
      unread = *off;
      sayUnread();
      return;
    }
    if (!folder) {
      if (claimFailed) {
        // What the file holds is not known: nothing is written over it.
        unread = *claimFailed;
        sayUnread();
        return;
      }
      persistent.clear();
      return;  // nothing to read; a change names why
    }
    Found<Data> bytes = folder->readFile(fileName, kMaxPropertyListBytes);
    if (!bytes.isHere()) {
      if (bytes.isAbsent()) {  // no file yet
        persistent.clear();
        readSucceeded();
        return;
      }
      if (bytes.isNotOurs()) {
        persistent.clear();
        readSucceeded();
        moveAsideNotOurs(bytes.kind());
        return;
      }
      unread = Strings::escapingStrayBytes(filePath()) + ": " + describe(bytes.error());
      sayUnread();
      return;
    }
    readSucceeded();
    persistent.clear();
    Value v = PropertyList::read(bytes.value());
    if (Dictionary* d = v.getDictionary()) persistent = std::move(*d);
  }

  void sayUnread() {
    if (readFailureSaid) return;
    std::fprintf(stderr,
                 "UserDefaults: cannot read %s; the file is kept as it is, and changes wait in "
                 "memory until it can be read\n",
                 unread->c_str());
    readFailureSaid = true;
  }

  void readSucceeded() {
    unread.reset();
    readFailureSaid = false;
  }

  // The domain as known: what the file held when last read, with the
  // changes kept since it could not be read.
  void applyPending(Dictionary& d) const {
    for (const auto& [key, value] : pending) {
      if (value.isNull()) {
        d.erase(key);
      } else {
        d[key] = value;
      }
    }
  }

  // Keeps `change` in memory, by key, as it changes the domain as known:
  // what it removes or sets there, and nothing else, is written once the
  // file can be read, so what the file holds beyond that stays.
  void keep(const Change& change) {
    Dictionary known = persistent;
    applyPending(known);
    Dictionary next = known;
    change(next);
    for (const auto& [key, value] : known) {
      if (!next.count(key)) pending[key] = Value();
    }
    for (const auto& [key, value] : next) {
      auto it = known.find(key);
      if (it == known.end() || !(it->second == value)) pending[key] = value;
    }
  }

  // Makes `change` to the domain and writes its file once. On failure
  // nothing of it is kept: the domain stays as the file holds it.
  bool commit(const Change& change) {
    if (off) {
      keep(change);
      return false;
    }
    std::string why;
    bool ok = false;
    if (!folder) {
      // Not held at the claim (a file where a folder goes, say): tried
      // again now, and what the file holds is read before it is changed.
      ErrorPtr error;
      if (claim(&error)) {
        load();
      } else if (claimFailed) {
        load();  // unread: the change waits
      } else {
        why = describe(error);
      }
    } else if (unread) {
      load();  // the cause may have passed
    }
    if ((folder || claimFailed) && unread) {
      // What could not be read is never written over: the change waits.
      keep(change);
      return false;
    }
    if (folder) {
      Dictionary next = persistent;
      applyPending(next);
      change(next);
      ok = write(next, &why);
      // The folder removed under us: nothing written there is kept by
      // anyone. The container's folder is claimed anew, read, and the
      // change made there once.
      if (!ok && folderGone() && (claim() || claimFailed)) {
        load();
        if (unread) {
          keep(change);
          return false;
        }
        next = persistent;
        applyPending(next);
        change(next);
        ok = write(next, &why);
      }
      if (ok) {
        persistent = std::move(next);
        pending.clear();
      }
    }
    // A failed write is never silent: said once, when saving starts to fail.
    if (!ok && !failing) {
      std::fprintf(stderr, "UserDefaults: cannot save %s: %s\n",
                   Strings::escapingStrayBytes(filePath()).c_str(), why.c_str());
    }
    failing = !ok;
    return ok;
  }

  // Writes `next` as the domain's whole file, atomically and synced.
  bool write(const Dictionary& next, std::string* why) {
    ErrorPtr error;
    if (next == persistent) {
      // Nothing changes: the file already holds it, unless something
      // else stands at its name (moved aside below, as at any write).
      const Found<FileKind> kind = folder->kindOf(fileName);
      if (kind.isAbsent()) return true;
      if (kind.isHere() && kind->isOwnFile()) return true;
      if (!kind.isHere()) {
        *why = describe(kind.error());
        return false;
      }
    }
    if (next.empty()) {
      // An empty domain needs no file; one of ours already there is
      // emptied, so no key it held is read back.
      if (folder->kindOf(fileName).isAbsent()) return true;
    }
    const Data bytes = PropertyList::write(Value(next), PropertyListFormat::Binary, &error);
    if (bytes.empty()) {
      *why = describe(error);
      return false;
    }
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (folder->writeFileAtomically(fileName, text, &error, 0600)) return true;
    // Something not ours that came since the file was read is not written
    // over: it goes aside, and ours takes its place.
    if (const FileKind kind = fileKind(error); !kind.empty() && !kind.isOwnFile()) {
      if (!moveAsideNotOurs(kind)) {
        *why = "it is " + kind + ", not a file of the app's own";
        return false;
      }
      if (folder->writeFileAtomically(fileName, text, &error, 0600)) return true;
    }
    *why = describe(error);
    return false;
  }

  // Whether the folder held was removed (no name leads to it any more).
  bool folderGone() const {
    struct stat st {};
    return folder && ::fstat(folder->fd(), &st) == 0 && st.st_nlink == 0;
  }

  // The domain's file is ours to make: anything else at its name (a link,
  // a FIFO, a file another name shares, a folder) is never read nor written
  // through, but moved aside, whole, and named. False when it stays.
  bool moveAsideNotOurs(const std::string& kind) {
    ErrorPtr error;
    const std::optional<std::string> aside = folder->moveAside(fileName, &error);
    if (aside) {
      std::fprintf(stderr, "UserDefaults: %s\n", movedAsideLine(filePath(), kind, *aside).c_str());
      notOursSaid = false;
      return true;
    }
    if (!notOursSaid) {
      std::fprintf(stderr,
                   "UserDefaults: %s is %s, not a file of the app's own, and cannot be moved "
                   "aside: %s; it is left as it is and the domain reads empty\n",
                   Strings::escapingStrayBytes(filePath()).c_str(), kind.c_str(),
                   describe(error).c_str());
      notOursSaid = true;
    }
    return false;
  }

  // Removes the domain's file: only a file of our own; anything else there
  // is moved aside, so that the domain reads empty.
  bool removeFile() {
    if (!folder) {
      ErrorPtr error;
      if (!claim(&error)) {
        // No folder of ours: no file of the domain's in it either. One
        // that cannot be claimed for now may hold it: not removed.
        return !claimFailed && (posixCode(error) == ENOENT || posixCode(error) == ENOTDIR);
      }
    }
    ErrorPtr error;
    std::string movedTo;
    bool ok = folder->removeOwnFile(fileName, NotOursThere::MoveAside, &movedTo, &error);
    if (!ok && folderGone() && claim()) {
      movedTo.clear();
      ok = folder->removeOwnFile(fileName, NotOursThere::MoveAside, &movedTo, &error);
    }
    const std::string kind = fileKind(error);
    if (!movedTo.empty()) {
      std::fprintf(stderr, "UserDefaults: %s\n", movedAsideLine(filePath(), kind, movedTo).c_str());
      return true;
    }
    if (ok || (posixCode(error) == ENOENT && kind.empty())) return true;  // gone, or never there
    if (!kind.empty()) return moveAsideNotOurs(kind);
    if (!failing) {
      std::fprintf(stderr, "UserDefaults: cannot remove %s: %s\n",
                   Strings::escapingStrayBytes(filePath()).c_str(), describe(error).c_str());
    }
    return false;
  }

  static std::string describe(const ErrorPtr& error) {
    return error ? Strings::escapingStrayBytes(error->localizedDescription()) : "unknown error";
  }
};

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<UserDefaults::Store>> stores;
  std::shared_ptr<UserDefaults> standard;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The main bundle's identifier; the process name for a bundle without one.
// A bundle whose Info.plist could not be read has one, unknown: its domain
// is not taken for another's.
std::string appDomain() {
  const std::shared_ptr<Bundle> bundle = Bundle::mainBundle();
  std::string id = bundle->bundleIdentifier();
  if (id.empty() && bundle->infoReadFailure()) return kUnknownAppDomain;
  return id.empty() ? ProcessInfo::processName() : id;
}

// How long the end of the run waits, in all, for the domains that are in
// the middle of a read or a write when it comes.
constexpr auto kEndLookBound = std::chrono::milliseconds(500);

// The process's end step: each domain whose changes still wait in memory
// (its file could not be read, or written) is said in one line naming the
// file and the keys not written. The registry's lock is never held while
// calling out; a domain's lock, held across its file's reads and writes, is
// only tried, for a short while in all, so a domain busy past it is said as
// such and never holds the end up.
void sayWhatTheEndDoesNotWrite() {
  std::vector<std::shared_ptr<UserDefaults::Store>> stores;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (const auto& [domain, s] : r.stores) stores.push_back(s);
  }
  // The domain and its file's name are set when the store is made, before
  // it is shared, and never change.
  std::sort(stores.begin(), stores.end(),
            [](const auto& a, const auto& b) { return a->domain < b->domain; });
  const auto deadline = std::chrono::steady_clock::now() + kEndLookBound;
  for (const auto& s : stores) {
    std::unique_lock lock(s->mu, std::defer_lock);
    while (!lock.try_lock() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!lock.owns_lock()) {
      std::fprintf(stderr,
                   "UserDefaults: the run ends in the middle of a read or write of %s in the "
                   "container's Library/Preferences; a change to it under way or waiting in "
                   "memory may not be written\n",
                   Strings::escapingStrayBytes(s->fileName).c_str());
      continue;
    }
    if (s->pending.empty()) continue;
    std::string keys;
    for (const auto& [key, value] : s->pending) {
      keys += (keys.empty() ? "" : ", ") + Strings::escapingStrayBytes(key);
    }
    std::string where, why;
    if (s->off) {
      where = *s->off;
      why = "it has no file while its name is not known";
    } else {
      where = Strings::escapingStrayBytes(s->filePath());
      if (s->unread) {
        // The reason as said when the file could not be read, after its path.
        std::string reason = *s->unread;
        if (reason.rfind(where + ": ", 0) == 0) reason.erase(0, where.size() + 2);
        why = "the file could not be read: " + reason;
      } else {
        why = "the file could not be written";
      }
    }
    std::fprintf(stderr, "UserDefaults: %s: not written at the end of the run: the %s to %s (%s)\n",
                 where.c_str(), s->pending.size() == 1 ? "change" : "changes", keys.c_str(),
                 why.c_str());
  }
}

std::shared_ptr<UserDefaults::Store> storeFor(const std::string& domain) {
  static std::once_flag endStep;
  std::call_once(
      endStep, [] { dispatch::addEndStep("foundation.userDefaults", sayWhatTheEndDoesNotWrite); });
  std::optional<std::string> off;
  if (domain == kUnknownAppDomain) {
    off = "the app's own domain, named in " +
          Bundle::mainBundle()->infoReadFailure().value_or("its Info.plist");
  }
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto& s = r.stores[domain];
  if (!s) {
    s = std::make_shared<UserDefaults::Store>();
    s->domain = domain;
    s->fileName = Strings::escapeFileName(domain) + ".plist";
    s->off = std::move(off);
  }
  return s;
}

void checkPropertyList(const Value& value, const std::string& key) {
  if (!PropertyList::isValid(value)) {
    raise(kInvalidArgumentException, "Attempt to insert non-property list object %s for key %s",
          value.description().c_str(), key.c_str());
  }
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  std::string domain = appDomain();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.standard || r.standard->domain_ != domain) {
    r.standard = std::make_shared<UserDefaults>(domain);
  }
  return r.standard;
}

UserDefaults::UserDefaults(std::string suiteName) : domain_(std::move(suiteName)) {
  if (domain_.empty()) domain_ = appDomain();
}

UserDefaults::~UserDefaults() = default;

std::shared_ptr<UserDefaults::Store> UserDefaults::store() const {
  return storeFor(domain_);
}

std::string UserDefaults::pathForDomain(const std::string& domainName) {
  return Container::preferences() + "/" + Strings::escapeFileName(domainName) + ".plist";
}

void UserDefaults::resetAll() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.stores.clear();
  r.standard.reset();
}

Value UserDefaults::objectForKey(std::string_view key) const {
  auto s = store();
  std::lock_guard lock(s->mu);
  s->refresh();
  if (auto it = s->pending.find(key); it != s->pending.end()) {
    if (!it->second.isNull()) return it->second;
  } else if (auto kept = s->persistent.find(key); kept != s->persistent.end()) {
    return kept->second;
  }
  if (auto it = s->registered.find(key); it != s->registered.end()) return it->second;
  return Value();
}

void UserDefaults::Batch::setObject(const Value& value, const std::string& key) {
  if (!value.isNull()) checkPropertyList(value, key);
  changes_.emplace_back(key, value);
}

void UserDefaults::Batch::removeObjectForKey(const std::string& key) {
  changes_.emplace_back(key, Value());
}

bool UserDefaults::apply(const Batch& batch) {
  auto s = store();
  std::lock_guard lock(s->mu);
  s->refresh();
  return s->commit([&batch](Dictionary& d) {
    for (const auto& [key, value] : batch.changes_) {
      if (value.isNull()) {
        d.erase(key);
      } else {
        d[key] = value;
      }
    }
  });
}

void UserDefaults::setObject(const Value& value, const std::string& key) {
  Batch one;
  one.setObject(value, key);
  apply(one);
}

void UserDefaults::removeObjectForKey(const std::string& key) {
  Batch one;
  one.removeObjectForKey(key);
  apply(one);
}

bool UserDefaults::boolForKey(std::string_view key) const {
  return objectForKey(key).asBool();
}

int64_t UserDefaults::integerForKey(std::string_view key) const {
  return objectForKey(key).asInt64();
}

double UserDefaults::doubleForKey(std::string_view key) const {
  return objectForKey(key).asDouble();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (const std::string* s = v.getString()) return *s;
  if (v.isNumber()) return v.description();
  if (v.isBool()) return std::string(*v.getBool() ? "1" : "0");
  return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (const Data* d = v.getData()) return *d;
  return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (const Array* a = v.getArray()) return *a;
  return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
  Value v = objectForKey(key);
  if (const Dictionary* d = v.getDictionary()) return *d;
  return std::nullopt;
}

void UserDefaults::setBool(bool value, const std::string& key) {
  setObject(Value(value), key);
}
void UserDefaults::setInteger(int64_t value, const std::string& key) {
  setObject(Value(value), key);
}
void UserDefaults::setDouble(double value, const std::string& key) {
  setObject(Value(value), key);
}

void UserDefaults::registerDefaults(const Dictionary& defaults) {
  for (const auto& [k, v] : defaults) checkPropertyList(v, k);
  auto s = store();
  std::lock_guard lock(s->mu);
  for (const auto& [k, v] : defaults) s->registered[k] = v;
}

Dictionary UserDefaults::dictionaryRepresentation() const {
  auto s = store();
  std::lock_guard lock(s->mu);
  s->refresh();
  Dictionary known = s->persistent;
  s->applyPending(known);
  Dictionary out = s->registered;
  for (const auto& [k, v] : known) out[k] = v;
  return out;
}

Dictionary UserDefaults::persistentDomainForName(const std::string& domainName) const {
  auto s = storeFor(domainName);
  std::lock_guard lock(s->mu);
  s->refresh();
  Dictionary known = s->persistent;
  s->applyPending(known);
  return known;
}

void UserDefaults::setPersistentDomain(const Dictionary& domain, const std::string& domainName) {
  checkPropertyList(Value(domain), domainName);
  auto s = storeFor(domainName);
  std::lock_guard lock(s->mu);
  s->refresh();
  s->commit([&domain](Dictionary& d) { d = domain; });
}

void UserDefaults::removePersistentDomainForName(const std::string& domainName) {
  auto s = storeFor(domainName);
  std::lock_guard lock(s->mu);
  s->refresh();
  if (s->off) {
    s->commit([](Dictionary& d) { d.clear(); });
    return;
  }
  const bool ok = s->removeFile();
  // Kept while its file is: the domain reads as the file holds it.
  if (ok) {
    s->persistent.clear();
    s->pending.clear();
    s->readSucceeded();
  }
  s->failing = !ok;
}

bool UserDefaults::synchronize() {
  auto s = store();
  std::lock_guard lock(s->mu);
  s->refresh();
  // A folder not held at the claim is tried again: the cause may pass.
  if (!s->folder && !s->off) s->claim();
  s->load();
  // Changes kept while the file could not be read are written now that it
  // can be.
  if (s->folder && !s->unread && !s->pending.empty()) s->commit([](Dictionary&) {});
  return s->folder.has_value() && !s->unread && !s->failing;
}

std::optional<std::string> UserDefaults::readFailure() const {
  auto s = store();
  std::lock_guard lock(s->mu);
  s->refresh();
  return s->unread;
}

}  // namespace os
