// The delegate-based URL connection against the scripted loopback server:
// the order of delegate calls and the thread they run on, redirects,
// failures, cancellation and the synchronous send.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "os/net/URLConnection.h"
#include "services/http/HttpStandIn.h"
#include "tests/os/net/NetTestSupport.h"

namespace {

using os::dispatch::waitUntil;
using namespace os::net;
using services::ScriptedReply;

// Writes down every delegate call, with the thread it ran on.
class Recorder : public URLConnectionDelegate {
 public:
  std::optional<URLRequest> willSendRequest(URLConnection&, const URLRequest& request,
                                            const HTTPURLResponsePtr& redirect) override {
    // Noted before the decision, so a redirect that is then stopped still shows up among the
    // events. The method and URL are those of the proposed request, not of the one that was
    // redirected.
    note("redirect " + std::to_string(redirect->statusCode) + " " + request.httpMethod + " " +
         request.url);
    // Returning nothing refuses the redirect; returning the request unchanged lets it be followed.
    if (stopRedirects) return std::nullopt;
    return request;
  }
  void didReceiveResponse(URLConnection&, const HTTPURLResponsePtr& response) override {
    note("response " + std::to_string(response->statusCode));
  }
  // Each call becomes its own event, so a body delivered in two pieces would show as two "data"
  // entries and fail the exact comparisons below.
  void didReceiveData(URLConnection&, const std::string& data) override { note("data " + data); }
  void didFinishLoading(URLConnection&) override { note("finish"); }
  void didFailWithError(URLConnection&, const os::ErrorPtr& error) override {
    note("fail " + std::to_string(error->code));
  }

  // Returns a copy made under the lock, because the loop thread may still be adding events while
  // the test thread reads.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu);
    return events_;
  }
  // Looks at the last event only: "finish", or anything that begins with "fail ". A connection
  // that was cancelled gets neither, so tests that cancel must wait for something else.
  bool ended() {
    std::lock_guard<std::mutex> lock(mu);
    return !events_.empty() &&
           (events_.back() == "finish" || events_.back().rfind("fail ", 0) == 0);
  }
  // True for an empty record as well, so check the events before relying on it.
  bool allOn(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto t : threads_) {
      if (t != id) return false;
    }
    return true;
  }

  // Not guarded by the mutex: set it before the connection starts.
  bool stopRedirects = false;

 private:
  // Event and thread are added under one lock, so the two lists stay the same length and in the
  // same order.
  void note(std::string event) {
    std::lock_guard<std::mutex> lock(mu);
    events_.push_back(std::move(event));
    threads_.push_back(std::this_thread::get_id());
  }
  std::mutex mu;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

class URLConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    // The id is taken on the loop thread itself, ahead of any connection that a test starts there.
    loopThread.perform([this] { loopThreadId = std::this_thread::get_id(); });
  }

  // Starts a connection from the loop thread, so it is scheduled there.
  std::shared_ptr<URLConnection> startOnLoop(const URLRequest& request,
                                             const std::shared_ptr<Recorder>& recorder) {
    auto connection = URLConnection::make(request, recorder);
    // The job captures the shared pointer by value, so the connection exists until start() has run
    // even if the caller drops its own. Calling start() here is what ties the delegate calls to
    // this thread.
    loopThread.perform([connection] { connection->start(); });
    return connection;
  }

  // Sets no method; the request then goes out as GET, as the stopped redirect below shows.
  URLRequest get(const std::string& path) {
    URLRequest request;
    request.url = server.baseURL() + path;
    return request;
  }

  services::HttpStandIn server;
  os::dispatch::Thread loopThread{"connection-loop"};
  std::thread::id loopThreadId;
};

TEST_F(URLConnectionTest, AnswerArrivesInOrderOnTheRunLoopItWasStartedFrom) {
  server.enqueueReply("/hit", ScriptedReply::withStatus(201, "stored"));
  auto recorder = std::make_shared<Recorder>();
  startOnLoop(get("/hit"), recorder);
  ASSERT_TRUE(waitUntil([&] { return recorder->ended(); }, 120));
  // The whole list is compared, so an extra, missing or misplaced call fails the test.
  EXPECT_EQ((std::vector<std::string>{"response 201", "data stored", "finish"}),
            recorder->events());
  EXPECT_TRUE(recorder->allOn(loopThreadId));
}

