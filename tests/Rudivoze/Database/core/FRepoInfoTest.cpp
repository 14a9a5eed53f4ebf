/*
 * Checks how a database address turns into the URL a client connects to, and how a host handed
 * over by the server replaces the configured one. An accepted host goes to the connection URL and
 * to user defaults, under a key built from the configured host, where a later instance finds it.
 * Host syntax is checked both when a host is set and when a cached one is read. The tests share
 * that stored state, so the fixture resets it before each one.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "os/foundation/Container.h"
#include "os/foundation/UserDefaults.h"
#include "os/rarivu/GULLogger.h"
#include "platform/core/FIRLogger.h"

namespace {

class FRepoInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary root comes first, so that the reset and the tests' own writes work on a
    // throwaway container. Without the reset, a host cached by one test could become the internal
    // host in the next.
    os::Container::useTemporaryRoot();
    os::UserDefaults::resetAll();
  }
};

TEST_F(FRepoInfoTest, ConnectionUrlAndDescription) {
  FRepoInfo secure("ns.rudivozeio.com", true, "ns");
  EXPECT_EQ(secure.description(), "https://ns.rudivozeio.com");
  EXPECT_EQ(secure.connectionURL(), "wss://ns.rudivozeio.com/.ws?v=5&ns=ns");
  EXPECT_EQ(secure.connectionURLWithLastSessionID(std::string("abc")),
            "wss://ns.rudivozeio.com/.ws?v=5&ns=ns&ls=abc");
  FRepoInfo plain("ns.example.test:9000", false, "ns");
  EXPECT_EQ(plain.description(), "http://ns.example.test:9000");
  EXPECT_EQ(plain.connectionURL(), "ws://ns.example.test:9000/.ws?v=5&ns=ns");
}

TEST_F(FRepoInfoTest, EqualityIgnoresInternalHost) {
  FRepoInfo a("ns.rudivozeio.com", true, "ns");
  FRepoInfo b("ns.rudivozeio.com", true, "ns");
  // This also caches the host under the configured name, which the two temporaries below share.
  // They still differ from a, by the secure flag and by the namespace.
  ASSERT_TRUE(b.setInternalHost("s-usc1.rudivozeio.com"));
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a.isEqual(FRepoInfo("ns.rudivozeio.com", false, "ns")));
  EXPECT_FALSE(a.isEqual(FRepoInfo("ns.rudivozeio.com", true, "other")));
}

// The first instance is gone before the second is made, so the second can only get the host from
// user defaults. Clearing drops both the host in use and the stored entry, which then reads as
// nullopt, not as an empty string.
TEST_F(FRepoInfoTest, HostCachePersistsAcrossInstances) {
  {
    FRepoInfo info("ns.rudivozeio.com", true, "ns");
    EXPECT_EQ(info.internalHost(), "ns.rudivozeio.com");
    EXPECT_TRUE(info.setInternalHost("s-usc1.rudivozeio.com:443"));
    EXPECT_EQ(info.connectionURL(), "wss://s-usc1.rudivozeio.com:443/.ws?v=5&ns=ns");
  }
  EXPECT_EQ(os::UserDefaults::standard()->stringForKey("rudivoze:host:ns.rudivozeio.com"),
            "s-usc1.rudivozeio.com:443");
  FRepoInfo again("ns.rudivozeio.com", true, "ns");
  EXPECT_EQ(again.internalHost(), "s-usc1.rudivozeio.com:443");
  again.clearInternalHostCache();
  EXPECT_EQ(again.internalHost(), "ns.rudivozeio.com");
  EXPECT_EQ(os::UserDefaults::standard()->stringForKey("rudivoze:host:ns.rudivozeio.com"),
            std::nullopt);
}

TEST_F(FRepoInfoTest, InvalidServerHostIsRefused) {
  FRepoInfo info("ns.rudivozeio.com", true, "ns");
  ASSERT_TRUE(info.setInternalHost("good.rudivozeio.com"));
  // Ports run from 1 to 65535: 0 and 65536 fall just outside, and 65535 is accepted further down.
  // An empty host is refused too, so it can't serve to clear the cache.
  for (const char* bad : {"", "evil.test/path", "evil.test?x=1", "a b.test", "host:", "host:0",
                          "host:65536", "host:12a", "-bad.test", "bad-.test", "a..b", ".a",
                          "user@evil.test", "evil.test#frag", "[::1]:80", "evil.test:80:80"}) {
    EXPECT_FALSE(FRepoInfo::isValidHost(bad)) << bad;
    EXPECT_FALSE(info.setInternalHost(bad)) << bad;
    // Checked after each refusal, since a refused host must leave the earlier one in use.
    EXPECT_EQ(info.internalHost(), "good.rudivozeio.com");
  }
  EXPECT_EQ(os::UserDefaults::standard()->stringForKey("rudivoze:host:ns.rudivozeio.com"),
            "good.rudivozeio.com");
  for (const char* good : {"localhost", "127.0.0.1:9000", "a-b.c-d.test:65535", "X.Y"}) {
    EXPECT_TRUE(FRepoInfo::isValidHost(good)) << good;
  }
}

TEST_F(FRepoInfoTest, RefusedHostIsLoggedAndABadCachedHostIgnored) {
  GULLoggerReset();
  FIRLoggerResetForTesting();
  std::mutex mutex;
  std::vector<GULLoggerLine> lines;
  // The sink holds references to the mutex and the vector, so it has to be taken out before they
  // go out of scope.
  GULLoggerSetSink([&](const GULLoggerLine& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  });

  const std::string key = FRepoInfo::hostCacheKey("ns.rudivozeio.com");
  auto defaults = os::UserDefaults::standard();
  {
    FRepoInfo info("ns.rudivozeio.com", true, "ns");
    ASSERT_TRUE(info.setInternalHost("s-usc1.rudivozeio.com"));
    EXPECT_FALSE(info.setInternalHost("evil.test/path?x=1"));
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // One line for two calls: the accepted host logs nothing here, the refused one logs a single
    // warning.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, GULLoggerLevelWarning);
    EXPECT_EQ(lines[0].service, "[Rudivoze/Database]");
    EXPECT_EQ(lines[0].code, "I-RDB096001");
    EXPECT_EQ(lines[0].message, "Ignoring invalid host from the server: evil.test/path?x=1");
  }
  // The refused value never reached the cache: a new instance reads back the
  // last good host.
  EXPECT_EQ(defaults->stringForKey(key), "s-usc1.rudivozeio.com");
  EXPECT_EQ(FRepoInfo("ns.rudivozeio.com", true, "ns").internalHost(), "s-usc1.rudivozeio.com");

  // A bad value found in the cache (written by someone else) is not used: the
  // connection goes to the configured host.
  for (const char* bad : {"evil.test/path", "a b.test", "host:0", ""}) {
    // Written straight to user defaults, past the check in setInternalHost, so only the check on
    // reading can reject it.
    defaults->setObject(os::Value(bad), key);
    FRepoInfo info("ns.rudivozeio.com", true, "ns");
    EXPECT_EQ(info.internalHost(), "ns.rudivozeio.com") << bad;
    EXPECT_EQ(info.connectionURL(), "wss://ns.rudivozeio.com/.ws?v=5&ns=ns") << bad;
  }

  GULLoggerSetSink({});
  GULLoggerReset();
  FIRLoggerResetForTesting();
}

TEST_F(FRepoInfoTest, DemoAndCustomHosts) {
  EXPECT_FALSE(FRepoInfo("ns.rudivozeio.com", true, "ns").isCustomHost());
  EXPECT_FALSE(FRepoInfo("ns.rudivozeio.com", true, "ns").isDemoHost());
  EXPECT_TRUE(FRepoInfo("ns.rudivozeio-demo.com", true, "ns").isDemoHost());
  EXPECT_FALSE(FRepoInfo("ns.rudivozeio-demo.com", true, "ns").isCustomHost());
  EXPECT_TRUE(FRepoInfo("ns.example.test", true, "ns").isCustomHost());
  // A host without a dot has an empty domain, and that counts as custom.
  FRepoInfo bare("localhost", true, "ns");
  EXPECT_EQ(bare.domain(), "");
  EXPECT_TRUE(bare.isCustomHost());
}

}  // namespace
