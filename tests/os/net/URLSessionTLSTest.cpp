// HTTPS through the hosts-file override: a vendor-style host name given a
// loopback address, its certificate issued by a test authority that the
// session trusts on top of the system store.
#include <gtest/gtest.h>

#include "os/net/Resolver.h"
#include "os/net/URLSession.h"
#include "services/http/HttpStandIn.h"
#include "services/http/SelfSignedCertificate.h"
#include "services/http/TestCertificateAuthority.h"
#include "tests/os/net/NetTestSupport.h"
#include "tests/support/ResetProxy.h"

namespace {

using namespace os::net;
using net_test::Outcome;

// The name that the trusted server's certificate is issued for, mapped to loopback by the hosts
// file.
constexpr const char* kHost = "api.vendor.example";

// Fixture for HTTPS by name on loopback. SetUp creates an authority and a hosts file, serverFor
// starts a server with a certificate for one name, session chooses which extra authority is
// trusted, and get runs a request to its end. A test varies the name, the port or the trust file
// and keeps the rest fixed, so a failure points to one cause.
class URLSessionTLSTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.ok());
    authority = services::TestCertificateAuthority::make(folder.path());
    ASSERT_TRUE(authority);
    // Both names lead to the same address. A test can so reach the server of kHost under the other
    // name and have only the certificate's name be wrong.
    Resolver::setHostsFile(
        folder.write("hosts", std::string("127.0.0.1 ") + kHost + " other.vendor.example\n"));
  }
  // The resolver's setting is static and outlives the fixture, whose folder holds the file it
  // names.
  void TearDown() override { Resolver::setHostsFile(""); }

  // An HTTPS stand-in presenting a certificate for `name`.
  std::unique_ptr<services::HttpStandIn> serverFor(const std::string& name) {
    auto issued = authority->issue({name}, name, /*includeLoopbackAddress=*/false);
    if (!issued) return nullptr;
    auto server = std::make_unique<services::HttpStandIn>(
        services::HttpStandIn::Options{issued->certificateFile, issued->privateKeyFile});
    if (!server->start()) return nullptr;
    return server;
  }

  // Every call makes a new session, so the trust file given to one request doesn't carry over to
  // the next.
  std::shared_ptr<URLSession> session(const std::string& extraCAFile) {
    URLSessionConfiguration configuration;
    configuration.extraCAFile = extraCAFile;
    return URLSession::sessionWithConfiguration(configuration, queue);
  }

  // Runs one GET and answers what its completion saw.
  void get(const std::shared_ptr<URLSession>& s, const std::string& url, Outcome& outcome) {
    // The result goes out through a parameter because the fatal assertion below needs a function
    // returning void. Such a failure leaves only this helper, so callers still check the outcome
    // themselves.
    s->dataTaskWithURL(url, outcome.handler(queue))->resume();
    ASSERT_TRUE(outcome.settle(queue));
    EXPECT_EQ(1, outcome.calls.load());
    EXPECT_TRUE(outcome.onGivenQueue.load());
  }

  net_test::TempFolder folder;
  std::optional<services::TestCertificateAuthority> authority;
  os::dispatch::QueuePtr queue = os::dispatch::Queue::serial("tls-test");
};

TEST_F(URLSessionTLSTest, OverriddenNameVerifiesAgainstItsOwnCertificate) {
  auto server = serverFor(kHost);
  ASSERT_NE(nullptr, server);
  server->enqueueReply("/v1/token", services::ScriptedReply::withStatus(200, "{\"ok\":true}")
                                        .header("Content-Type", "application/json"));
  std::string url = "https://" + std::string(kHost) + ":" + std::to_string(server->port());
  Outcome outcome;
  get(session(authority->certificateFile()), url + "/v1/token", outcome);
  // The message after the check is evaluated only on failure, when the error is not null, so
  // reading through the pointer is sound.
  ASSERT_EQ(nullptr, outcome.error) << outcome.error->localizedDescription();
  ASSERT_NE(nullptr, outcome.response);
  EXPECT_EQ(200, outcome.response->statusCode);
  EXPECT_EQ("{\"ok\":true}", outcome.data);
  // Sent as Content-Type and asked for in lower case: header lookup ignores case.
  EXPECT_EQ("application/json", outcome.response->valueForHTTPHeaderField("content-type"));
  auto requests = server->requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ(std::string(kHost) + ":" + std::to_string(server->port()), requests[0].header("Host"));
}