TEST_F(URLConnectionTest, RedirectsAreFollowedAndPostBecomesGetWhereThePlatformSaysSo) {
  struct Case {
    int status;
    std::string method;
    std::string followedMethod;
  };
  // 302 turns POST into GET and 303 turns PUT into GET, while 307 keeps the method and body. The
  // 301 row starts as GET and stays so.
  for (const Case& c : std::vector<Case>{
           {302, "POST", "GET"}, {303, "PUT", "GET"}, {307, "POST", "POST"}, {301, "GET", "GET"}}) {
    SCOPED_TRACE(c.status);
    // The server serves all four rows, so earlier requests are cleared to let each round count
    // exactly two.
    server.clearRequests();
    server.enqueueReply("/old",
                        ScriptedReply::withStatus(c.status, "moved").header("Location", "/new"));
    server.enqueueReply("/new", ScriptedReply::withStatus(200, "here"));
    auto recorder = std::make_shared<Recorder>();
    URLRequest request = get("/old");
    // The body and its type are set in every row, the GET one included, to see what the followed
    // request does with them.
    request.httpMethod = c.method;
    request.httpBody = "payload";
    request.setValue("text/plain", "Content-Type");
    startOnLoop(request, recorder);
    ASSERT_TRUE(waitUntil([&] { return recorder->ended(); }, 120));
    // The Location header holds only "/new"; the delegate must see it resolved against the
    // server's address.
    EXPECT_EQ((std::vector<std::string>{"redirect " + std::to_string(c.status) + " " +
                                            c.followedMethod + " " + server.baseURL() + "/new",
                                        "response 200", "data here", "finish"}),
              recorder->events());
    auto requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(c.followedMethod, requests[1].method);
    // A followed GET carries no body, even in the 301 row where the method did not change. Only
    // the 307 row sends the payload again.
    EXPECT_EQ(c.followedMethod == "GET" ? "" : "payload", requests[1].body);
  }
}

TEST_F(URLConnectionTest, ADelegateThatStopsARedirectGetsTheRedirectAsTheAnswer) {
  server.enqueueReply("/old", ScriptedReply::withStatus(302, "moved").header("Location", "/new"));
  auto recorder = std::make_shared<Recorder>();
  recorder->stopRedirects = true;
  startOnLoop(get("/old"), recorder);
  ASSERT_TRUE(waitUntil([&] { return recorder->ended(); }, 120));
  // The 302 itself becomes the answer, with its status and its own body, and the load ends
  // normally instead of failing.
  EXPECT_EQ((std::vector<std::string>{"redirect 302 GET " + server.baseURL() + "/new",
                                      "response 302", "data moved", "finish"}),
            recorder->events());
  // One request in all: "/new" was not asked for.
  EXPECT_EQ(1u, server.requestCount());
}

TEST_F(URLConnectionTest, EndlessRedirectsFailAfterSixteen) {
  // A default reply rather than a queued one, since the same path is asked for again and again.
  server.setDefaultReply("/loop", ScriptedReply::withStatus(302).header("Location", "/loop"));
  auto recorder = std::make_shared<Recorder>();
  startOnLoop(get("/loop"), recorder);
  ASSERT_TRUE(waitUntil([&] { return recorder->ended(); }, 120));
  auto events = recorder->events();
  // Sixteen redirects plus the failure make 17 events. The answer that breaks the limit is neither
  // offered to the delegate nor reported as a response.
  EXPECT_EQ(17u, events.size());
  EXPECT_EQ("fail " + std::to_string(kURLErrorHTTPTooManyRedirects), events.back());
  // The first request and the sixteen followed ones: 1 + 16 = 17.
  EXPECT_EQ(17u, server.requestCount());
}

