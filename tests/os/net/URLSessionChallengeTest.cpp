// Server-trust challenges put to the session's delegate: every answer still
// ends in a verified chain and host name, or in a refusal.
#include <gtest/gtest.h>

#include "os/net/Resolver.h"
#include "os/net/URLSession.h"
#include "services/http/HttpStandIn.h"
#include "services/http/TestCertificateAuthority.h"
#include "tests/os/net/NetTestSupport.h"

namespace {

using namespace os::net;
using Disposition = URLSessionAuthChallengeDisposition;
using os::security::Certificate;

// The host every request in these tests names. SetUp maps it to loopback together with the
// impostor's name, so the port alone decides which server answers.
constexpr const char* kChallengeHost = "settings.vendor.example";

// Answers every challenge as told, after optionally pinning anchors.
class Answering : public URLSessionDelegate {
 public:
  // Notes what was asked, then settles on a trust in order: the challenge's own, the substitute in
  // its place if there is one, then the anchors on whichever was chosen. With a substitute the
  // pins therefore land on that object, and the trust that came with the connection is left as it
  // was.
  void didReceiveChallenge(URLSession&, const URLAuthenticationChallenge& challenge,
                           ChallengeCompletion completion) override {
    ++challenges;
    seenHost = challenge.protectionSpace.host;
    seenMethod = challenge.protectionSpace.authenticationMethod;
    auto trust = challenge.protectionSpace.serverTrust;
    if (substitute) trust = substitute;
    if (anchors) trust->setAnchorCertificates(*anchors);
    // The challenge is already counted by now, so a test can tell a delegate that was asked and
    // kept silent from one that was not asked.
    if (!answer) return;  // never answers
    // Only UseCredential carries a credential; the other dispositions are sent with a null one.
    completion(*answer, *answer == Disposition::UseCredential
                            ? URLCredential::credentialForTrust(trust)
                            : nullptr);
  }
  // Empty means the completion is not called at all, which is different from asking for default
  // handling.
  std::optional<Disposition> answer = Disposition::PerformDefaultHandling;
  // Empty leaves the trust's anchors as they came. A list replaces them, even when none of its
  // certificates leads to the server's chain.
  std::optional<std::vector<os::security::CertificatePtr>> anchors;
  os::security::TrustPtr substitute;
  std::atomic<int> challenges{0};
  std::string seenHost, seenMethod;
};

// Fixture for challenges over real TLS on loopback. SetUp makes a certificate authority and a
// hosts file, serverFor starts servers with certificates from that authority, and fetch sends one
// GET through a new session tied to the given delegate and returns the error code. Tests then
// compare that code with what the delegate recorded.
class URLSessionChallengeTest : public testing::Test {
 protected:
  // The folder comes first because the authority and the hosts file are both written into it. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(folder.ok());
    authority = services::TestCertificateAuthority::make(folder.path());
    ASSERT_TRUE(authority);
    Resolver::setHostsFile(folder.write(
        "hosts", std::string("127.0.0.1 ") + kChallengeHost + " impostor.vendor.example\n"));
    caAnchor = Certificate::createWithData(authority->der());
  }
  // The hosts file is set through a static call and would outlast the fixture, so it is reset for
  // the tests that follow.
  void TearDown() override { Resolver::setHostsFile(""); }

  // Returns null if issuing or starting fails, so callers assert on the result before they ask for
  // its port.
  std::unique_ptr<services::HttpStandIn> serverFor(const std::string& name) {
    auto issued = authority->issue({name}, name, false);
    if (!issued) return nullptr;
    auto server = std::make_unique<services::HttpStandIn>(
        services::HttpStandIn::Options{issued->certificateFile, issued->privateKeyFile});
    if (!server->start()) return nullptr;
    return server;
  }

  // One GET of https://<host>:<port>/s through a session with `delegate`;
  // answers the error code (0 for an answer).
  int64_t fetch(const std::shared_ptr<URLSessionDelegate>& delegate, const std::string& host,
                uint16_t port, bool trustTestAuthority, double timeout = 60) {
    URLSessionConfiguration configuration;
    // This flag plays the part of the system's trust: with it the authority counts as a known root
    // even when the delegate pins nothing.
    configuration.extraCAFile = trustTestAuthority ? authority->certificateFile() : "";
    // The delegate is bound when the session is created, so each call needs a session of its own.
    auto session = URLSession::sessionWithConfiguration(configuration, delegate, queue);
    URLRequest request;
    request.url = "https://" + host + ":" + std::to_string(port) + "/s";
    request.timeoutInterval = timeout;
    net_test::Outcome outcome;
    session->dataTaskWithRequest(request, outcome.handler(queue))->resume();
    // A fatal assertion can't be used in a function that returns a value, so a task that doesn't
    // settle is recorded and the code is still returned.
    EXPECT_TRUE(outcome.settle(queue));
    return outcome.errorCode();
  }

  net_test::TempFolder folder;
  std::optional<services::TestCertificateAuthority> authority;
  os::security::CertificatePtr caAnchor;
  os::dispatch::QueuePtr queue = os::dispatch::Queue::serial("challenge-test");
};

