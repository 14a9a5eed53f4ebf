/*
 * Drives a GULNetwork client against in-process HTTP and HTTPS servers and checks what its
 * completions, log lines and reachability calls deliver. A typical test scripts a reply on the
 * server, sends a request with a handler made by an Outcome, calls settle, then reads the Outcome
 * and the requests the server recorded. Settling has to come first, because the handler fills the
 * Outcome in on a serial queue and the test reads its fields without the lock. Reachability, the
 * hosts file and the extra-authority variable belong to the whole process, so tests that change
 * them put them back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>
#include <vector>

#include "os/dispatch/Exit.h"
#include "os/net/Resolver.h"
#include "os/rarivu/GULNetwork.h"
#include "os/rarivu/GULReachabilityChecker.h"
#include "services/http/HttpStandIn.h"
#include "services/http/SelfSignedCertificate.h"
#include "services/http/TestCertificateAuthority.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

using os::dispatch::Queue;
using os::dispatch::waitUntil;

// What one request's completion saw.
struct Outcome {
  // A count rather than a flag, so that a completion called twice shows up as 2.
  std::atomic<int> calls{0};
  std::atomic<bool> onGivenQueue{false};
  std::mutex mu;
  std::shared_ptr<const GULNetworkResponse> response;
  os::Data data;
  os::ErrorPtr error;

  // The handler keeps a bare pointer to this Outcome, so the Outcome has to stay alive until the
  // request has completed. This is why tests declare it outside any scope that ends earlier than
  // the request.
  GULNetwork::CompletionHandler handler(const os::dispatch::QueuePtr& queue) {
    return [this, queue](std::shared_ptr<const GULNetworkResponse> r, os::Data d, os::ErrorPtr e) {
      {
        std::lock_guard<std::mutex> lock(mu);
        response = std::move(r);
        data = std::move(d);
        error = std::move(e);
      }
      onGivenQueue = queue->isCurrent();
      // Incremented last, because settle waits on this count: once it reads 1, the response, data,
      // error and queue flag are already stored. Counting earlier would let a test read
      // half-filled fields.
      ++calls;
    };
  }
  // Waits for the completion, then lets the queue run dry so that a second
  // call, were there one, would have been counted.
  bool settle(const os::dispatch::QueuePtr& queue) {
    // False means the limit ran out with no completion. Callers wrap settle in an assertion, which
    // ends the test before it reads results that were never stored.
    bool done = waitUntil([&] { return calls.load() >= 1; }, 20);
    queue->sync([] {});
    return done;
  }
};

// Gives each test its own running server and serial queue, with the network reachable at the
// start. Clients are locals of the test bodies, so they are destroyed before the server and the
// queue they use.
class GULNetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    GULReachabilityChecker::setReachable(true);
    ASSERT_TRUE(server.start());
  }
  // Runs even when an assertion ended the test early, so a test that switched the network off
  // cannot leave it off for the next one.
  void TearDown() override { GULReachabilityChecker::setReachable(true); }

  services::HttpStandIn server;
  os::dispatch::QueuePtr queue = Queue::serial("network-test");
};

// Follows one upload from both ends: first what the completion received, then what the server
// recorded.
TEST_F(GULNetworkTest, PostDeliversTheBodyAndHeadersAndCompletesOnceOnTheGivenQueue) {
  GULNetwork network;
  server.enqueueReply("/upload", services::ScriptedReply::withStatus(200, "thanks"));
  Outcome outcome;
  // Holds a zero byte and bytes outside ASCII, so a body handled as a C string or as text would
  // arrive changed.
  os::Data payload{0x00, 0x01, 0xFF, 0x10};
  network.postURL(server.baseURL() + "/upload", payload, queue, false, outcome.handler(queue),
                  {{"Content-Type", "application/x-protobuf"}, {"X-Extra", "1"}});
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(1, outcome.calls.load());
  EXPECT_TRUE(outcome.onGivenQueue.load());
  EXPECT_EQ(nullptr, outcome.error);
  ASSERT_NE(nullptr, outcome.response);
  EXPECT_EQ(200, outcome.response->statusCode);
  EXPECT_EQ((os::Data{'t', 'h', 'a', 'n', 'k', 's'}), outcome.data);
  EXPECT_FALSE(network.hasUploadInProgress());

  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/upload", requests[0].path);
  // The explicit length 4 is needed: built from the literal alone, the string would stop at the
  // leading zero byte and be empty.
  EXPECT_EQ(std::string("\x00\x01\xFF\x10", 4), requests[0].body);
  // Sent as Content-Type and looked up in lower case, so the lookup must not depend on the case of
  // the name.
  EXPECT_EQ("application/x-protobuf", requests[0].header("content-type"));
  EXPECT_EQ("1", requests[0].header("X-Extra"));
}

TEST_F(GULNetworkTest, GetSendsItsHeadersAndReturnsResponseHeaders) {
  GULNetwork network;
  // The reply is scripted for the bare path, yet it answers a request for /config?x=1: the server
  // matches on the path and records the query apart from it.
  server.enqueueReply("/config",
                      services::ScriptedReply::withStatus(200, "{}").header("ETag", "v1"));
  Outcome outcome;
  network.getURL(server.baseURL() + "/config?x=1", {{"If-None-Match", "v0"}}, queue, false,
                 outcome.handler(queue));
  ASSERT_TRUE(outcome.settle(queue));
  ASSERT_NE(nullptr, outcome.response);
  // The server sent the name as ETag. A missing key makes at() throw, which fails the test.
  EXPECT_EQ("v1", outcome.response->headers.at("etag"));
  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("x=1", requests[0].query);
  EXPECT_EQ("v0", requests[0].header("If-None-Match"));
}

// Every way a request can end calls its completion exactly once, on its queue.
TEST_F(GULNetworkTest, EveryOutcomeCompletesExactlyOnceOnTheGivenQueue) {
  // One way for a request to end. A non-zero status means a response and no error; status 0 means
  // no response and an error with the given code.
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // answers the URL to post to
    long status;                           // 0: an error is expected
    int64_t errorCode;
  };
  // Started only to obtain an address, then stopped, so that a connection to its port is refused.
  services::HttpStandIn closed;
  ASSERT_TRUE(closed.start());
  std::string closedURL = closed.baseURL() + "/gone";
  closed.stop();
  // Each prepare step runs inside the loop, right before its own request. Run up front, the last
  // one would switch the network off for the cases before it. An HTTP error such as 503 still
  // counts as a response, whereas a dropped connection, a refused one and a host that does not
  // resolve share one error code. The .invalid domain is reserved and has no hosts.
  std::vector<Case> cases = {
      {"success", [&] { return server.baseURL() + "/a"; }, 200, 0},
      {"http error",
       [&] {
         server.enqueueReply("/b", services::ScriptedReply::withStatus(503, "busy"));
         return server.baseURL() + "/b";
       },
       503, 0},
      {"no content",
       [&] {
         server.enqueueReply("/c", services::ScriptedReply::withStatus(204));
         return server.baseURL() + "/c";
       },
       204, 0},
      {"dropped connection",
       [&] {
         server.enqueueReply("/d",
                             services::ScriptedReply::withStatus(200, "never sent").dropped());
         return server.baseURL() + "/d";
       },
       0, kGULNetworkErrorCodeRequestFailed},
      {"connection refused", [&] { return closedURL; }, 0, kGULNetworkErrorCodeRequestFailed},
      {"unresolvable host", [&] { return std::string("https://upload.invalid/a"); }, 0,
       kGULNetworkErrorCodeRequestFailed},
      {"network switched off",
       [&] {
         GULReachabilityChecker::setReachable(false);
         return server.baseURL() + "/e";
       },
       0, kGULNetworkErrorCodeNotReachable},
  };
  GULNetwork network;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    // An identifier comes back even for requests that go on to fail, since the URL itself was
    // usable; the failure is told through the completion.
    EXPECT_NE(
        "", network.postURL(c.prepare(), os::Data{1, 2, 3}, queue, false, outcome.handler(queue)));
    ASSERT_TRUE(outcome.settle(queue));
    EXPECT_EQ(1, outcome.calls.load());
    EXPECT_TRUE(outcome.onGivenQueue.load());
    EXPECT_FALSE(network.hasUploadInProgress());
    if (c.status != 0) {
      EXPECT_EQ(nullptr, outcome.error);
      ASSERT_NE(nullptr, outcome.response);
      EXPECT_EQ(c.status, outcome.response->statusCode);
    } else {
      EXPECT_EQ(nullptr, outcome.response);
      ASSERT_NE(nullptr, outcome.error);
      EXPECT_EQ(kGULNetworkErrorDomain, outcome.error->domain);
      EXPECT_EQ(c.errorCode, outcome.error->code) << outcome.error->localizedDescription();
    }
    // Undoes the switched-off case before another request could be made.
    GULReachabilityChecker::setReachable(true);
  }
  // The four that arrive are the success, the 503, the 204 and the dropped connection, which
  // reaches the server before it is cut.
  EXPECT_EQ(4u, server.requestCount()) << "the refused and switched-off requests never arrived";
}

// A URL no session can be made for answers an empty identifier and never
// calls its completion; every other request has an identifier of its own, and
// a background one is recognised as this library's.
TEST_F(GULNetworkTest, SessionIdentifiersAndRequestsWithoutASession) {
  GULNetwork network;
  std::atomic<int> calls{0};
  auto counting = [&](std::shared_ptr<const GULNetworkResponse>, os::Data, os::ErrorPtr) {
    ++calls;
  };
  // The list covers a wrong scheme, text with no scheme, a missing host, an unclosed IPv6 bracket
  // and an empty string.
  for (const char* url :
       {"file:///etc/passwd", "ftp://127.0.0.1/a", "not a url", "https://", "http://[::1/a", ""}) {
    SCOPED_TRACE(url);
    EXPECT_EQ("", network.postURL(url, os::Data{1}, queue, false, counting));
    EXPECT_EQ("", network.getURL(url, {}, queue, false, counting));
  }
  // A refused post must not be left in the upload queue, where it would hold up later uploads.
  EXPECT_FALSE(network.hasUploadInProgress());

  Outcome first, second, background;
  std::string a =
      network.postURL(server.baseURL() + "/a", os::Data{1}, queue, false, first.handler(queue));
  std::string b = network.getURL(server.baseURL() + "/b", {}, queue, false, second.handler(queue));
  // The argument true asks for a background session; the two requests before it pass false.
  std::string c =
      network.postURL(server.baseURL() + "/c", os::Data{2}, queue, true, background.handler(queue));
  ASSERT_TRUE(first.settle(queue));
  ASSERT_TRUE(second.settle(queue));
  ASSERT_TRUE(background.settle(queue));
  EXPECT_NE("", a);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  bool handed = false;
  // The flag is a plain bool read on the next line, so the handler has to run before the call
  // returns.
  EXPECT_TRUE(GULNetwork::handleEventsForBackgroundURLSessionID(c, [&] { handed = true; }));
  EXPECT_TRUE(handed);
  // The identifier of a foreground request is turned down. As c was accepted just above, this also
  // shows that a and c differ, which the comparisons before it leave out.
  EXPECT_FALSE(GULNetwork::handleEventsForBackgroundURLSessionID(a, [] {}));
  // The requests that had a session completed on the same queue after the
  // refused ones were made; none of the refused ones was ever answered.
  EXPECT_EQ(0, calls.load());
  EXPECT_EQ(3u, server.requestCount());
}

// The library's log lines reach its logger delegate: errors and warnings
// always, debug lines only in debug mode; never the URL.
TEST_F(GULNetworkTest, LogLinesGoToTheLoggerDelegate) {
  // Folds the three logging overloads into one line of text: level, code, message, then the
  // context in brackets. For example, level 7, code 900004 and context 204 end in "Status code
  // [204]". The lock is there because lines may be added on another thread than the one that takes
  // them.
  struct Recorder : GULNetworkLoggerDelegate {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(int level, int64_t code, const std::string& message, const std::string& context) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(std::to_string(level) + " " + std::to_string(code) + " " + message + context);
    }
    void GULNetwork_logWithLevel(int level, int64_t code, const std::string& message) override {
      add(level, code, message, "");
    }
    void GULNetwork_logWithLevel(int level, int64_t code, const std::string& message,
                                 const os::Value& context) override {
      add(level, code, message, " [" + std::to_string(context.asInt64()) + "]");
    }
    void GULNetwork_logWithLevel(int level, int64_t code, const std::string& message,
                                 const os::Array& contexts) override {
      add(level, code, message, " [" + std::to_string(contexts.size()) + " contexts]");
    }
    // Empties the list as it returns it, so each comparison sees just the lines logged since the
    // previous one.
    std::vector<std::string> take() {
      std::lock_guard<std::mutex> lock(mu);
      return std::exchange(lines, {});
    }
  };
  GULNetwork network;
  auto recorder = std::make_shared<Recorder>();
  network.setLoggerDelegate(recorder);
  EXPECT_EQ(recorder, network.loggerDelegate());
  EXPECT_FALSE(network.isDebugModeEnabled());
  // Waits for the completion before returning, which keeps the lines of successive requests in
  // order and keeps the Outcome alive for its handler.
  auto request = [&](const std::string& url) {
    Outcome outcome;
    network.getURL(url, {}, queue, false, outcome.handler(queue));
    EXPECT_TRUE(outcome.settle(queue));
  };

  // A null completion will do here, because a request without a session does not call it.
  EXPECT_EQ("", network.getURL("ftp://127.0.0.1/a", {}, queue, false, nullptr));
  server.enqueueReply("/quiet", services::ScriptedReply::withStatus(503));
  request(server.baseURL() + "/quiet");
  GULReachabilityChecker::setReachable(false);
  request(server.baseURL() + "/offline");
  GULReachabilityChecker::setReachable(true);
  // Three requests leave two lines. The ftp URL gives the first and the offline request the
  // second, while the 503 is an ordinary response and logs nothing outside debug mode.
  EXPECT_EQ(recorder->take(),
            (std::vector<std::string>{
                "3 900001 No session for the request: the URL is not http(s) or names no host",
                "4 900002 Request failed. Error code [2]"}));

  // Switched on after the client has already been used, so the setting has to apply to the next
  // request.
  network.setIsDebugModeEnabled(true);
  server.enqueueReply("/debug", services::ScriptedReply::withStatus(204));
  request(server.baseURL() + "/debug");
  EXPECT_EQ(recorder->take(),
            (std::vector<std::string>{"7 900003 Sending GET request",
                                      "7 900004 Response received. Status code [204]"}));

  // The delegate is held weakly: once gone, nothing is told.
  recorder.reset();
  request(server.baseURL() + "/after");
  EXPECT_EQ(nullptr, network.loggerDelegate());
}

// Pins the named constants to their numeric values, then sends each status through a real request
// to show that it arrives unchanged as a response. That includes 304, 404, 429 and 503, which must
// not turn into errors.
TEST_F(GULNetworkTest, StatusesCallersTellApart) {
  struct Row {
    long constant;
    long status;
  };
  for (Row row :
       {Row{kGULNetworkHTTPStatusOK, 200}, Row{kGULNetworkHTTPStatusNoContent, 204},
        Row{kGULNetworkHTTPStatusCodeNotModified, 304}, Row{kGULNetworkHTTPStatusCodeNotFound, 404},
        Row{kGULNetworkHTTPStatusCodeCannotAcceptTraffic, 429},
        Row{kGULNetworkHTTPStatusCodeUnavailable, 503}}) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(row.status, row.constant);
    GULNetwork network;
    server.enqueueReply("/s", services::ScriptedReply::withStatus(static_cast<int>(row.status)));
    Outcome outcome;
    network.getURL(server.baseURL() + "/s", {}, queue, false, outcome.handler(queue));
    ASSERT_TRUE(outcome.settle(queue));
    ASSERT_NE(nullptr, outcome.response);
    EXPECT_EQ(row.constant, outcome.response->statusCode);
  }
}

// Shows that a client sends its second upload once the first has been answered. Holding the first
// reply keeps that upload open for as long as the checks need.
TEST_F(GULNetworkTest, UploadsGoOneAtATimeInOrder) {
  GULNetwork network;
  // One reply is scripted and held, and the first upload uses it up; the second gets the server's
  // unscripted answer.
  server.enqueueReply("/log", services::ScriptedReply::withStatus(200).held());
  Outcome first, second;
  network.postURL(server.baseURL() + "/log", os::Data{'1'}, queue, false, first.handler(queue));
  network.postURL(server.baseURL() + "/log", os::Data{'2'}, queue, false, second.handler(queue));
  // Once a reply is held, the first request has surely reached the server, so the checks below do
  // not race with its sending.
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }, 20));
  EXPECT_TRUE(network.hasUploadInProgress());
  EXPECT_EQ(1u, server.requestCount()) << "the second upload waits for the first";
  server.releaseHeld();
  ASSERT_TRUE(first.settle(queue));
  ASSERT_TRUE(second.settle(queue));
  auto requests = server.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("1", requests[0].body);
  EXPECT_EQ("2", requests[1].body);
  EXPECT_FALSE(network.hasUploadInProgress());
}

// Destroys a client that has one upload on the wire and another still queued behind it, and
// expects one completion for each.
TEST_F(GULNetworkTest, DestroyingTheClientCancelsWhatIsLeftWithOneCompletionEach) {
  server.enqueueReply("/slow", services::ScriptedReply::withStatus(200).held());
  // Declared outside the client's scope, because the completions may run after the client is gone
  // and write into these objects.
  Outcome running, waiting;
  {
    GULNetwork network;
    network.postURL(server.baseURL() + "/slow", os::Data{1}, queue, false, running.handler(queue));
    network.postURL(server.baseURL() + "/slow", os::Data{2}, queue, false, waiting.handler(queue));
    // Makes sure the first upload is really on the wire when the scope ends; otherwise both might
    // still be waiting.
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }, 20));
  }
  server.releaseHeld();
  ASSERT_TRUE(running.settle(queue));
  ASSERT_TRUE(waiting.settle(queue));
  EXPECT_EQ(1, running.calls.load());
  EXPECT_EQ(1, waiting.calls.load());
  // The error is checked for the queued upload alone; for the running one the test asks just for a
  // single completion.
  ASSERT_NE(nullptr, waiting.error);
  EXPECT_EQ(kGULNetworkErrorCodeCancelled, waiting.error->code);
}

// Counts reachability calls; the count is atomic so that it can be read from a different thread
// than the caller's.
class RecordingDelegate : public GULNetworkReachabilityDelegate {
 public:
  void reachabilityDidChange() override { ++changes; }
  std::atomic<int> changes{0};
};

// Going off and back on makes two calls, and the repeated off in between makes none. The count is
// read without waiting, so the calls have to be made before setReachable returns.
TEST_F(GULNetworkTest, ReachabilityChangesReachTheDelegateWhileItLives) {
  GULNetwork network;
  auto delegate = std::make_shared<RecordingDelegate>();
  network.setReachabilityDelegate(delegate);
  EXPECT_EQ(delegate, network.reachabilityDelegate());
  EXPECT_TRUE(network.isNetworkConnected());
  GULReachabilityChecker::setReachable(false);
  EXPECT_FALSE(network.isNetworkConnected());
  GULReachabilityChecker::setReachable(false);  // no change, no call
  GULReachabilityChecker::setReachable(true);
  EXPECT_EQ(2, delegate->changes.load());
  // An empty delegate unsubscribes, so the change that follows leaves the count at 2 although the
  // delegate object is still alive.
  network.setReachabilityDelegate({});
  GULReachabilityChecker::setReachable(false);
  EXPECT_EQ(2, delegate->changes.load());
}

// Sends three uploads through one client while its trusted file changes: not set, set to the
// server's own certificate, then set to a missing file. Only the second may succeed.
TEST(GULNetworkTLSTest, HttpsPeersAreVerifiedAgainstTheTrustedCertificates) {
  GULReachabilityChecker::setReachable(true);
  std::string dir = morvi_test::tempDir() + "/gul-tls-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so dir holds the real folder
  // from here on.
  ASSERT_NE(nullptr, mkdtemp(dir.data()));
  auto identity = services::SelfSignedCertificate::make(dir);
  ASSERT_TRUE(identity);
  services::HttpStandIn secure({identity->certificateFile, identity->privateKeyFile});
  ASSERT_TRUE(secure.start());
  ASSERT_EQ(0u, secure.baseURL().rfind("https://", 0));
  auto queue = Queue::serial("tls-test");

  GULNetwork network;
  Outcome untrusted;
  network.postURL(secure.baseURL() + "/log", os::Data{1}, queue, false, untrusted.handler(queue));
  ASSERT_TRUE(untrusted.settle(queue));
  ASSERT_NE(nullptr, untrusted.error);
  EXPECT_EQ(kGULNetworkErrorCodeRequestFailed, untrusted.error->code);
  // The handshake fails before any request is written, so the server has recorded none.
  EXPECT_EQ(0u, secure.requestCount()) << "nothing is sent to an unverified peer";

  // Set on a client already in use: the new file has to count for the next request.
  network.setTrustedCertificatesFile(identity->certificateFile);
  Outcome trusted;
  network.postURL(secure.baseURL() + "/log", os::Data{2}, queue, false, trusted.handler(queue));
  ASSERT_TRUE(trusted.settle(queue));
  EXPECT_EQ(nullptr, trusted.error);
  ASSERT_NE(nullptr, trusted.response);
  EXPECT_EQ(200, trusted.response->statusCode);
  EXPECT_EQ(1u, secure.requestCount());

  // A file that cannot be read must fail the request, not fall back to the certificate that worked
  // just before.
  network.setTrustedCertificatesFile(std::string(dir) + "/missing.pem");
  Outcome badFile;
  network.postURL(secure.baseURL() + "/log", os::Data{3}, queue, false, badFile.handler(queue));
  ASSERT_TRUE(badFile.settle(queue));
  EXPECT_NE(nullptr, badFile.error);
  secure.stop();
  std::filesystem::remove_all(dir);
}

// A vendor-looking host name reaches a loopback HTTPS server through the
// hosts-file override, the certificate being checked against that name and the
// extra authority coming from the environment's default.
TEST(GULNetworkTLSTest, HostsFileOverrideAndTheDefaultExtraAuthority) {
  GULReachabilityChecker::setReachable(true);
  morvi_test::ScopedTempDir dir("gul-hosts");
  auto authority = services::TestCertificateAuthority::make(dir.path().string());
  ASSERT_TRUE(authority);
  auto leaf = authority->issue({"upload.measurement.test"}, "upload", false);
  ASSERT_TRUE(leaf);
  services::HttpStandIn secure({leaf->certificateFile, leaf->privateKeyFile});
  ASSERT_TRUE(secure.start());
  std::string hosts = (dir.path() / "hosts").string();
  {
    // The inner scope closes the stream, so the file is fully written before the resolver is
    // pointed at it.
    std::ofstream out(hosts);
    out << "# loopback stand-ins\n127.0.0.1 upload.measurement.test\n";
  }
  os::net::Resolver::setHostsFile(hosts);
  ::setenv("MORVI_EXTRA_CA_FILE", authority->certificateFile().c_str(), 1);
  auto queue = Queue::serial("hosts-test");
  {
    // The client is created while the variable is set, and the variable is removed straight
    // afterwards. The path read back below was therefore taken over at construction.
    GULNetwork network;
    ::unsetenv("MORVI_EXTRA_CA_FILE");
    EXPECT_EQ(authority->certificateFile(), network.trustedCertificatesFile());
    // The hosts file maps the name to an address but says nothing of ports, so the server's port
    // goes in the URL.
    std::string url = "https://upload.measurement.test:" + std::to_string(secure.port()) + "/a";
    Outcome byName;
    network.postURL(url, os::Data{7}, queue, false, byName.handler(queue));
    ASSERT_TRUE(byName.settle(queue));
    // The message is built only when the check fails, which is when there is an error to describe.
    EXPECT_EQ(nullptr, byName.error) << byName.error->localizedDescription();
    ASSERT_NE(nullptr, byName.response);
    EXPECT_EQ(200, byName.response->statusCode);

    // The same server by its address: the certificate does not name it.
    Outcome byAddress;
    // The authority is still trusted and the server is the same, so the failure comes from the
    // name check alone. The count stays at 1 because the request is not sent.
    network.postURL("https://127.0.0.1:" + std::to_string(secure.port()) + "/a", os::Data{8}, queue,
                    false, byAddress.handler(queue));
    ASSERT_TRUE(byAddress.settle(queue));
    ASSERT_NE(nullptr, byAddress.error);
    EXPECT_EQ(1u, secure.requestCount());
  }
  // Created after the variable was removed, so it starts with no extra authority, unlike the
  // client above.
  GULNetwork plain;
  EXPECT_EQ("", plain.trustedCertificatesFile());
  // The resolver's setting outlives the test, so it is cleared before the temporary folder goes
  // away.
  os::net::Resolver::setHostsFile("");
  secure.stop();
}

// A process may end with a request on the wire: the client's worker is
// stopped before the TLS library's clean-up, so the exit is clean. The child
// ends as every program does, through the way out: a bare std::exit would
// run the TLS library's clean-up while the worker still reads.
TEST(GULNetworkExitTest, ExitingWithARequestInFlightIsClean) {
  // In this style the child process starts the test binary afresh instead of carrying on from a
  // fork, which matters in a program that has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  morvi_test::ScopedTempDir dir("gul-exit");  // the child's is the parent's
  // The child exits with 0 when the server is holding its request and with 3 when the request
  // never got that far, so a run that tested nothing fails too. A crash during exit does not count
  // as code 0 either. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(
      {
        GULReachabilityChecker::setReachable(true);
        auto identity = services::SelfSignedCertificate::make(dir.path().string());
        services::HttpStandIn secure({identity->certificateFile, identity->privateKeyFile});
        secure.start();
        secure.enqueueReply("/slow", services::ScriptedReply::withStatus(200).held());
        static GULNetwork* network = new GULNetwork;  // alive until the end, as an engine's is
        network->setTrustedCertificatesFile(identity->certificateFile);
        network->postURL(secure.baseURL() + "/slow", os::Data{1}, Queue::serial("exit-test"), false,
                         [](auto, auto, auto) {});
        waitUntil([&] { return secure.heldCount() == 1; }, 20);
        os::dispatch::exitProcess(secure.heldCount() == 1 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
