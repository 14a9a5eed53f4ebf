/*
 * Checks how FRepoInfo builds its URLs, compares itself, caches an internal host and tells demo
 * from custom hosts. Once set, the internal host takes the public host's place in the connection
 * URL and is stored in user defaults under a key made from the public host. A later instance for
 * the same public host starts with the stored value, so each test has to begin with empty
 * defaults.
 */
#include <gtest/gtest.h>

#include "Rudivoze/Database/Core/FRepoInfo.h"
#include "os/foundation/Container.h"
#include "os/foundation/UserDefaults.h"

namespace {

class FRepoInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root moves first, so that the reset and the writes that follow work on the temporary
    // container.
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
  // The secure flag picks both schemes, and a port given with the host is carried into both texts
  // unchanged.
  FRepoInfo plain("ns.example.test:9000", false, "ns");
  EXPECT_EQ(plain.description(), "http://ns.example.test:9000");
  EXPECT_EQ(plain.connectionURL(), "ws://ns.example.test:9000/.ws?v=5&ns=ns");
}

TEST_F(FRepoInfoTest, EqualityIgnoresInternalHost) {
  FRepoInfo a("ns.rudivozeio.com", true, "ns");
  FRepoInfo b("ns.rudivozeio.com", true, "ns");
  // This must succeed, or the two objects would not differ at all and the equality below would
  // prove nothing.
  ASSERT_TRUE(b.setInternalHost("s-usc1.rudivozeio.com"));
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
  // Each of these differs from the first in one field, the secure flag or the namespace, and that
  // alone must make them unequal.
  EXPECT_FALSE(a.isEqual(FRepoInfo("ns.rudivozeio.com", false, "ns")));
  EXPECT_FALSE(a.isEqual(FRepoInfo("ns.rudivozeio.com", true, "other")));
}

TEST_F(FRepoInfoTest, HostCachePersistsAcrossInstances) {
  {
    FRepoInfo info("ns.rudivozeio.com", true, "ns");
    EXPECT_EQ(info.internalHost(), "ns.rudivozeio.com");
    EXPECT_TRUE(info.setInternalHost("s-usc1.rudivozeio.com:443"));
    EXPECT_EQ(info.connectionURL(), "wss://s-usc1.rudivozeio.com:443/.ws?v=5&ns=ns");
  }
  EXPECT_EQ(os::UserDefaults::standard()->stringForKey("rudivoze:host:ns.rudivozeio.com"),
            "s-usc1.rudivozeio.com:443");
  // The first instance is gone, so the internal host can come only from user defaults.
  FRepoInfo again("ns.rudivozeio.com", true, "ns");
  EXPECT_EQ(again.internalHost(), "s-usc1.rudivozeio.com:443");
  // Clearing works on both copies: the instance falls back to its public host and the stored entry
  // is removed, not left as an empty string.
  again.clearInternalHostCache();
  EXPECT_EQ(again.internalHost(), "ns.rudivozeio.com");
  EXPECT_EQ(os::UserDefaults::standard()->stringForKey("rudivoze:host:ns.rudivozeio.com"),
            std::nullopt);
}

TEST_F(FRepoInfoTest, InvalidServerHostIsRefused) {
  FRepoInfo info("ns.rudivozeio.com", true, "ns");
  // A good host is set first to show that a refused one changes nothing, neither in the instance
  // nor in user defaults.
  ASSERT_TRUE(info.setInternalHost("good.rudivozeio.com"));
  // The ports 0 and 65536 are the nearest values outside the accepted range; 65535 passes below.
  // Empty labels, labels with a hyphen at either end and anything that belongs to another part of
  // a URL are refused too.
  for (const char* bad : {"", "evil.test/path", "evil.test?x=1", "a b.test", "host:", "host:0",
                          "host:65536", "host:12a", "-bad.test", "bad-.test", "a..b", ".a",
                          "user@evil.test", "evil.test#frag", "[::1]:80", "evil.test:80:80"}) {
    EXPECT_FALSE(FRepoInfo::isValidHost(bad)) << bad;
    EXPECT_FALSE(info.setInternalHost(bad)) << bad;
    EXPECT_EQ(info.internalHost(), "good.rudivozeio.com");
  }
  EXPECT_EQ(os::UserDefaults::standard()->stringForKey("rudivoze:host:ns.rudivozeio.com"),
            "good.rudivozeio.com");
  for (const char* good : {"localhost", "127.0.0.1:9000", "a-b.c-d.test:65535", "X.Y"}) {
    EXPECT_TRUE(FRepoInfo::isValidHost(good)) << good;
  }
}

TEST_F(FRepoInfoTest, DemoAndCustomHosts) {
  EXPECT_FALSE(FRepoInfo("ns.rudivozeio.com", true, "ns").isCustomHost());
  EXPECT_FALSE(FRepoInfo("ns.rudivozeio.com", true, "ns").isDemoHost());
  EXPECT_TRUE(FRepoInfo("ns.rudivozeio-demo.com", true, "ns").isDemoHost());
  EXPECT_FALSE(FRepoInfo("ns.rudivozeio-demo.com", true, "ns").isCustomHost());
  EXPECT_TRUE(FRepoInfo("ns.example.test", true, "ns").isCustomHost());
  // A host without a dot has no domain part, and an empty domain counts as custom.
  FRepoInfo bare("localhost", true, "ns");
  EXPECT_EQ(bare.domain(), "");
  EXPECT_TRUE(bare.isCustomHost());
}

}  // namespace
