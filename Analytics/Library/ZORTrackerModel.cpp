/*
 * Builds the field dictionary of a hit in layers: computed device and application fields, then the
 * parameters stored in the model, then forced fields that no stored value can replace. A lookup
 * tries the stored parameters first and computes a field only when there is no entry, so a stored
 * Null hides the computed value. Every model in the process shares the tables, built on first use
 * under a mutex, and two atomic counters. Identifier state lives in the data store, which copies
 * share with their source, so merely reading a field such as "&idfa" or "&_crc" can change what
 * later hits carry.
 */
#include "Analytics/Library/ZORTrackerModel.h"

#include <atomic>
#include <mutex>

#include "Analytics/Library/ZORDataStore.h"
#include "Analytics/Library/ZORHitUtil.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORStringUtil.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/Bundle.h"
#include "os/runtime/Runtime.h"

namespace {

struct Tables {
  os::Dictionary defaults;
  std::vector<std::string> required;
  os::runtime::Class idfaClass;
};

// The tables the tracker's thread reads for every hit. That thread lives as
// long as the process, so they are never destroyed: a hit still being built
// while the process ends finds them intact.
struct TablesHolder {
  std::mutex mu;
  std::shared_ptr<const Tables> built;
};

TablesHolder& tablesHolder() {
  static auto* holder = new TablesHolder();
  return *holder;
}

// Runs with the holder's mutex held, and that mutex is not recursive: calling tables(),
// requiredParameters() or defaultParameters() from here would deadlock.
std::shared_ptr<const Tables> buildTables() {
  auto t = std::make_shared<Tables>();
  auto bundle = os::Bundle::mainBundle();
  std::string name = bundle->objectForInfoDictionaryKey("CFBundleName").asString();
  if (name.empty()) name = bundle->objectForInfoDictionaryKey("CFBundleIdentifier").asString();
  if (!name.empty()) {
    t->defaults["&an"] = name;
  } else {
    ZOR_WARNING("could not load application name or identifier.");
  }
  const os::Value& version = bundle->objectForInfoDictionaryKey("CFBundleShortVersionString");
  if (version.isString()) t->defaults["&av"] = version;
  if (!bundle->bundleIdentifier().empty()) t->defaults["&aid"] = bundle->bundleIdentifier();
  t->defaults["zorVersion"] = "3.17";

  os::runtime::Class cls = os::runtime::lookUpClass(kZORIdfaClassName);
  if (cls && os::runtime::respondsTo(cls, "retrieveId") &&
      os::runtime::respondsTo(cls, "retrieveTrackingFlag")) {
    t->idfaClass = cls;
  } else {
    ZOR_VERBOSE("idfa class missing, won't collect idfa");
  }
  // The order counts, because buildDictionary() computes fields in this sequence. "&idfa" may
  // rotate the client identifier and raise the change count, so it has to come before "&_crc" and
  // "&cid"; otherwise the hit would carry the identifier from before the rotation.
  t->required = {"&ul"};
  if (t->idfaClass) {
    t->required.push_back("&idfa");
    t->required.push_back("&ate");
  }
  for (const char* key : {"&dm", "&sr", "&a", "&_crc", "&cid", "&ds"}) t->required.push_back(key);
  // New models hold these defaults as parameters, so the lookup finds them there. If
  // setParameters() has removed one, nothing computes it and the hit holds Null for it.
  for (const auto& [key, value] : t->defaults) t->required.push_back(key);
  return t;
}

// Returns shared ownership, so a caller can go on using its tables after rebuildProcessTables()
// has dropped them; the next call here builds new ones.
std::shared_ptr<const Tables> tables() {
  TablesHolder& h = tablesHolder();
  std::lock_guard<std::mutex> lock(h.mu);
  if (!h.built) h.built = buildTables();
  return h.built;
}

std::atomic<int32_t>& screenCounterValue() {
  static std::atomic<int32_t> counter{
      static_cast<int32_t>(os::dispatch::randomUniform(2147483646u) + 1)};
  return counter;
}

// Two 32-bit draws fill the 64-bit start value. The first is widened before the shift, since
// shifting a 32-bit value by 32 is undefined.
std::atomic<uint64_t>& cacheBusterValue() {
  static std::atomic<uint64_t> counter{(uint64_t{os::dispatch::random32()} << 32) |
                                       os::dispatch::random32()};
  return counter;
}

}  // namespace

