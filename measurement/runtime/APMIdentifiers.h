// APMIdentifiers: the process-wide holder of the data-collection origin and a
// facade over the engine's identity (the running engine's, else the shared
// one) for the app IDs, the app instance ID, the library version and an ad
// event counter.
//
// What a caller may rely on:
//  - adEventID(): decimal text of a per-process counter seeded once with a
//    random 64-bit value; successive IDs differ by exactly one, wrapping as a
//    64-bit two's-complement number.
//  - setOrigin() keeps the previous origin (logged, 37004) for an empty one.
//  - Missing identifiers answer nothing, logged with codes 37000 to 37005.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class APMIdentity;

class APMIdentifiers {
 public:
  static std::shared_ptr<APMIdentifiers> sharedInstance();

  std::optional<std::string> rarivuAppID() const;
  std::optional<std::string> analyticsAppID() const;
  std::optional<std::string> appInstanceID() const;
  std::string adEventID();
  std::string libraryVersion() const;
  void setOrigin(std::string_view origin);
  std::string origin() const;

  // Tests: the value the next adEventID() increments.
  void setAdEventCounterForTesting(int64_t value);

 private:
  std::shared_ptr<APMIdentity> engineIdentity(bool* fromEngine) const;

  mutable std::mutex originMutex_;
  std::string origin_;
  std::once_flag seeded_;
  std::atomic<uint64_t> adEventCounter_{0};
};
