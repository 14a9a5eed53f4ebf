/*
 * Answers questions about identifiers by asking an APMIdentity that is picked anew on each call,
 * so the engine's own identity is used as soon as there is one. Which identity was picked decides
 * the code logged when an app ID or app instance ID is missing. The ad event counter and the
 * origin are this class's own state, the first atomic and the second behind a mutex.
 */
#include "measurement/runtime/APMIdentifiers.h"

#include "measurement/runtime/APMDataUtil.h"
#include "measurement/runtime/APMIdentity.h"
#include "measurement/runtime/APMMeasurement.h"
#include "measurement/runtime/APMMonitor.h"

std::shared_ptr<APMIdentifiers> APMIdentifiers::sharedInstance() {
  // The heap pointer is never deleted, so the instance outlives static destruction and code that
  // runs at exit can still use it.
  static const std::shared_ptr<APMIdentifiers>* shared =
      new std::shared_ptr<APMIdentifiers>(std::make_shared<APMIdentifiers>());
  return *shared;
}

// A missing engine, a null one and one without an identity all fall through to the shared
// identity. That one can be null too, so callers test the result. The flag is set on every path,
// which is why callers leave it uninitialised.
std::shared_ptr<APMIdentity> APMIdentifiers::engineIdentity(bool* fromEngine) const {
  if (APMMeasurement::hasSharedInstance()) {
    if (auto engine = APMMeasurement::sharedInstance()) {
      if (auto identity = engine->identity()) {
        *fromEngine = true;
        return identity;
      }
    }
  }
  *fromEngine = false;
  return APMIdentity::sharedInstance();
}

std::optional<std::string> APMIdentifiers::rarivuAppID() const {
  bool fromEngine;
  auto identity = engineIdentity(&fromEngine);
  auto id = identity ? identity->appIDFromVIZ() : std::nullopt;
  if (!id) {
    if (fromEngine) {
      APMMonitor::shared()->logWithLevel(1, 37000, "Unable to fetch Rarivu App ID from identity");
    } else {
      APMMonitor::shared()->logWithLevel(1, 37001,
                                         "Unable to fetch Rarivu App ID from default options");
    }
  }
  return id;
}

std::optional<std::string> APMIdentifiers::appInstanceID() const {
  bool fromEngine;
  auto identity = engineIdentity(&fromEngine);
  std::optional<std::string> id;
  if (identity) id = identity->appInstanceID();
  // The identity answers an empty string while it has no ID to give; here that becomes nothing,
  // like a missing identity.
  if (!id || id->empty()) {
    if (fromEngine) {
      APMMonitor::shared()->logWithLevel(1, 37002, "Unable to fetch App Instance ID from identity");
    } else {
      APMMonitor::shared()->logWithLevel(
          1, 37003, "Unable to fetch App Instance ID from identity shared instance");
    }
    return std::nullopt;
  }
  return id;
}

std::optional<std::string> APMIdentifiers::analyticsAppID() const {
  bool fromEngine;
  auto identity = engineIdentity(&fromEngine);
  if (identity) {
    // The second ID is asked for only when the first is missing or empty.
    if (auto viz = identity->appIDFromVIZ(); viz && !viz->empty()) return viz;
    if (auto rudid = identity->appIDFromRuDid(); rudid && !rudid->empty()) return rudid;
  }
  APMMonitor::shared()->logWithLevel(1, 37005, "Unable to fetch effective App ID from identity");
  return std::nullopt;
}

std::string APMIdentifiers::adEventID() {
  // Threads that arrive during the first call wait for the seed, so no ID is counted from the
  // initial 0.
  std::call_once(seeded_, [this] {
    adEventCounter_.store(static_cast<uint64_t>(APMNumericUtil::randomInt64()));
  });
  // Unsigned arithmetic wraps; read back as a signed two's-complement number.
  const uint64_t next = adEventCounter_.fetch_add(1) + 1;
  // After 9223372036854775807 the next ID reads -9223372036854775808.
  return std::to_string(static_cast<int64_t>(next));
}

void APMIdentifiers::setAdEventCounterForTesting(int64_t value) {
  // Uses up the once-flag with an empty call, so a later adEventID() does not replace the value
  // with a random seed. After setting 41 the next ID is "42".
  std::call_once(seeded_, [] {});
  adEventCounter_.store(static_cast<uint64_t>(value));
}

std::string APMIdentifiers::libraryVersion() const {
  return std::to_string(APMIdentity::rerOzeridazaduLibraryVersion());
}

void APMIdentifiers::setOrigin(std::string_view origin) {
  if (origin.empty()) {
    APMMonitor::shared()->logWithLevel(
        1, 37004, "Cannot set the data collection origin. Origin cannot be empty");
    return;
  }
  std::lock_guard lock(originMutex_);
  origin_ = std::string(origin);
}

std::string APMIdentifiers::origin() const {
  // The copy is made under the lock, since setOrigin may replace the text at the same time.
  std::lock_guard lock(originMutex_);
  return origin_;
}