void ZORTrackerModel::rebuildProcessTables() {
  TablesHolder& h = tablesHolder();
  std::lock_guard<std::mutex> lock(h.mu);
  h.built.reset();
}

int32_t ZORTrackerModel::screenCounter() {
  return screenCounterValue().load();
}

void ZORTrackerModel::setScreenCounter(int32_t value) {
  screenCounterValue().store(value);
}

ZORTrackerModel::ZORTrackerModel(std::shared_ptr<ZORDataStore> dataStore)
    : parameters_(defaultParameters()), dataStore_(std::move(dataStore)) {
  if (!dataStore_) {
    ZOR_WARNING("nil dataStore, new dataStore instance being created for testing.");
    dataStore_ = ZORDataStore::dataStore();
  }
}

// The tag selects this constructor for copy(): it skips the defaults and the fallback store, as
// copy() fills in the parameters itself.
ZORTrackerModel::ZORTrackerModel(std::shared_ptr<ZORDataStore> dataStore, NoStore)
    : dataStore_(std::move(dataStore)) {}

const os::Dictionary& ZORTrackerModel::forcedParameters() {
  static const auto* forced = new os::Dictionary{{"&_v", "mi3.1.7"}, {"&v", "1"}};
  return *forced;
}

std::vector<std::string> ZORTrackerModel::requiredParameters() {
  return tables()->required;
}

os::Dictionary ZORTrackerModel::defaultParameters() {
  return tables()->defaults;
}

os::Dictionary ZORTrackerModel::buildDictionary() {
  os::Dictionary hit;
  for (const std::string& key : requiredParameters()) hit[key] = objectForKeyedSubscript(key);
  for (const auto& [key, value] : parameters_) hit[key] = value;
  // Written after the parameters, so a stored "&v" or "&_v" loses. "&z" below is set last for the
  // same reason.
  for (const auto& [key, value] : forcedParameters()) hit[key] = value;
  const os::Value& cid = hit["&cid"];
  if (cid.isNull() || (cid.isString() && cid.getString()->empty())) hit["&cid"] = clientId();
  hit["&z"] = cacheBuster();
  return hit;
}

// Lock-free, as trackers with different locks share the counter. A failed exchange reloads
// current, so next is worked out again from the fresh value. 2147483647 goes to 1, and a negative
// value put in by setScreenCounter(), say -5, also goes to 1.
void ZORTrackerModel::willSendScreenView() {
  auto& counter = screenCounterValue();
  int32_t current = counter.load();
  int32_t next;
  do {
    next = current == INT32_MAX ? 1 : current + 1;
    if (next < 1) next = 1;
  } while (!counter.compare_exchange_weak(current, next));
}

std::string ZORTrackerModel::crc() {
  const double now = os::Date::now().secondsSince1970;
  // The day is checked only when the count is read, and the comparison is strict: with a last
  // reset at 1000, a read at 87400 keeps the count and one at 87401 clears it.
  if (now > dataStore_->lastChangeTimeStamp() + 86400.0) {
    dataStore_->setLastChangeTimeStamp(now);
    dataStore_->setIdfaChangeCount(0);
  }
  return std::to_string(dataStore_->idfaChangeCount());
}

std::string ZORTrackerModel::clientId() {
  return dataStore_->clientId();
}

std::string ZORTrackerModel::deviceModelVersion() {
  return ZORHitUtil::deviceModelVersion();
}

