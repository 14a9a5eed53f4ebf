// The token service against the loopback identity service, on the virtual
// clock: when a held token is handed out and when it is renewed, one request
// for fetches that queue up, failures that change nothing, and an answer
// with only a new refresh token.
#include <gtest/gtest.h>

#include "UserTestSupport.h"
#include "auth/FIRSecureTokenService.h"

namespace {

using os::dispatch::VirtualTime;
using services::IdentityFault;

class FIRSecureTokenServiceTest : public authtest::UserTest {
 protected:
  // Written on the work queue and read by the test. done is set last, so the other fields may be
  // read once it is true.
  struct Fetched {
    std::optional<std::string> token;
    os::ErrorPtr error;
    bool updated = false;
    std::atomic<bool> done{false};
  };
  // Runs the fetch on the auth work queue, as the service expects of its callers here. With wait
  // false it returns while the fetch is still queued, which lets a test line up several; the
  // caller must then wait for done itself.
  std::shared_ptr<Fetched> fetch(const FIRSecureTokenServicePtr& service, bool force,
                                 bool wait = true) {
    auto out = std::make_shared<Fetched>();
    if (!service) {
      ADD_FAILURE() << "no token service to fetch from";
      out->done = true;
      return out;
    }
    FIRAuthGlobalWorkQueue()->async([service, force, out] {
      service->fetchAccessTokenForcingRefresh(force, [out](const auto& t, const auto& e, bool u) {
        out->token = t;
        out->error = e;
        out->updated = u;
        out->done = true;
      });
    });
    if (wait) {
      EXPECT_TRUE(os::dispatch::waitUntil([&] { return out->done.load(); }, 30));
    }
    return out;
  }
  // A service holding "held-token" with this expiry and a real refresh token.
  FIRSecureTokenServicePtr held(std::optional<double> secondsLeft) {
    // The account supplies a refresh token that the loopback service will honour. The access token
    // is made up, so a fetch that returns anything else must have asked the service.
    auto account = signUp(freshEmail("tokens"), "sesame street");
    if (!account) {
      ADD_FAILURE() << "no account to hold a refresh token of";
      return nullptr;
    }
    std::optional<os::Date> expiry;
    // The expiry is counted from the virtual clock, so a row such as 300 seconds left is exact and
    // does not shrink while the test runs. Without a value the service gets no expiry date at all.
    if (secondsLeft) expiry = os::Date{os::dispatch::now() + *secondsLeft};
    return std::make_shared<FIRSecureTokenService>(configuration, "held-token", expiry,
                                                   account->refreshToken());
  }
};

// The rows pin the limit: 301 seconds left is handed out, exactly 300 is already renewed. A token
// without a date counts as stale, and force overrides even a full hour.
TEST_F(FIRSecureTokenServiceTest, AValidTokenIsHandedOutAndAStaleOneRenewed) {
  VirtualTime time;
  struct Case {
    const char* name;
    std::optional<double> secondsLeft;
    bool force;
    bool asks;
  } cases[] = {
      {"301 s left", 301, false, false},
      {"exactly 300 s left", 300, false, true},
      {"no expiry date", std::nullopt, false, true},
      {"expired", -5, false, true},
      {"forced with an hour left", 3600, true, true},
  };
  for (const auto& c : cases) {
    auto service = held(c.secondsLeft);
    ASSERT_NE(nullptr, service) << c.name;
    // Taken after held(), whose sign-up may talk to the service too; the difference then counts
    // this fetch alone.
    size_t before = tokenRequests();
    auto out = fetch(service, c.force);
    EXPECT_EQ(nullptr, out->error) << c.name;
    EXPECT_EQ(tokenRequests() - before, c.asks ? 1u : 0u) << c.name;
    EXPECT_EQ(out->updated, c.asks) << c.name;
    if (c.asks) {
      EXPECT_NE(out->token, "held-token") << c.name;
      EXPECT_EQ(service->rawAccessToken(), out->token) << c.name;
      ASSERT_TRUE(service->accessTokenExpirationDate()) << c.name;
      // The new expiry is the answer's 3600 seconds added to the present, with one second of
      // tolerance.
      EXPECT_NEAR(service->accessTokenExpirationDate()->secondsSince1970,
                  os::dispatch::now() + 3600, 1)
          << c.name;
    } else {
      EXPECT_EQ(out->token, "held-token") << c.name;
    }
  }
}

// Ten seconds left is below the limit of 300, so each fetch alone would ask the service. The
// second waits for the first, finds the renewed token and hands it out, which is why it reports no
// update though both return the same string.
TEST_F(FIRSecureTokenServiceTest, TwoFetchesOfAStaleTokenMakeOneRequest) {
  VirtualTime time;
  auto service = held(10);
  ASSERT_NE(nullptr, service);
  size_t before = tokenRequests();
  auto first = fetch(service, false, false);
  auto second = fetch(service, false, false);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return first->done && second->done; }, 30));
  EXPECT_EQ(tokenRequests() - before, 1u);
  EXPECT_TRUE(first->updated);
  EXPECT_FALSE(second->updated);
  EXPECT_EQ(first->token, second->token);
}

