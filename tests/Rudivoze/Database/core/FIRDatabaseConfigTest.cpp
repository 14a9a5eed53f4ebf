/*
 * Checks the defaults and cache size limits of a FIRDatabaseConfig, and which setters still work
 * once it is frozen. Setter calls go through raisedName, which turns a raised exception into text,
 * so one equality check covers both refusal and acceptance.
 */
#include <gtest/gtest.h>

#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "os/foundation/Error.h"
#include "os/net/HostResolver.h"

namespace {

// Gives "name: reason" for an os::Exception thrown by f and "" when f returns normally; any other
// exception type passes through.
std::string raisedName(const std::function<void()>& f) {
  try {
    f();
  } catch (const os::Exception& e) {
    return e.name() + ": " + e.reason();
  }
  return "";
}

TEST(FIRDatabaseConfigTest, CacheSizeBounds) {
  FIRDatabaseConfig config("default", nullptr);
  EXPECT_EQ(config.persistenceCacheSizeBytes(), 10485760u);
  EXPECT_FALSE(config.persistenceEnabled());
  EXPECT_EQ(config.callbackQueue(), os::dispatch::Queue::main());
  EXPECT_EQ(config.resolver(), os::net::HostResolver::process());
  struct Case {
    uint64_t size;
    std::string raised;
  };
  // Both limits are inclusive: 1048576 (1024 * 1024) and 104857600 (100 times that) are accepted,
  // one byte beyond either raises.
  for (const Case& c :
       {Case{1048576, ""}, Case{104857600, ""},
        Case{1048575, "NSInvalidArgumentException: The minimum cache size must be at least 1MB"},
        Case{104857601,
             "NSInvalidArgumentException: Rudivoze Database currently doesn't support a "
             "cache size larger than 100MB"}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(raisedName([&] { config.setPersistenceCacheSizeBytes(c.size); }), c.raised);
  }
  // The accepted maximum was set before the two refused sizes, so finding it here shows that a
  // refusal leaves the stored value alone.
  EXPECT_EQ(config.persistenceCacheSizeBytes(), 104857600u);
}

TEST(FIRDatabaseConfigTest, FrozenConfigRefusesChangesButTheStorageEngine) {
  auto worker = os::dispatch::Queue::serial("worker");
  FIRDatabaseConfig config("app", std::make_shared<FIRNoopAuthTokenProvider>(worker));
  config.freeze();
  EXPECT_TRUE(config.isFrozen());
  const std::string frozen =
      "NSGenericException: Can't modify config objects after they are in use for "
      "FIRDatabaseReferences.";
  EXPECT_EQ(raisedName([&] { config.setPersistenceEnabled(true); }), frozen);
  // 2000000 is within the limits, so only the freeze can cause this refusal.
  EXPECT_EQ(raisedName([&] { config.setPersistenceCacheSizeBytes(2000000); }), frozen);
  EXPECT_EQ(raisedName([&] { config.setCallbackQueue(worker); }), frozen);
  EXPECT_EQ(raisedName([&] { config.setAuthTokenProvider(nullptr); }), frozen);
  EXPECT_EQ(raisedName([&] { config.setResolver(nullptr); }), frozen);
  EXPECT_EQ(raisedName([&] { config.setForceStorageEngine(nullptr); }), "");
  EXPECT_FALSE(config.persistenceEnabled());
  EXPECT_EQ(config.sessionIdentifier(), "app");
}

}  // namespace
