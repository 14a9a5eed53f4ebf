#include "os/foundation/UserDefaults.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/Error.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessInfo.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/Strings.h"

namespace os {
namespace {

// A domain's file is read whole; a bigger one is no domain this process
// wrote and is not read.
constexpr uint64_t kMaxPropertyListBytes = 32u << 20;

}  // namespace

// One domain's state, shared by every UserDefaults object on that domain.
struct UserDefaults::Store {
  std::mutex mu;
  std::string domain;
  uint64_t generation = UINT64_MAX;  // container generation the state was read under
  std::string path;
  Dictionary persistent;
  Dictionary registered;
  bool dirty = false;            // a write failed; synchronize() retries it
  bool readFailureSaid = false;  // the file could not be read, and that was said
  bool notOursSaid = false;  // what stands at the path could not be moved aside, and that was said

  // Re-reads the file when the container moved since the last read.
  void refresh() {
    uint64_t g = Container::generation();
    if (g == generation) return;
    generation = g;
    path = UserDefaults::pathForDomain(domain);
    load();
  }

  void load() {
    persistent.clear();
    dirty = false;
    ErrorPtr error;
    std::optional<Data> bytes = readOwnFile(path, kMaxPropertyListBytes, &error);
    if (!bytes) {
      // No file yet (or no folder to hold one, which saving names).
      if (posixCode(error) == ENOENT || posixCode(error) == ENOTDIR) return;
      if (const std::string kind = fileKind(error); !kind.empty()) {
        moveAsideNotOurs(kind);
      } else if (!readFailureSaid) {
        std::fprintf(stderr, "UserDefaults: cannot read %s: %s\n",
                     Strings::escapingStrayBytes(path).c_str(), describe(error).c_str());
        readFailureSaid = true;
      }
      return;
    }
    readFailureSaid = false;
    Value v = PropertyList::read(*bytes);
    if (Dictionary* d = v.getDictionary()) persistent = std::move(*d);
  }

  bool save() {
    bool ok = true;
    std::string why;
    std::optional<std::string> kind = ownFileKind(path);
    if (!persistent.empty() || kind) {
      ErrorPtr error;
      // Something not ours that came since the file was read is not
      // written over: it goes aside, and ours takes its place.
      if (kind && !kind->empty() && !moveAsideNotOurs(*kind)) {
        ok = false;
        why = "it is " + *kind + ", not a file of the app's own";
      } else {
        const Data bytes =
            PropertyList::write(Value(persistent), PropertyListFormat::Binary, &error);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        ok = !bytes.empty() && writeOwnFileAtomically(path, text, &error, 0600);
        // A folder on the way that is no longer ours (a link in its place):
        // nothing was written through it. The container makes its folder
        // again (moving the link aside, in its own line), and the write is
        // made there once.
        if (!ok && !bytes.empty() && !fileKind(error).empty() && filePath(error) != path) {
          path = UserDefaults::pathForDomain(domain);
          ok = writeOwnFileAtomically(path, text, &error, 0600);
        }
        if (!ok) why = describe(error);
      }
    }
    // A failed write is never silent: said once, when saving starts to fail.
    if (!ok && !dirty) {
      std::fprintf(stderr, "UserDefaults: cannot save %s: %s\n",
                   Strings::escapingStrayBytes(path).c_str(), why.c_str());
    }
    dirty = !ok;
    return ok;
  }

  // The domain's file is ours to make: anything else at its path (a link,
  // a FIFO, a file another name shares, a folder) is never read nor written
  // through, but moved aside, whole, and named. False when it stays.
  bool moveAsideNotOurs(const std::string& kind) {
    ErrorPtr error;
    const std::optional<std::string> aside = moveAside(path, &error);
    if (aside) {
      std::fprintf(stderr, "UserDefaults: %s\n", movedAsideLine(path, kind, *aside).c_str());
      notOursSaid = false;
      return true;
    }
    if (!notOursSaid) {
      std::fprintf(stderr,
                   "UserDefaults: %s is %s, not a file of the app's own, and cannot be moved "
                   "aside: %s; it is left as it is and the domain is kept in memory only\n",
                   Strings::escapingStrayBytes(path).c_str(), kind.c_str(),
                   describe(error).c_str());
      notOursSaid = true;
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

std::string appDomain() {
  std::string id = Bundle::mainBundle()->bundleIdentifier();
  return id.empty() ? ProcessInfo::processName() : id;
}

std::shared_ptr<UserDefaults::Store> storeFor(const std::string& domain) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto& s = r.stores[domain];
  if (!s) {
    s = std::make_shared<UserDefaults::Store>();
    s->domain = domain;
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
  if (auto it = s->persistent.find(key); it != s->persistent.end()) return it->second;
  if (auto it = s->registered.find(key); it != s->registered.end()) return it->second;
  return Value();
}

void UserDefaults::setObject(const Value& value, const std::string& key) {
  if (value.isNull()) {
    removeObjectForKey(key);
    return;
  }
  checkPropertyList(value, key);
  auto s = store();
  std::lock_guard lock(s->mu);
  s->refresh();
  s->persistent[key] = value;
  s->save();
}

void UserDefaults::removeObjectForKey(const std::string& key) {
  auto s = store();
  std::lock_guard lock(s->mu);
  s->refresh();
  if (s->persistent.erase(key) > 0 || s->dirty) s->save();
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
  Dictionary out = s->registered;
  for (const auto& [k, v] : s->persistent) out[k] = v;
  return out;
}

Dictionary UserDefaults::persistentDomainForName(const std::string& domainName) const {
  auto s = storeFor(domainName);
  std::lock_guard lock(s->mu);
  s->refresh();
  return s->persistent;
}

void UserDefaults::setPersistentDomain(const Dictionary& domain, const std::string& domainName) {
  checkPropertyList(Value(domain), domainName);
  auto s = storeFor(domainName);
  std::lock_guard lock(s->mu);
  s->refresh();
  s->persistent = domain;
  s->save();
}

void UserDefaults::removePersistentDomainForName(const std::string& domainName) {
  auto s = storeFor(domainName);
  std::lock_guard lock(s->mu);
  s->refresh();
  s->persistent.clear();
  s->dirty = false;
  // Only the domain's own file is removed; anything else there is moved
  // aside, so that the domain reads empty.
  ErrorPtr error;
  std::string movedTo;
  if (removeOwnFile(s->path, NotOursThere::MoveAside, &movedTo, &error)) return;
  if (!fileKind(error).empty() && filePath(error) != s->path) {
    // A folder on the way that is no longer ours: as save() does.
    s->path = pathForDomain(s->domain);
    if (removeOwnFile(s->path, NotOursThere::MoveAside, &movedTo, &error)) return;
  }
  const std::string kind = fileKind(error);
  if (!movedTo.empty()) {
    std::fprintf(stderr, "UserDefaults: %s\n", movedAsideLine(s->path, kind, movedTo).c_str());
    return;
  }
  if (posixCode(error) == ENOENT && kind.empty()) return;  // nothing there
  if (!kind.empty() && filePath(error) == s->path) {
    if (!s->moveAsideNotOurs(kind)) s->dirty = true;
    return;
  }
  s->dirty = true;
}

bool UserDefaults::synchronize() {
  auto s = store();
  std::lock_guard lock(s->mu);
  s->refresh();
  if (s->dirty) return s->save();
  s->load();
  return true;
}

}  // namespace os