TEST_F(URLSessionTLSTest, HostsFilePortStandsInForTheDefaultPortOnly) {
  auto server = serverFor(kHost);
  ASSERT_NE(nullptr, server);
  std::string port = std::to_string(server->port());
  // Replaces the entries from SetUp with ones that carry a port. The file has to be set again
  // after writing, since the port is known only once the server runs.
  Resolver::setHostsFile(folder.write("hosts", "127.0.0.1 " + std::string(kHost) + ":" + port +
                                                   " other.vendor.example:" + port + "\n"));
  server->enqueueReply("/v1/token", services::ScriptedReply::withStatus(200, "{}"));
  // No port in the URL: the default port goes to the hosts file's one, and
  // the certificate is still checked against the name.
  Outcome outcome;
  get(session(authority->certificateFile()), "https://" + std::string(kHost) + "/v1/token",
      outcome);
  ASSERT_EQ(nullptr, outcome.error) << outcome.error->localizedDescription();
  EXPECT_EQ(200, outcome.response->statusCode);
  auto requests = server->requests();
  ASSERT_EQ(1u, requests.size());
  // The URL has no port, so the Host header has none either; the port from the hosts file must
  // stay out of the request.
  EXPECT_EQ(kHost, requests[0].header("Host"));

  // The other name is sent to the same port, so the connection itself succeeds and the refusal
  // comes from the certificate.
  Outcome wrongName;
  get(session(authority->certificateFile()), "https://other.vendor.example/", wrongName);
  EXPECT_TRUE(wrongName.errorCode() == kURLErrorServerCertificateUntrusted ||
              wrongName.errorCode() == kURLErrorSecureConnectionFailed)
      << wrongName.errorCode();

  // A port of the URL's own is kept: nothing listens on port 1.
  Outcome ownPort;
  get(session(authority->certificateFile()), "https://" + std::string(kHost) + ":1/", ownPort);
  // Only the presence of an error is checked, not which one, as the way port 1 fails may depend on
  // the machine.
  EXPECT_NE(nullptr, ownPort.error);
  // Still the single request from the first fetch: neither the wrong name nor the URL's own port
  // brought another one to this server.
  EXPECT_EQ(1u, server->requestCount());
}

TEST_F(URLSessionTLSTest, UntrustedOrMismatchedCertificatesAreRefused) {
  auto server = serverFor(kHost);
  ASSERT_NE(nullptr, server);
  std::string port = std::to_string(server->port());
  // Another authority, trusted instead of the one that issued the certificate.
  net_test::TempFolder otherFolder;
  ASSERT_TRUE(otherFolder.ok());
  auto stranger = services::TestCertificateAuthority::make(otherFolder.path());
  ASSERT_TRUE(stranger);
  // The first two rows use the right name and vary the trust. The last two trust the right
  // authority and vary the name, so each kind of check has to refuse without help from the other.
  struct Case {
    const char* name;
    std::string url;
    std::string extraCAFile;
  } cases[] = {
      {"issuer not trusted", "https://" + std::string(kHost) + ":" + port + "/", ""},
      {"another authority trusted", "https://" + std::string(kHost) + ":" + port + "/",
       stranger->certificateFile()},
      {"certificate for another name", "https://other.vendor.example:" + port + "/",
       authority->certificateFile()},
      {"address instead of the name", "https://127.0.0.1:" + port + "/",
       authority->certificateFile()},
  };
  for (const auto& c : cases) {
    Outcome outcome;
    get(session(c.extraCAFile), c.url, outcome);
    ASSERT_NE(nullptr, outcome.error) << c.name;
    EXPECT_EQ(nullptr, outcome.response) << c.name;
    EXPECT_EQ(kURLErrorDomain, outcome.error->domain);
    // Either code is accepted, since the point is that the secure connection fails and not at
    // which stage it does.
    EXPECT_TRUE(outcome.error->code == kURLErrorServerCertificateUntrusted ||
                outcome.error->code == kURLErrorSecureConnectionFailed)
        << c.name << ": " << outcome.error->code;
  }
  // Holds for all rows together: no HTTP request may leave before the certificate has been
  // accepted.
  EXPECT_EQ(0u, server->requestCount());
}

TEST_F(URLSessionTLSTest, SelfSignedStandInIsTrustedOnlyWhenNamed) {
  auto identity = services::SelfSignedCertificate::make(folder.path());
  ASSERT_TRUE(identity.has_value());
  // The certificate has no issuer but itself, so its own file is what a session must name as the
  // extra authority.
  services::HttpStandIn server({identity->certificateFile, identity->privateKeyFile});
  ASSERT_TRUE(server.start());
  Outcome trusted;
  get(session(identity->certificateFile), server.baseURL() + "/", trusted);
  EXPECT_EQ(nullptr, trusted.error);
  // Same server and same URL as before, so the trust file alone accounts for the different result.
  Outcome untrusted;
  get(session(""), server.baseURL() + "/", untrusted);
  EXPECT_EQ(kURLErrorServerCertificateUntrusted, untrusted.errorCode());
}