// An error from the service, a lost connection and a body that is not JSON must all leave the
// token, the refresh token and the expiry as they were. Otherwise a passing fault could cost the
// user the session.
TEST_F(FIRSecureTokenServiceTest, AFailedRefreshKeepsEveryValueAndTheNextFetchRetries) {
  VirtualTime time;
  auto service = held(10);
  ASSERT_NE(nullptr, service);
  auto expiry = service->accessTokenExpirationDate();
  std::string refresh = service->refreshToken();
  for (auto fault : {IdentityFault::unknownErrorMessage("TOKEN_EXPIRED"),
                     IdentityFault::dropConnection(), IdentityFault::serverErrorNonJSON()}) {
    // One fault for one fetch. It is used up by that request, so the fetch after the loop meets a
    // healthy service.
    service_->injectFault("token", fault);
    auto failed = fetch(service, false);
    ASSERT_NE(nullptr, failed->error);
    EXPECT_FALSE(failed->token);
    EXPECT_FALSE(failed->updated);
    EXPECT_EQ(service->rawAccessToken(), "held-token");
    EXPECT_EQ(service->refreshToken(), refresh);
    EXPECT_EQ(service->accessTokenExpirationDate(), expiry);
  }
  size_t before = tokenRequests();
  // Not forced: the untouched expiry still has only 10 seconds left, and that alone makes the
  // service ask again.
  auto retried = fetch(service, false);
  EXPECT_EQ(nullptr, retried->error);
  EXPECT_TRUE(retried->updated);
  EXPECT_EQ(tokenRequests() - before, 1u);
}

TEST_F(FIRSecureTokenServiceTest, ANewRefreshTokenAloneKeepsTheExpiry) {
  VirtualTime time;
  auto service = held(10);
  ASSERT_NE(nullptr, service);
  auto expiry = service->accessTokenExpirationDate();
  // The answer repeats the access token already held and changes only the refresh token. The
  // expiry moves only together with a new access token, so the 3600 seconds given here are
  // ignored, yet the change of refresh token still counts as an update.
  service_->injectFault(
      "token", IdentityFault::reply(200, R"({"access_token": "held-token", "expires_in": "3600",
                                            "refresh_token": "a-new-refresh-token"})"));
  auto out = fetch(service, true);
  EXPECT_EQ(nullptr, out->error);
  EXPECT_TRUE(out->updated);
  EXPECT_EQ(out->token, "held-token");
  EXPECT_EQ(service->refreshToken(), "a-new-refresh-token");
  EXPECT_EQ(service->accessTokenExpirationDate(), expiry);
}

TEST_F(FIRSecureTokenServiceTest, ArchiveKeysAndAnArchiveWithoutRefreshToken) {
  auto service =
      std::make_shared<FIRSecureTokenService>(configuration, "access", os::Date{1.8e9}, "refresh");
  os::ArchiveNode node = service->encodeWithCoder();
  EXPECT_EQ(node.string("APIKey"), authtest::kAPIKey);
  auto back = FIRSecureTokenService::initWithCoder(node);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rawAccessToken(), "access");
  EXPECT_EQ(back->refreshToken(), "refresh");
  ASSERT_TRUE(back->accessTokenExpirationDate());
  EXPECT_EQ(back->accessTokenExpirationDate()->secondsSince1970, 1.8e9);
  // The configuration is not restored from the archive, so whoever decodes a service has to give
  // it one before it can fetch.
  EXPECT_EQ(back->requestConfiguration(), nullptr);
  // The access token and its expiry are still in the node, but without a refresh token the service
  // could never renew them, so decoding gives null.
  node.members.erase("refreshToken");
  EXPECT_EQ(nullptr, FIRSecureTokenService::initWithCoder(node));
  // The authorization code is never archived.
  auto coded = std::make_shared<FIRSecureTokenService>(configuration, "one-time-code");
  os::Data archive =
      os::KeyedArchiver::archivedDataWithRootObject("root", coded->encodeWithCoder());
  // Guards the search below, which would also pass on an empty archive.
  EXPECT_FALSE(archive.empty());
  // Searches the raw bytes instead of one key, so the code is caught under whatever name it might
  // be stored.
  EXPECT_EQ(std::string::npos, std::string(archive.begin(), archive.end()).find("one-time-code"));
}

}  // namespace
