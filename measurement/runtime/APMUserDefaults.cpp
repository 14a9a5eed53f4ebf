#include "measurement/runtime/APMUserDefaults.h"

#include <unordered_map>
#include <utility>

#include "measurement/runtime/APMFileUtil.h"
#include "os/foundation/BackupExclusion.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/PropertyList.h"
#include "os/foundation/UserDefaults.h"
#include "os/rarivu/GULLogger.h"

namespace {

// Changes of one domain not yet on disk, shared by every store on the domain
// (the process-wide cache of the preferences library).
struct PendingDomain {
  std::mutex mu;
  uint64_t generation = UINT64_MAX;
  os::Dictionary changes;  // a Null value is a removal
  bool cleared = false;
  bool lastFlushFailed = false;

  // Changes made under another container root mean nothing under this one.
  void refresh() {
    const uint64_t g = os::Container::generation();
    if (g == generation) return;
    generation = g;
    changes.clear();
    cleared = false;
    lastFlushFailed = false;
  }
  bool hasChanges() const { return cleared || !changes.empty(); }
};

std::shared_ptr<PendingDomain> pendingDomain(const std::string& domain) {
  static std::mutex* mu = new std::mutex;
  static auto* domains = new std::unordered_map<std::string, std::shared_ptr<PendingDomain>>;
  std::lock_guard lock(*mu);
  auto& p = (*domains)[domain];
  if (!p) p = std::make_shared<PendingDomain>();
  return p;
}

struct FlushResult {
  bool ok = true;
  bool wrote = false;
};

// Writes the domain's pending changes in one atomic write of its file.
FlushResult flushDomain(const std::string& domain) {
  auto p = pendingDomain(domain);
  std::lock_guard lock(p->mu);
  p->refresh();
  FlushResult result;
  if (!p->hasChanges() && !p->lastFlushFailed) return result;
  os::UserDefaults store(domain);
  if (p->hasChanges()) {
    os::Dictionary merged = p->cleared ? os::Dictionary{} : store.persistentDomainForName(domain);
    for (auto& [key, value] : p->changes) {
      if (value.isNull()) {
        merged.erase(key);
      } else {
        merged[key] = value;
      }
    }
    store.setPersistentDomain(merged, domain);
    p->changes.clear();
    p->cleared = false;
  }
  // Retries a failed write; on success re-reads what is on disk.
  result.ok = store.synchronize();
  result.wrote = true;
  p->lastFlushFailed = !result.ok;
  return result;
}

void logWarning(const char* code, const char* message, const std::string& argument = {}) {
  GULLogWarning(kAPMUserDefaultsLogTag, false, code, message, argument.c_str());
}

}  // namespace

bool APMUserDefaults::userPreferenceEnabled() {
  static const bool enabled = [] {
    os::Value v = os::Bundle::mainBundle()->objectForInfoDictionaryKey("UseCFPreferencesLibrary");
    if (v.isBool() || v.isNumber()) return v.asBool();
    return true;
  }();
  return enabled;
}

std::shared_ptr<APMUserDefaults> APMUserDefaults::standardUserDefaults() {
  static std::shared_ptr<APMUserDefaults>* standard = [] {
    auto* s = new std::shared_ptr<APMUserDefaults>(make());
    (*s)->standard_ = true;
    (*s)->isPreferenceFileExcluded_ = true;
    return s;
  }();
  return *standard;
}

std::shared_ptr<APMUserDefaults> APMUserDefaults::make(std::optional<std::string> suiteName) {
  return std::make_shared<APMUserDefaults>(std::move(suiteName));
}

APMUserDefaults::APMUserDefaults(std::optional<std::string> suiteName)
    : suiteName_(std::move(suiteName)),
      useCFPreferencesLibrary_(userPreferenceEnabled()),
      flushQueue_(os::dispatch::Queue::serial("APMUserDefaults")) {}

APMUserDefaults::~APMUserDefaults() {
  std::shared_ptr<os::dispatch::TimerSource> pending;
  {
    std::lock_guard lock(mu_);
    pending = std::move(pendingFlush_);
  }
  if (pending) pending->cancel();
  if (deferred()) flushDomain(domain());
}

bool APMUserDefaults::deferred() const {
  std::lock_guard lock(mu_);
  return useCFPreferencesLibrary_ && suiteName_ && !suiteName_->empty();
}

std::string APMUserDefaults::domain() const {
  if (suiteName_ && !suiteName_->empty()) return *suiteName_;
  return os::UserDefaults::standard()->domainName();
}

os::Value APMUserDefaults::objectForKey(std::string_view key) const {
  if (key.empty()) {
    logWarning("I-ACS041001", "Cannot get object for invalid user default key.");
    return {};
  }
  const std::string d = domain();
  if (deferred()) {
    auto p = pendingDomain(d);
    std::lock_guard lock(p->mu);
    p->refresh();
    if (auto it = p->changes.find(key); it != p->changes.end()) return it->second;
    if (p->cleared) return {};
  }
  return os::UserDefaults(d).objectForKey(key);
}

int64_t APMUserDefaults::integerForKey(std::string_view key) const {
  return objectForKey(key).asInt64();
}
float APMUserDefaults::floatForKey(std::string_view key) const {
  return static_cast<float>(objectForKey(key).asDouble());
}
double APMUserDefaults::doubleForKey(std::string_view key) const {
  return objectForKey(key).asDouble();
}
bool APMUserDefaults::boolForKey(std::string_view key) const {
  return objectForKey(key).asBool();
}