TEST_F(URLConnectionTest, TransportFailureEndsWithTheErrorAlone) {
  // Must stay in scope until the connection has ended: it keeps the port bound, so no other
  // program can start listening there.
  net_test::RefusingPort refusing;
  auto recorder = std::make_shared<Recorder>();
  URLRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  startOnLoop(request, recorder);
  ASSERT_TRUE(waitUntil([&] { return recorder->ended(); }, 120));
  EXPECT_EQ((std::vector<std::string>{"fail " + std::to_string(kURLErrorCannotConnectToHost)}),
            recorder->events());
}

TEST_F(URLConnectionTest, CancelSilencesTheDelegateAndLetsItGo) {
  server.enqueueReply("/slow", ScriptedReply::withStatus(200, "late").held());
  auto recorder = std::make_shared<Recorder>();
  std::weak_ptr<Recorder> weak = recorder;
  auto connection = startOnLoop(get("/slow"), recorder);
  // Drops the test's own reference, which leaves the connection as the delegate's only holder and
  // lets the weak pointer show when it lets go.
  recorder.reset();
  // The held reply shows that the request has reached the server, so the cancel meets a load that
  // is really under way.
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }, 120));
  EXPECT_FALSE(weak.expired()) << "a running connection holds its delegate";
  connection->cancel();
  // Checked straight after cancel(), so the delegate must be released before that call returns and
  // not at some later point.
  EXPECT_TRUE(weak.expired());
  // Only now may the reply go out, so it can reach nothing but a cancelled connection.
  server.releaseHeld();
  // Nothing may arrive: let the loop run whatever could have been posted.
  os::dispatch::Semaphore ran;
  loopThread.perform([&] { ran.signal(); });
  ASSERT_TRUE(ran.wait(20));
}

TEST_F(URLConnectionTest, ACancelFromInsideACallbackStopsTheRest) {
  server.enqueueReply("/hit", ScriptedReply::withStatus(200, "body"));
  // Cancels from within the first callback. Its last event stays "response 200", so ended() would
  // not become true, and the test waits for the atomic flag instead.
  class CancelOnResponse : public Recorder {
   public:
    void didReceiveResponse(URLConnection& c, const HTTPURLResponsePtr& r) override {
      // Records the response first, so the event is there when the flag is raised.
      Recorder::didReceiveResponse(c, r);
      c.cancel();
      done = true;
    }
    std::atomic<bool> done{false};
  };
  auto recorder = std::make_shared<CancelOnResponse>();
  startOnLoop(get("/hit"), recorder);
  ASSERT_TRUE(waitUntil([&] { return recorder->done.load(); }, 120));
  os::dispatch::Semaphore ran;
  // Queued behind the cancelling callback; waiting for it gives callbacks already posted to the
  // loop time to run and be recorded.
  loopThread.perform([&] { ran.signal(); });
  ASSERT_TRUE(ran.wait(20));
  EXPECT_EQ((std::vector<std::string>{"response 200"}), recorder->events());
}

TEST_F(URLConnectionTest, SynchronousSendAnswersBodyResponseOrError) {
  server.enqueueReply("/a", ScriptedReply::withStatus(302).header("Location", "/b"));
  server.enqueueReply("/b", ScriptedReply::withStatus(200, "final").header("X-Id", "7"));
  HTTPURLResponsePtr response;
  os::ErrorPtr error;
  // No delegate is involved: the redirect from "/a" is followed within the call, and the body and
  // response are those of "/b".
  EXPECT_EQ("final", URLConnection::sendSynchronousRequest(get("/a"), &response, &error));
  EXPECT_EQ(nullptr, error);
  ASSERT_NE(nullptr, response);
  EXPECT_EQ(200, response->statusCode);
  EXPECT_EQ("7", response->valueForHTTPHeaderField("X-Id"));

  net_test::RefusingPort refusing;
  URLRequest bad;
  bad.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  // Reuses the two variables from the successful call on purpose: response still holds the 200
  // answer, and the failure must reset it to null as well as fill in the error.
  EXPECT_EQ("", URLConnection::sendSynchronousRequest(bad, &response, &error));
  EXPECT_EQ(nullptr, response);
  ASSERT_NE(nullptr, error);
  EXPECT_EQ(kURLErrorCannotConnectToHost, error->code);
  EXPECT_EQ(os::net::kURLErrorDomain, error->domain);
}

}  // namespace
