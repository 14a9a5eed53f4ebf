#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "os/net/Resolver.h"
#include "os/net/URLSession.h"
#include "services/http/HttpStandIn.h"
#include "tests/os/net/NetTestSupport.h"

namespace {

using os::dispatch::Queue;
using os::dispatch::waitUntil;
using namespace os::net;

// What one task's completion saw.
struct Outcome {
  std::atomic<int> calls{0};
  std::atomic<bool> onGivenQueue{false};
  std::mutex mu;
  std::string data;
  HTTPURLResponsePtr response;
  os::ErrorPtr error;

  DataTaskCompletion handler(const os::dispatch::QueuePtr& queue) {
    return [this, queue](std::string d, HTTPURLResponsePtr r, os::ErrorPtr e) {
      {
        std::lock_guard<std::mutex> lock(mu);
        data = std::move(d);
        response = std::move(r);
        error = std::move(e);
      }
      onGivenQueue = queue->isCurrent();
      ++calls;
    };
  }
  // Waits (real-time cap) for the completion, then lets the queue run dry so
  // that a second call, were there one, would have been counted.
  bool settle(const os::dispatch::QueuePtr& queue) {
    bool done = waitUntil([&] { return calls.load() >= 1; }, 20);
    queue->sync([] {});
    return done;
  }
  int64_t errorCode() {
    std::lock_guard<std::mutex> lock(mu);
    return error ? error->code : 0;
  }
};

class URLSessionTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  services::HttpStandIn server;
  os::dispatch::QueuePtr queue = Queue::serial("url-session-test");
  std::shared_ptr<URLSession> session =
      URLSession::sessionWithConfiguration(URLSessionConfiguration{}, queue);
};

TEST_F(URLSessionTest, AnswerCarriesStatusHeadersAndBodyOnTheGivenQueueOnce) {
  server.enqueueReply("/config", services::ScriptedReply::withStatus(404, std::string("no\0pe", 5))
                                     .header("ETag", "\"v1\"")
                                     .header("X-Many", "a"));
  Outcome outcome;
  auto task = session->dataTaskWithURL(server.baseURL() + "/config?x=1", outcome.handler(queue));
  EXPECT_EQ(URLSessionDataTask::State::Suspended, task->state());
  task->resume();
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(1, outcome.calls.load());
  EXPECT_TRUE(outcome.onGivenQueue.load());
  EXPECT_EQ(nullptr, outcome.error);
  ASSERT_NE(nullptr, outcome.response);
  EXPECT_EQ(404, outcome.response->statusCode);
  EXPECT_EQ(server.baseURL() + "/config?x=1", outcome.response->url);
  EXPECT_EQ("\"v1\"", outcome.response->valueForHTTPHeaderField("etag"));
  EXPECT_EQ("a", outcome.response->valueForHTTPHeaderField("x-many"));
  EXPECT_EQ(std::string("no\0pe", 5), outcome.data);
  EXPECT_EQ(URLSessionDataTask::State::Completed, task->state());

  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("/config", requests[0].path);
  EXPECT_EQ("x=1", requests[0].query);
}

TEST_F(URLSessionTest, PostSendsBodyAndFieldsExactly) {
  URLRequest request;
  request.url = server.baseURL() + "/upload";
  request.httpMethod = "POST";
  request.httpBody = std::string("\x00\x01\xFF{\"a\":1}", 10);
  request.setValue("application/x-protobuf", "Content-Type");
  request.setValue("application/json", "content-type");  // replaces
  request.addValue("one", "X-List");
  request.addValue("two", "x-list");
  auto configuration = URLSessionConfiguration{};
  configuration.HTTPAdditionalHeaders = {{"X-Session", "s"}, {"X-List", "ignored"}};
  auto withExtras = URLSession::sessionWithConfiguration(configuration, queue);
  Outcome outcome;
  withExtras->dataTaskWithRequest(request, outcome.handler(queue))->resume();
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(nullptr, outcome.error);

  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ(request.httpBody, requests[0].body);
  EXPECT_EQ("application/json", requests[0].header("Content-Type"));
  EXPECT_EQ(1u, requests[0].headers.count("content-type"));
  EXPECT_EQ("one,two", requests[0].header("X-List"));
  EXPECT_EQ("s", requests[0].header("X-Session"));
  EXPECT_EQ("10", requests[0].header("Content-Length"));
  EXPECT_EQ(0u, requests[0].headers.count("Expect"));
}

TEST_F(URLSessionTest, BodylessPostAndOtherMethodsGoOutAsGiven) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    server.clearRequests();
    URLRequest request;
    request.url = server.baseURL() + "/thing";
    request.httpMethod = method;
    Outcome outcome;
    session->dataTaskWithRequest(request, outcome.handler(queue))->resume();
    ASSERT_TRUE(outcome.settle(queue)) << method;
    EXPECT_EQ(nullptr, outcome.error) << method;
    auto requests = server.requests();
    ASSERT_EQ(1u, requests.size()) << method;
    EXPECT_EQ(method, requests[0].method);
    EXPECT_EQ("", requests[0].body);
    EXPECT_EQ(0u, requests[0].headers.count("Content-Type")) << method;
  }
}

}  // namespace