std::string ZORTrackerModel::screenResolution() {
  return ZORHitUtil::systemScreenResolution();
}

std::string ZORTrackerModel::language() {
  return ZORHitUtil::systemLanguage();
}

std::string ZORTrackerModel::cacheBuster() {
  return ZORStringUtil::uintString(cacheBusterValue().fetch_add(1));
}

std::optional<std::string> ZORTrackerModel::idfa() {
  auto t = tables();
  if (!allowIDFACollection_ || !t->idfaClass) return std::nullopt;
  auto retrieve = os::runtime::classMethod<os::Value()>(t->idfaClass, "retrieveId");
  os::Value id = retrieve ? retrieve() : os::Value();
  if (!id.isString()) return std::nullopt;
  const std::string identifier = *id.getString();
  const std::string hash = ZORHitUtil::hashIdfa(identifier, dataStore_->clientId());
  auto stored = dataStore_->hashedIdfa();
  // The hash covers both identifier and client identifier. With no stored hash, this one is just
  // recorded: nothing is counted or rotated.
  if (!stored || *stored != hash) {
    if (stored) {
      dataStore_->setIdfaChangeCount(dataStore_->idfaChangeCount() + 1);
      dataStore_->setClientId(ZORHitUtil::generateClientId());
    }
    // Hashed again because the client identifier may just have changed. Storing the earlier hash
    // would mismatch on the next read and rotate once more. Example: identifier A becomes B under
    // client c1; the count rises by one, c2 replaces c1, and the hash of B with c2 is stored,
    // which the next call matches.
    dataStore_->setHashedIdfa(ZORHitUtil::hashIdfa(identifier, dataStore_->clientId()));
  }
  return identifier;
}

std::optional<std::string> ZORTrackerModel::adTargetingEnabled() {
  auto t = tables();
  if (!allowIDFACollection_ || !t->idfaClass) return std::nullopt;
  auto flag = os::runtime::classMethod<int64_t()>(t->idfaClass, "retrieveTrackingFlag");
  return flag && flag() != 0 ? "1" : "0";
}

std::string ZORTrackerModel::rudidId() {
  return std::to_string(static_cast<uint32_t>(screenCounterValue().load()));
}

std::shared_ptr<ZORTrackerModel> ZORTrackerModel::copy() const {
  auto c = std::shared_ptr<ZORTrackerModel>(new ZORTrackerModel(dataStore_, NoStore{}));
  c->parameters_ = parameters_;
  c->allowIDFACollection_ = allowIDFACollection_;
  return c;
}

std::shared_ptr<ZORTrackerModel> ZORTrackerModel::copyWithOverride(
    const os::Dictionary& overrides) const {
  auto c = copy();
  // Goes through setObject(), so a Null override is stored and hides the permanent value, while an
  // empty key is ignored.
  for (const auto& [key, value] : overrides) c->setObject(value, key);
  return c;
}

os::Value ZORTrackerModel::objectForKeyedSubscript(const std::string& key) {
  if (key.empty()) return os::Value();
  if (auto it = parameters_.find(key); it != parameters_.end()) return it->second;
  auto text = [](std::optional<std::string> s) { return s ? os::Value(*s) : os::Value(); };
  if (key == "&ul") return language();
  if (key == "&idfa" || key == "&ate") {
    if (!tables()->idfaClass) return os::Value();
    return key == "&idfa" ? text(idfa()) : text(adTargetingEnabled());
  }
  if (key == "&dm") return deviceModelVersion();
  if (key == "&sr") return screenResolution();
  if (key == "&a") return rudidId();
  if (key == "&_crc") return crc();
  if (key == "&cid") return clientId();
  if (key == "&ds") return dataSource();
  return os::Value();
}

void ZORTrackerModel::setObject(const os::Value& value, const std::string& key) {
  if (key.empty()) return;
  parameters_[key] = value;
}
