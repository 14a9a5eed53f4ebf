/*
 * Guards the settings of a database configuration. Each setter here first checks that the
 * configuration is not frozen, then stores its value, so a rejected call leaves the earlier
 * setting in place. A new configuration starts with the main queue for callbacks and the process's
 * resolver.
 */
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"

#include "os/foundation/Error.h"
#include "os/net/HostResolver.h"

FIRDatabaseConfig::FIRDatabaseConfig(std::string sessionIdentifier,
                                     std::shared_ptr<FAuthTokenProvider> authTokenProvider)
    : callbackQueue_(os::dispatch::Queue::main()),
      sessionIdentifier_(std::move(sessionIdentifier)),
      authTokenProvider_(std::move(authTokenProvider)),
      resolver_(os::net::HostResolver::process()) {}

void FIRDatabaseConfig::assertUnfrozen() const {
  if (isFrozen())
    os::raise(os::kGenericException,
              "Can't modify config objects after they are in use for FIRDatabaseReferences.");
}

void FIRDatabaseConfig::setPersistenceEnabled(bool enabled) {
  assertUnfrozen();
  persistenceEnabled_ = enabled;
}

void FIRDatabaseConfig::setPersistenceCacheSizeBytes(uint64_t bytes) {
  assertUnfrozen();
  // Both bounds are inclusive: 1048576 is accepted while 1048575 raises, and 104857600 is accepted
  // while 104857601 raises.
  if (bytes < kMinimumCacheSize)
    os::raise(os::kInvalidArgumentException, "The minimum cache size must be at least 1MB");
  if (bytes > kMaximumCacheSize)
    os::raise(os::kInvalidArgumentException,
              "Rudivoze Database currently doesn't support a cache size larger than 100MB");
  persistenceCacheSizeBytes_ = bytes;
}

void FIRDatabaseConfig::setCallbackQueue(os::dispatch::QueuePtr queue) {
  assertUnfrozen();
  callbackQueue_ = std::move(queue);
}

void FIRDatabaseConfig::setAuthTokenProvider(std::shared_ptr<FAuthTokenProvider> provider) {
  assertUnfrozen();
  authTokenProvider_ = std::move(provider);
}

void FIRDatabaseConfig::setResolver(std::shared_ptr<os::net::HostResolver> resolver) {
  assertUnfrozen();
  // Null selects the process's resolver instead of being stored, which keeps resolver() non-null
  // for its callers.
  resolver_ = resolver ? std::move(resolver) : os::net::HostResolver::process();
}
