#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "os/rarivu/GULNetwork.h"
#include "os/rarivu/GULReachabilityChecker.h"
#include "services/http/HttpStandIn.h"
#include "services/http/SelfSignedCertificate.h"
#include "tests/support/ExternalTool.h"

namespace {

using os::dispatch::Queue;
using os::dispatch::waitUntil;

// What one request's completion saw.
struct Outcome {
  std::atomic<int> calls{0};
  std::atomic<bool> onGivenQueue{false};
  std::mutex mu;
  std::shared_ptr<const GULNetworkResponse> response;
  os::Data data;
  os::ErrorPtr error;

  GULNetwork::CompletionHandler handler(const os::dispatch::QueuePtr& queue) {
    return [this, queue](std::shared_ptr<const GULNetworkResponse> r, os::Data d, os::ErrorPtr e) {
      {
        std::lock_guard<std::mutex> lock(mu);
        response = std::move(r);
        data = std::move(d);
        error = std::move(e);
      }
      onGivenQueue = queue->isCurrent();
      ++calls;
    };
  }
  // Waits for the completion, then lets the queue run dry so that a second
  // call, were there one, would have been counted.
  bool settle(const os::dispatch::QueuePtr& queue) {
    bool done = waitUntil([&] { return calls.load() >= 1; }, 20);
    queue->sync([] {});
    return done;
  }
};

class GULNetworkTest : public testing::Test {
 protected:
  void SetUp() override {
    GULReachabilityChecker::setReachable(true);
    ASSERT_TRUE(server.start());
  }
  void TearDown() override { GULReachabilityChecker::setReachable(true); }

  services::HttpStandIn server;
  os::dispatch::QueuePtr queue = Queue::serial("network-test");
};

TEST_F(GULNetworkTest, PostDeliversTheBodyAndHeadersAndCompletesOnceOnTheGivenQueue) {
  GULNetwork network;
  server.enqueueReply("/upload", services::ScriptedReply::withStatus(200, "thanks"));
  Outcome outcome;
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
  EXPECT_EQ(std::string("\x00\x01\xFF\x10", 4), requests[0].body);
  EXPECT_EQ("application/x-protobuf", requests[0].header("content-type"));
  EXPECT_EQ("1", requests[0].header("X-Extra"));
}

TEST_F(GULNetworkTest, GetSendsItsHeadersAndReturnsResponseHeaders) {
  GULNetwork network;
  server.enqueueReply("/config",
                      services::ScriptedReply::withStatus(200, "{}").header("ETag", "v1"));
  Outcome outcome;
  network.getURL(server.baseURL() + "/config?x=1", {{"If-None-Match", "v0"}}, queue, false,
                 outcome.handler(queue));
  ASSERT_TRUE(outcome.settle(queue));
  ASSERT_NE(nullptr, outcome.response);
  EXPECT_EQ("v1", outcome.response->headers.at("etag"));
  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("x=1", requests[0].query);
  EXPECT_EQ("v0", requests[0].header("If-None-Match"));
}

// Every way a request can end calls its completion exactly once, on its queue.
TEST_F(GULNetworkTest, EveryOutcomeCompletesExactlyOnceOnTheGivenQueue) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // answers the URL to post to
    long status;                           // 0: an error is expected
    int64_t errorCode;
  };
  services::HttpStandIn closed;
  ASSERT_TRUE(closed.start());
  std::string closedURL = closed.baseURL() + "/gone";
  closed.stop();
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
      {"not an http url", [&] { return std::string("file:///etc/passwd"); }, 0,
       kGULNetworkErrorCodeInvalidURL},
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
    network.postURL(c.prepare(), os::Data{1, 2, 3}, queue, false, outcome.handler(queue));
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
    GULReachabilityChecker::setReachable(true);
  }
  EXPECT_EQ(4u, server.requestCount()) << "the refused and switched-off requests never arrived";
}

TEST_F(GULNetworkTest, UploadsGoOneAtATimeInOrder) {
  GULNetwork network;
  server.enqueueReply("/log", services::ScriptedReply::withStatus(200).held());
  Outcome first, second;
  network.postURL(server.baseURL() + "/log", os::Data{'1'}, queue, false, first.handler(queue));
  network.postURL(server.baseURL() + "/log", os::Data{'2'}, queue, false, second.handler(queue));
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

TEST_F(GULNetworkTest, DestroyingTheClientCancelsWhatIsLeftWithOneCompletionEach) {
  server.enqueueReply("/slow", services::ScriptedReply::withStatus(200).held());
  Outcome running, waiting;
  {
    GULNetwork network;
    network.postURL(server.baseURL() + "/slow", os::Data{1}, queue, false, running.handler(queue));
    network.postURL(server.baseURL() + "/slow", os::Data{2}, queue, false, waiting.handler(queue));
    ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }, 20));
  }
  server.releaseHeld();
  ASSERT_TRUE(running.settle(queue));
  ASSERT_TRUE(waiting.settle(queue));
  EXPECT_EQ(1, running.calls.load());
  EXPECT_EQ(1, waiting.calls.load());
  ASSERT_NE(nullptr, waiting.error);
  EXPECT_EQ(kGULNetworkErrorCodeCancelled, waiting.error->code);
}

class RecordingDelegate : public GULNetworkReachabilityDelegate {
 public:
  void reachabilityDidChange() override { ++changes; }
  std::atomic<int> changes{0};
};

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
  network.setReachabilityDelegate({});
  GULReachabilityChecker::setReachable(false);
  EXPECT_EQ(2, delegate->changes.load());
}

TEST(GULNetworkTLSTest, HttpsPeersAreVerifiedAgainstTheTrustedCertificates) {
  GULReachabilityChecker::setReachable(true);
  std::string dir = morvi_test::tempDir() + "/gul-tls-XXXXXX";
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
  EXPECT_EQ(0u, secure.requestCount()) << "nothing is sent to an unverified peer";

  network.setTrustedCertificatesFile(identity->certificateFile);
  Outcome trusted;
  network.postURL(secure.baseURL() + "/log", os::Data{2}, queue, false, trusted.handler(queue));
  ASSERT_TRUE(trusted.settle(queue));
  EXPECT_EQ(nullptr, trusted.error);
  ASSERT_NE(nullptr, trusted.response);
  EXPECT_EQ(200, trusted.response->statusCode);
  EXPECT_EQ(1u, secure.requestCount());

  network.setTrustedCertificatesFile(std::string(dir) + "/missing.pem");
  Outcome badFile;
  network.postURL(secure.baseURL() + "/log", os::Data{3}, queue, false, badFile.handler(queue));
  ASSERT_TRUE(badFile.settle(queue));
  EXPECT_NE(nullptr, badFile.error);
  secure.stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
