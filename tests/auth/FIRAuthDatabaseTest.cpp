// The realtime database client with the real auth object: its connection to
// the loopback database server (told the identity service's key) signs in
// with the user's ID token, uses the renewed token after a refresh, and
// sends none after sign-out.
#include <gtest/gtest.h>

#include <chrono>

#include "Rudivoze/Database/core/FAuthTokenProvider.h"
#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FPersistentConnection.h"
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "UserTestSupport.h"
#include "services/database/IDTokenVerifier.h"
#include "tests/Rudivoze/Database/LoopbackDatabase.h"

namespace {

using morvi_test::kNamespace;
using services::DatabaseServer;

struct NullRepo : FPersistentConnectionDelegate {
  void onDataUpdate(FPersistentConnection&, const std::string&, os::Value&&, bool,
                    std::optional<int64_t>) override {}
  void onRangeMerge(FPersistentConnection&, const std::vector<FRangeMerge>&, const std::string&,
                    std::optional<int64_t>) override {}
  void onConnect(FPersistentConnection&) override {}
  void onDisconnect(FPersistentConnection&) override {}
  void onServerInfoUpdate(FPersistentConnection&, const os::Dictionary&) override {}
};

class FIRAuthDatabaseTest : public authtest::UserTest {
 protected:
  void TearDown() override {
    if (conn) worker->sync([&] { conn.reset(); });
    FWebSocketTransportOptions::setCurrent({});
    authtest::UserTest::TearDown();
  }
  // The credentials of the "auth" requests and the "unauth" requests, in order.
  std::vector<std::string> authRequests() {
    std::vector<std::string> out;
    for (const auto& r : db.server->requests()) {
      if (r.action == "auth") out.push_back(r.body["cred"].asString());
      if (r.action == "unauth") out.push_back("(unauth)");
    }
    return out;
  }
  std::string put(const std::string& path) {
    std::atomic<bool> done{false};
    std::string status;
    worker->sync([&] {
      conn->putData("v", path, std::nullopt, [&](const std::string& s, const auto&) {
        status = s;
        done = true;
      });
    });
    EXPECT_TRUE(os::dispatch::waitUntil([&] { return done.load(); }, 30));
    return status;
  }

  morvi_test::LoopbackDatabase db;
  os::dispatch::QueuePtr worker = os::dispatch::Queue::serial("RudivozeWorker");
  std::shared_ptr<NullRepo> repo = std::make_shared<NullRepo>();
  std::shared_ptr<FPersistentConnection> conn;
  std::weak_ptr<FPersistentConnection> weak_;  // read on the worker queue
};

TEST_F(FIRAuthDatabaseTest, TheConnectionSignsInWithTheUsersIDToken) {
  DatabaseServer::Options options;
  options.identityPublicKeyPEM = service_->publicKeyPEM();
  options.identityProjectID = "morvi-local";
  db.start(options).setRule(kNamespace, "/private", DatabaseServer::Access::Authenticated,
                            DatabaseServer::Access::Authenticated);
  auto auth = authFor(makeApp("database"));
  ASSERT_NE(nullptr, auth);
  auto user = signedUpUser(auth, freshEmail("database"));
  ASSERT_TRUE(user);
  ASSERT_TRUE(onWorkQueue([&] { return auth->updateCurrentUser(user, false, true, nullptr); }));
  settle();

  FWebSocketTransportOptions transport;
  transport.extraCAFile = db.ca->certificateFile();
  FWebSocketTransportOptions::setCurrent(transport);
  auto config = std::make_shared<FIRDatabaseConfig>(
      "default", FAuthTokenProvider::authTokenProviderWithAuth(auth, worker));
  auto repoInfo = std::make_shared<FRepoInfo>(db.host(), true, kNamespace);
  // As the database's repository does: token changes reach the connection.
  std::weak_ptr<FPersistentConnection>* weakConn = &weak_;
  config->authTokenProvider()->listenForTokenChanges(
      [weakConn](const std::optional<std::string>& token) {
        if (auto c = weakConn->lock()) c->refreshAuthToken(token);
      });
  worker->sync([&] {
    conn = FPersistentConnection::create(repoInfo, worker, config);
    weak_ = conn;
    conn->setDelegate(repo);
    conn->open();
  });
  EXPECT_EQ(put("/private/a"), "ok");
  EXPECT_EQ(authRequests(), std::vector<std::string>{user->rawAccessToken()});

  // After a refresh the connection signs in with the renewed token.
  std::string old = user->rawAccessToken();
  advanceServiceClock(1);  // the refresh brings a token of its own
  ASSERT_EQ(token(user, true).second, nullptr);
  ASSERT_NE(user->rawAccessToken(), old);
  settle();
  ASSERT_TRUE(os::dispatch::waitUntil(
      [&] { return authRequests().size() >= 2 && authRequests().back() == user->rawAccessToken(); },
      30));
  EXPECT_EQ(put("/private/b"), "ok");

  // After sign-out no token is sent: the connection signs out and writes to
  // the private place are refused.
  ASSERT_TRUE(auth->signOut(nullptr));
  settle();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return authRequests().back() == "(unauth)"; }, 30))
      << authRequests().size();
  size_t before = authRequests().size();
  EXPECT_EQ(put("/private/c"), "permission_denied");
  EXPECT_EQ(authRequests().size(), before);
}

// The server's check of ID tokens: signature of the identity service's key,
// audience, expiry.
TEST_F(FIRAuthDatabaseTest, IDTokensTheServerAcceptsRefusesAndFindsExpired) {
  services::dbserver::IDTokenVerifier verifier(service_->publicKeyPEM(), "morvi-local");
  ASSERT_TRUE(verifier.isValid());
  auto good = signUp(freshEmail("verified"), "sesame street");
  service_->setIDTokenLifetime(0);
  auto expired = signUp(freshEmail("expired"), "sesame street");
  ASSERT_NE(nullptr, good);
  ASSERT_NE(nullptr, expired);
  services::IdentityService::Options otherOptions;
  otherOptions.apiKeys = {authtest::kAPIKey};
  otherOptions.scryptN = 1024;
  services::IdentityService stranger(otherOptions);  // same project, another key
  ASSERT_TRUE(stranger.start());
  services::dbserver::IDTokenVerifier strangersView(stranger.publicKeyPEM(), "morvi-local");
  services::dbserver::IDTokenVerifier otherProject(service_->publicKeyPEM(), "another-project");
  using Outcome = services::dbserver::IDTokenVerifier::Outcome;
  // The expired token's "exp" is the service's fine clock cut to the
  // second. time() reads the coarse clock, which may still be in the second
  // before it: the fine clock, read after the token was made, never is.
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  struct Case {
    const char* name;
    const services::dbserver::IDTokenVerifier& by;
    std::string token;
    Outcome outcome;
  } cases[] = {
      {"genuine", verifier, good->IDToken(), Outcome::Valid},
      {"expired", verifier, expired->IDToken(), Outcome::Expired},
      {"another key", strangersView, good->IDToken(), Outcome::Invalid},
      {"another audience", otherProject, good->IDToken(), Outcome::Invalid},
      {"a custom token", verifier, service_->signCustomToken("u"), Outcome::Invalid},
      {"tampered", verifier, good->IDToken() + "x", Outcome::Invalid},
      {"not a token", verifier, "good-1", Outcome::Invalid},
  };
  for (const auto& c : cases) {
    auto result = c.by.verify(c.token, now);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    if (c.outcome == Outcome::Valid) {
      EXPECT_EQ(result.uid, claimsOf(good->IDToken())["user_id"].asString()) << c.name;
    }
  }
}

}  // namespace