TEST_F(URLSessionChallengeTest, EveryAnswerStillEndsInAVerifiedChainOrARefusal) {
  auto server = serverFor(kChallengeHost);
  ASSERT_NE(nullptr, server);
  auto impostor = serverFor("impostor.vendor.example");
  ASSERT_NE(nullptr, impostor);
  auto otherFolder = folder.path() + "/other";
  std::filesystem::create_directories(otherFolder);
  // The second authority gets a folder of its own, which keeps its files apart from those of the
  // fixture's authority.
  auto stranger = services::TestCertificateAuthority::make(otherFolder);
  ASSERT_TRUE(stranger);
  auto strangerLeaf = stranger->issue({"unrelated.example"}, "unrelated", false);
  ASSERT_TRUE(strangerLeaf);
  // A well-formed certificate that the server's chain does not lead to, so pinning it must make
  // the evaluation fail.
  auto unrelatedAnchor = Certificate::createWithData(strangerLeaf->der);

  const auto refused = kURLErrorServerCertificateUntrusted;
  struct Case {
    const char* what;
    std::optional<Disposition> answer;
    std::optional<std::vector<os::security::CertificatePtr>> anchors;
    bool systemTrustsAuthority;
    bool toImpostorUnderOurName;
    int64_t expected;
  };
  // The first two rows show that pins replace the system's roots instead of adding to them. With
  // the right pin and no system trust the fetch gives 0; with the wrong pin it is refused although
  // the system trusts the authority.
  const std::vector<Case> cases = {
      {"pinned anchor, credential", Disposition::UseCredential, std::vector{caAnchor}, false, false,
       0},
      {"credential without the right anchor", Disposition::UseCredential,
       std::vector{unrelatedAnchor}, true, false, refused},
      {"credential, anchors left to the system that lacks the root", Disposition::UseCredential,
       std::nullopt, false, false, refused},
      {"default handling, system trusts the root", Disposition::PerformDefaultHandling,
       std::nullopt, true, false, 0},
      {"default handling, system lacks the root", Disposition::PerformDefaultHandling, std::nullopt,
       false, false, refused},
      {"cancel", Disposition::CancelAuthenticationChallenge, std::vector{caAnchor}, true, false,
       kURLErrorCancelled},
      {"pinned chain but another host's certificate", Disposition::UseCredential,
       std::vector{caAnchor}, true, true, refused},
      {"default handling, another host's certificate", Disposition::PerformDefaultHandling,
       std::nullopt, true, true, refused},
  };
  for (const auto& c : cases) {
    auto delegate = std::make_shared<Answering>();
    delegate->answer = c.answer;
    delegate->anchors = c.anchors;
    // The impostor holds a good certificate from the same authority, for its
    // own name: reached under ours, the name check must refuse it.
    uint16_t port = c.toImpostorUnderOurName ? impostor->port() : server->port();
    EXPECT_EQ(c.expected, fetch(delegate, kChallengeHost, port, c.systemTrustsAuthority)) << c.what;
    // Refused and cancelled cases count one challenge too, so a refusal must not lead to a second
    // question or a silent retry.
    EXPECT_EQ(1, delegate->challenges.load()) << c.what;
    EXPECT_EQ(kChallengeHost, delegate->seenHost) << c.what;
    EXPECT_EQ(kURLAuthenticationMethodServerTrust, delegate->seenMethod) << c.what;
  }
}

// The authority, the host name and the pins are all right here and the system trusts the root as
// well. The only thing wrong is that the credential vouches for a certificate other than the one
// this connection presented.
TEST_F(URLSessionChallengeTest, ACredentialForAnotherChainIsRefused) {
  auto server = serverFor(kChallengeHost);
  ASSERT_NE(nullptr, server);
  // A trust the delegate made up itself, for a certificate the server never
  // presented: trusted on its own, but not this connection's chain.
  auto other = authority->issue({kChallengeHost}, "made-up", false);
  ASSERT_TRUE(other);
  auto delegate = std::make_shared<Answering>();
  delegate->answer = Disposition::UseCredential;
  delegate->anchors = std::vector{caAnchor};
  delegate->substitute = os::security::Trust::createForSSLServer(
      {Certificate::createWithData(other->der)}, kChallengeHost, "");
  EXPECT_EQ(kURLErrorServerCertificateUntrusted,
            fetch(delegate, kChallengeHost, server->port(), true));
}

TEST_F(URLSessionChallengeTest, ADelegateThatNeverAnswersCancelsAtTheRequestTimeout) {
  auto server = serverFor(kChallengeHost);
  ASSERT_NE(nullptr, server);
  auto delegate = std::make_shared<Answering>();
  // Clearing the answer makes the delegate return without calling its completion, so only the
  // request's timeout of 10 can end the task.
  delegate->answer.reset();
  // The time-out also covers the connection and the handshake before the
  // challenge: long enough for those on a loaded machine, so that it ends
  // the wait on the delegate.
  EXPECT_EQ(kURLErrorCancelled, fetch(delegate, kChallengeHost, server->port(), true, 10));
  // One challenge proves that the handshake got as far as the delegate, so the wait for its answer
  // is what was cut off.
  EXPECT_EQ(1, delegate->challenges.load());
  // The GET is held back until the challenge is settled, so the server must not have seen it.
  EXPECT_EQ(0u, server->requestCount());
}

}  // namespace