TEST_F(URLSessionTLSTest, UnreadableTrustFileOrPlainServerFailsTheSecureConnection) {
  auto server = serverFor(kHost);
  ASSERT_NE(nullptr, server);
  // The server's certificate is in order here; only the file naming the extra authority doesn't
  // exist. That must fail the connection instead of quietly going on with the system store.
  Outcome missing;
  get(session(folder.file("no such ca.crt")),
      "https://" + std::string(kHost) + ":" + std::to_string(server->port()) + "/", missing);
  EXPECT_EQ(kURLErrorSecureConnectionFailed, missing.errorCode());
  EXPECT_EQ(0u, server->requestCount());

  // TLS spoken to a server that answers in plain HTTP.
  services::HttpStandIn plain;
  // The name still resolves and the port accepts, so the failure arises in the handshake, where
  // the client gets something other than TLS.
  ASSERT_TRUE(plain.start());
  Outcome mismatch;
  get(session(authority->certificateFile()),
      "https://" + std::string(kHost) + ":" + std::to_string(plain.port()) + "/", mismatch);
  EXPECT_EQ(kURLErrorSecureConnectionFailed, mismatch.errorCode());
}

TEST_F(URLSessionTLSTest, EnvironmentNamesTheExtraAuthorityForDefaultConfigurations) {
  const char* previous = getenv("MORVI_EXTRA_CA_FILE");
  // Copied before the variable is changed, because the pointer from getenv may no longer be valid
  // after setenv.
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("MORVI_EXTRA_CA_FILE", authority->certificateFile().c_str(), 1);
  // These checks are not fatal on purpose of the order: a failed assertion that returned early
  // would skip the restoring below and leave the variable set for later tests.
  EXPECT_EQ(authority->certificateFile(),
            URLSessionConfiguration::defaultSessionConfiguration().extraCAFile);
  EXPECT_EQ(authority->certificateFile(),
            URLSessionConfiguration::ephemeralSessionConfiguration().extraCAFile);
  // A variable that was unset is removed again and not left empty, since the two states differ for
  // getenv.
  if (saved) {
    setenv("MORVI_EXTRA_CA_FILE", saved->c_str(), 1);
  } else {
    unsetenv("MORVI_EXTRA_CA_FILE");
  }
}

}  // namespace

namespace {

// A handshake the network cuts short (a reset, or the connection closed
// before it finished) is a lost connection, which callers may try again; the
// next try through the same proxy succeeds. A certificate nobody trusts
// stays a failure of the secure connection.
TEST_F(URLSessionTLSTest, AHandshakeCutShortIsALostConnectionNotATLSFailure) {
  auto server = serverFor(kHost);
  ASSERT_NE(nullptr, server);
  struct Case {
    const char* what;
    morvi_test::ResetProxy::Cut cut;
  } cases[] = {{"reset", morvi_test::ResetProxy::Cut::Reset},
               {"closed", morvi_test::ResetProxy::Cut::Close}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The proxy cuts its first connection only and passes the later ones, so one proxy serves both
    // the failing and the succeeding fetch.
    morvi_test::ResetProxy proxy(server->port(), 1, c.cut);
    ASSERT_TRUE(proxy.ok());
    const std::string url = "https://" + std::string(kHost) + ":" + std::to_string(proxy.port());
    Outcome cut;
    get(session(authority->certificateFile()), url + "/", cut);
    EXPECT_EQ(kURLErrorNetworkConnectionLost, cut.errorCode())
        << (cut.error ? cut.error->localizedDescription() : std::string());
    // Exactly one cut, and it reached the caller. Had the session retried by itself, the second
    // try would have passed and the first outcome would show no error.
    EXPECT_EQ(1, proxy.resetsDone());
    // The caller's own retry, with the same URL and a new session, finds the proxy's one cut used
    // up and gets through to the server.
    Outcome again;
    get(session(authority->certificateFile()), url + "/", again);
    ASSERT_EQ(nullptr, again.error) << again.error->localizedDescription();
    EXPECT_NE(nullptr, again.response);
  }
  // Through a proxy that cuts nothing, a certificate of an authority the
  // session does not trust.
  net_test::TempFolder otherFolder;
  ASSERT_TRUE(otherFolder.ok());
  auto stranger = services::TestCertificateAuthority::make(otherFolder.path());
  ASSERT_TRUE(stranger);
  // With a count of 0 the proxy only forwards, so a failure here can't come from a broken
  // connection. It shows that going through a proxy doesn't turn a trust failure into a lost
  // connection that callers would retry.
  morvi_test::ResetProxy passing(server->port(), 0);
  ASSERT_TRUE(passing.ok());
  Outcome untrusted;
  get(session(stranger->certificateFile()),
      "https://" + std::string(kHost) + ":" + std::to_string(passing.port()) + "/", untrusted);
  EXPECT_TRUE(untrusted.errorCode() == kURLErrorSecureConnectionFailed ||
              untrusted.errorCode() == kURLErrorServerCertificateUntrusted)
      << untrusted.errorCode();
}

}  // namespace
