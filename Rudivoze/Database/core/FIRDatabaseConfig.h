// FIRDatabaseConfig: the settings of one database instance: the on-disk
// cache switch and size, the queue user callbacks run on, the session
// identifier, the auth token provider, an optional storage engine that
// replaces the on-disk one, and the resolver its connections look the
// server's name up with (the process's unless set).
//
// What a caller may rely on:
//  - Open until freeze(); after it every setter except setForceStorageEngine()
//    raises NSGenericException "Can't modify config objects after they are in
//    use for FIRDatabaseReferences.". Frozen never becomes unfrozen.
//  - Cache sizes from 1 MiB to 100 MiB inclusive are accepted; others raise
//    NSInvalidArgumentException.
//  - Safe to read from any thread once frozen.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "os/dispatch/Dispatch.h"

class FAuthTokenProvider;
class FStorageEngine;
namespace os::net {
class HostResolver;
}

class FIRDatabaseConfig {
 public:
  static constexpr uint64_t kDefaultCacheSize = 10485760;
  static constexpr uint64_t kMinimumCacheSize = 1048576;
  static constexpr uint64_t kMaximumCacheSize = 104857600;

  FIRDatabaseConfig(std::string sessionIdentifier,
                    std::shared_ptr<FAuthTokenProvider> authTokenProvider);

  bool persistenceEnabled() const { return persistenceEnabled_; }
  void setPersistenceEnabled(bool enabled);
  uint64_t persistenceCacheSizeBytes() const { return persistenceCacheSizeBytes_; }
  void setPersistenceCacheSizeBytes(uint64_t bytes);
  const os::dispatch::QueuePtr& callbackQueue() const { return callbackQueue_; }
  void setCallbackQueue(os::dispatch::QueuePtr queue);
  const std::string& sessionIdentifier() const { return sessionIdentifier_; }
  const std::shared_ptr<FAuthTokenProvider>& authTokenProvider() const {
    return authTokenProvider_;
  }
  void setAuthTokenProvider(std::shared_ptr<FAuthTokenProvider> provider);
  const std::shared_ptr<FStorageEngine>& forceStorageEngine() const { return forceStorageEngine_; }
  void setForceStorageEngine(std::shared_ptr<FStorageEngine> engine) {
    forceStorageEngine_ = std::move(engine);
  }

  // Never null.
  const std::shared_ptr<os::net::HostResolver>& resolver() const { return resolver_; }
  // Null = the process's resolver.
  void setResolver(std::shared_ptr<os::net::HostResolver> resolver);

  bool isFrozen() const { return frozen_.load(); }
  void freeze() { frozen_.store(true); }
  void assertUnfrozen() const;

 private:
  bool persistenceEnabled_ = false;
  std::atomic<bool> frozen_{false};
  uint64_t persistenceCacheSizeBytes_ = kDefaultCacheSize;
  os::dispatch::QueuePtr callbackQueue_;
  std::string sessionIdentifier_;
  std::shared_ptr<FAuthTokenProvider> authTokenProvider_;
  std::shared_ptr<FStorageEngine> forceStorageEngine_;
  std::shared_ptr<os::net::HostResolver> resolver_;
};