void APMUserDefaults::setObject(const os::Value& value, std::string_view key) {
  if (key.empty()) {
    logWarning("I-ACS041002", "Cannot set object for invalid user default key.");
    return;
  }
  if (!value.isNull() && !os::PropertyList::isValid(value)) {
    logWarning("I-ACS041003",
               "Cannot set invalid object to user defaults. Must be a string or number or an "
               "array. Value %@",
               value.description());
    return;
  }
  const std::string d = domain();
  if (deferred()) {
    auto p = pendingDomain(d);
    std::lock_guard lock(p->mu);
    p->refresh();
    p->changes[std::string(key)] = value;
  } else if (value.isNull()) {
    os::UserDefaults(d).removeObjectForKey(std::string(key));
  } else {
    os::UserDefaults(d).setObject(value, std::string(key));
  }
  scheduleSynchronize();
}

void APMUserDefaults::removeObjectForKey(std::string_view key) {
  setObject(os::Value(), key);
}

void APMUserDefaults::clearAllData() {
  const std::string d = domain();
  if (deferred()) {
    auto p = pendingDomain(d);
    std::lock_guard lock(p->mu);
    p->refresh();
    p->changes.clear();
    p->cleared = true;
  } else {
    os::UserDefaults(d).removePersistentDomainForName(d);
  }
  scheduleSynchronize();
}

bool APMUserDefaults::synchronize() {
  FlushResult result;
  const std::string d = domain();
  if (deferred()) {
    result = flushDomain(d);
  } else {
    result.ok = os::UserDefaults(d).synchronize();
  }
  if (!result.ok) {
    GULLogError(kAPMUserDefaultsLogTag, false, "I-ACS041004",
                "Cannot synchronize user defaults to disk");
  }
  if (standard_ || !suiteName_ || suiteName_->empty()) return result.ok;

  std::lock_guard lock(mu_);
  const std::string path = APMLibraryPreferencesPath(*suiteName_);
  if (path.empty()) return result.ok;
  // Only a file of the suite's own is flagged: looked at in its folder held
  // open, a link there not followed. Anything else there is the defaults'
  // to name when they read it, and is left as it is.
  const auto slash = path.find_last_of('/');
  const auto folder = os::HeldFolder::open(path.substr(0, slash));
  auto kind = folder.isHere() ? folder->kindOf(path.substr(slash + 1)) : folder.as<os::FileKind>();
  if (kind.hasFailed()) {
    // What is there cannot be told now: nothing is flagged, and the next
    // synchronization looks again.
    isPreferenceFileExcluded_ = false;
    logWarning("I-ACS041000", "Failed to exclude preferences file from backup. Error: %@",
               kind.reason());
    return result.ok;
  }
  if (!kind.isHere() || !kind->empty()) return result.ok;
  // An atomic rewrite replaces the file, and the flag goes with the old one:
  // a file flagged before is flagged again after each flush that wrote it.
  const bool needsFlag =
      !isPreferenceFileExcluded_ ||
      (result.wrote && !os::BackupExclusion::isExcludedFromBackup(path).value_or(false));
  if (!needsFlag) return result.ok;
  os::ErrorPtr error;
  if (APMExcludeFromBackup(path, &error)) {
    isPreferenceFileExcluded_ = true;
  } else {
    logWarning("I-ACS041000", "Failed to exclude preferences file from backup. Error code %@",
               error ? std::to_string(error->code) : std::string("(nil)"));
  }
  return result.ok;
}

std::optional<std::string> APMUserDefaults::readFailure() const {
  os::UserDefaults store(domain());
  if (!store.readFailure()) return std::nullopt;
  // Reads the file again (the cause may have passed); what was kept in
  // memory meanwhile is written onto it once it reads.
  store.synchronize();
  return store.readFailure();
}

void APMUserDefaults::scheduleSynchronize() {
  std::weak_ptr<APMUserDefaults> weak = weak_from_this();
  if (weak.expired()) return;  // not held by a shared_ptr: nothing can fire later
  auto timer = os::dispatch::TimerSource::create(flushQueue_);
  timer->setHandler([weak] {
    if (auto self = weak.lock()) self->synchronize();
  });
  timer->schedule(kSynchronizeDelay, 0);
  std::shared_ptr<os::dispatch::TimerSource> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(pendingFlush_, timer);
  }
  if (previous) previous->cancel();
  timer->resume();
}

bool APMUserDefaults::useCFPreferencesLibrary() const {
  std::lock_guard lock(mu_);
  return useCFPreferencesLibrary_;
}

void APMUserDefaults::setUseCFPreferencesLibrary(bool use) {
  // Changes held back for the preferences library go to disk before the store
  // starts writing through.
  if (!use && deferred()) flushDomain(domain());
  std::lock_guard lock(mu_);
  useCFPreferencesLibrary_ = use;
}

bool APMUserDefaults::isPreferenceFileExcluded() const {
  std::lock_guard lock(mu_);
  return isPreferenceFileExcluded_;
}

void APMUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
  std::lock_guard lock(mu_);
  isPreferenceFileExcluded_ = excluded;
}
