// How tasks end: cancel, invalidation, timeouts, caps and transport errors,
// each completing exactly once on the session's queue.
#include <gtest/gtest.h>

#include <limits>

#include "os/net/URLSession.h"
#include "services/http/HttpStandIn.h"
#include "tests/os/net/NetTestSupport.h"
#include "tests/os/net/RawServer.h"

namespace {

using namespace os::net;
using net_test::Outcome;
using os::dispatch::waitUntil;
using TaskState = URLSessionDataTask::State;

// Fixture for how tasks end, run against a plain HTTP server on loopback. The session delivers on
// the same serial queue that each Outcome watches, which lets tests wait for completions, stall
// them or flush them. Tests that need a task surely in flight use startHeld, which leaves the
// reply parked in the server until releaseHeld.
class URLSessionLifecycleTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }
  // Some tests end with a reply still parked, for instance after a timeout, so it is let go before
  // the server is destroyed.
  void TearDown() override { server.releaseHeld(); }

  std::shared_ptr<URLSession> makeSession(URLSessionConfiguration configuration = {}) {
    return URLSession::sessionWithConfiguration(configuration, queue);
  }
  // Starts a GET of a path whose reply the server holds, and waits until the
  // server has it.
  URLSessionDataTaskPtr startHeld(const std::shared_ptr<URLSession>& session,
                                  const std::string& path, Outcome& outcome) {
    // The scripted reply has to be in place before the task starts, or the request could arrive
    // first and be answered without being held.
    server.enqueueReply(path, services::ScriptedReply::withStatus(200, "late").held());
    // Taken before the request goes out, so that a second call waits for its own request. With one
    // reply already held, it waits until the count reaches 2.
    size_t before = server.heldCount();
    auto task = session->dataTaskWithURL(server.baseURL() + path, outcome.handler(queue));
    task->resume();
    EXPECT_TRUE(waitUntil([&] { return server.heldCount() > before; }, 20));
    return task;
  }

  services::HttpStandIn server;
  os::dispatch::QueuePtr queue = os::dispatch::Queue::serial("lifecycle-test");
};

TEST_F(URLSessionLifecycleTest, CancelRunningTaskCompletesOnceWithCancelled) {
  auto session = makeSession();
  Outcome outcome;
  auto task = startHeld(session, "/slow", outcome);
  EXPECT_EQ(TaskState::Running, task->state());
  task->cancel();
  // The repeated cancel is deliberate: it must not produce a second completion.
  task->cancel();
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(kURLErrorCancelled, outcome.errorCode());
  EXPECT_EQ(nullptr, outcome.response);
  EXPECT_EQ(TaskState::Completed, task->state());
  // The reply that comes afterwards reaches nobody.
  server.releaseHeld();
  // Resuming a completed task must neither restart it nor send the request again.
  task->resume();
  // The queue is serial, so this empty block runs only after everything already queued. A stray
  // second completion would have been counted by the time it returns.
  queue->sync([] {});
  EXPECT_EQ(1, outcome.calls.load());
  EXPECT_TRUE(outcome.onGivenQueue.load());
}

TEST_F(URLSessionLifecycleTest, CancelledTaskIsCancelingUntilItsCompletionRuns) {
  auto session = makeSession();
  Outcome outcome;
  auto task = startHeld(session, "/slow", outcome);
  // Stalling the queue before the cancel holds the completion back, so the state in between can be
  // seen. In the other order the completion might already have run when the state is read.
  queue->suspend();
  task->cancel();
  EXPECT_EQ(TaskState::Canceling, task->state());
  EXPECT_EQ(0, outcome.calls.load());
  // The completion is waiting on this queue, so settling before the resume would time out.
  queue->resume();
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(TaskState::Completed, task->state());
  EXPECT_EQ(kURLErrorCancelled, outcome.errorCode());
}

TEST_F(URLSessionLifecycleTest, CancelBeforeResumeOrAfterCompletion) {
  auto session = makeSession();
  Outcome early;
  auto suspended = session->dataTaskWithURL(server.baseURL() + "/a", early.handler(queue));
  // This task was never started, yet a cancel alone must bring its completion.
  suspended->cancel();
  suspended->resume();  // too late: it is done
  ASSERT_TRUE(early.settle(queue));
  EXPECT_EQ(kURLErrorCancelled, early.errorCode());
  EXPECT_EQ(0u, server.requestCount());

  Outcome late;
  auto finished = session->dataTaskWithURL(server.baseURL() + "/b", late.handler(queue));
  finished->resume();
  ASSERT_TRUE(late.settle(queue));
  // The answer has been delivered, so the cancel must change neither the stored result nor the
  // state, and must not call the handler again.
  finished->cancel();
  queue->sync([] {});
  EXPECT_EQ(1, late.calls.load());
  EXPECT_EQ(nullptr, late.error);
  EXPECT_EQ(TaskState::Completed, finished->state());
}

TEST_F(URLSessionLifecycleTest, InvalidateAndCancelEndsRunningTasksAndRefusesNewOnes) {
  auto session = makeSession();
  Outcome first, second, suspended, afterwards;
  startHeld(session, "/one", first);
  startHeld(session, "/two", second);
  // Created but not resumed: invalidation has to complete waiting tasks as well as running ones.
  auto waiting = session->dataTaskWithURL(server.baseURL() + "/three", suspended.handler(queue));
  session->invalidateAndCancel();
  for (Outcome* o : {&first, &second, &suspended}) {
    ASSERT_TRUE(o->settle(queue));
    EXPECT_EQ(kURLErrorCancelled, o->errorCode());
    EXPECT_EQ(1, o->calls.load());
  }
  // An invalidated session still hands out a task, and that task reports the cancellation through
  // its completion like any other. Callers need no separate check for a dead session.
  session->dataTaskWithURL(server.baseURL() + "/four", afterwards.handler(queue))->resume();
  ASSERT_TRUE(afterwards.settle(queue));
  EXPECT_EQ(kURLErrorCancelled, afterwards.errorCode());
  // Only /one and /two reached the server. The waiting task and the one made after invalidation
  // sent nothing.
  EXPECT_EQ(2u, server.requestCount());
}

TEST_F(URLSessionLifecycleTest, FinishTasksAndInvalidateLetsRunningTasksFinish) {
  auto session = makeSession();
  Outcome running, refused;
  startHeld(session, "/running", running);
  // Unlike invalidateAndCancel, this closes the session to new work and leaves the running task
  // alone.
  session->finishTasksAndInvalidate();
  session->dataTaskWithURL(server.baseURL() + "/new", refused.handler(queue))->resume();
  ASSERT_TRUE(refused.settle(queue));
  EXPECT_EQ(kURLErrorCancelled, refused.errorCode());
  // The new task has already been refused while the old one is still waiting for its held reply,
  // so the refusal doesn't depend on the running work ending first.
  EXPECT_EQ(0, running.calls.load());
  server.releaseHeld();
  ASSERT_TRUE(running.settle(queue));
  EXPECT_EQ(nullptr, running.error);
  EXPECT_EQ("late", running.data);
  EXPECT_EQ(1u, server.requestCount());
}

TEST_F(URLSessionLifecycleTest, ReleasedSessionStillCompletesItsTask) {
  Outcome outcome;
  {
    auto session = makeSession();
    // The returned task is dropped as well, so after this block the test holds neither session nor
    // task. The transfer has to keep alive what it needs until it completes.
    startHeld(session, "/kept", outcome);
  }
  server.releaseHeld();
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ("late", outcome.data);
}

TEST_F(URLSessionLifecycleTest, SilentServerTimesOutByRequestOrSessionLimit) {
  net_test::RawServer silent;  // accepts, reads, never answers
  ASSERT_TRUE(silent.start());
  URLSessionConfiguration shortSession;
  shortSession.timeoutIntervalForRequest = 0.3;
  // Either limit is enough by itself. The first row puts 0.3 on the request; the second puts 0.3
  // on the session and 60 on the request, so the larger request value must not override the
  // smaller session one.
  struct Case {
    const char* name;
    URLSessionConfiguration configuration;
    double requestTimeout;
  } cases[] = {
      {"request limit", URLSessionConfiguration{}, 0.3},
      {"session limit", shortSession, 60},
  };
  for (const auto& c : cases) {
    URLRequest request;
    request.url = silent.baseURL() + "/never";
    request.timeoutInterval = c.requestTimeout;
    Outcome outcome;
    // The session is a temporary and is released at the end of this statement, so the timeout must
    // work without the test holding on to it.
    auto task = makeSession(c.configuration)->dataTaskWithRequest(request, outcome.handler(queue));
    task->resume();
    ASSERT_TRUE(outcome.settle(queue)) << c.name;
    EXPECT_EQ(kURLErrorTimedOut, outcome.errorCode()) << c.name;
    EXPECT_EQ(1, outcome.calls.load());
    EXPECT_EQ(TaskState::Completed, task->state());
  }
  // One connection for each case: a timeout is not followed by another attempt.
  EXPECT_EQ(2u, silent.connectionCount());
  EXPECT_NE(std::string::npos, silent.received().find("GET /never HTTP/1.1\r\n"));
  // The abandoned connections are closed, not left open.
  EXPECT_TRUE(waitUntil([&] { return silent.closedByClient() == 2; }, 20));
}

TEST_F(URLSessionLifecycleTest, WholeTaskLimitCapsAHeldReply) {
  URLSessionConfiguration configuration;
  configuration.timeoutIntervalForResource = 0.3;
  auto session = makeSession(configuration);
  Outcome outcome;
  // Nothing releases this reply before TearDown, so only the limit on the whole task can complete
  // it.
  startHeld(session, "/held", outcome);
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(kURLErrorTimedOut, outcome.errorCode());
}

// These limits don't fit the usual integer clocks: 1e18 seconds is 1e27 nanoseconds, while a
// signed 64-bit count ends near 9.2e18. A deadline that wrapped round could lie in the past and
// end the task at once, so a plain success is the proof wanted here.
TEST_F(URLSessionLifecycleTest, UnboundedTimeoutsStillLetTasksComplete) {
  URLSessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = std::numeric_limits<double>::infinity();
  configuration.timeoutIntervalForResource = 1e300;
  URLRequest request;
  request.url = server.baseURL() + "/patient";
  request.timeoutInterval = 1e18;
  Outcome outcome;
  makeSession(configuration)->dataTaskWithRequest(request, outcome.handler(queue))->resume();
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(nullptr, outcome.error);
}

TEST_F(URLSessionLifecycleTest, ResponseSizeCap) {
  URLSessionConfiguration configuration;
  // The cap is inclusive. The 10 bytes of /fits pass, and the eleventh byte of /big makes that
  // task fail.
  configuration.maxResponseBytes = 10;
  auto session = makeSession(configuration);
  server.enqueueReply("/fits", services::ScriptedReply::withStatus(200, "0123456789"));
  server.enqueueReply("/big", services::ScriptedReply::withStatus(200, "0123456789A"));
  Outcome fits, big;
  session->dataTaskWithURL(server.baseURL() + "/fits", fits.handler(queue))->resume();
  session->dataTaskWithURL(server.baseURL() + "/big", big.handler(queue))->resume();
  ASSERT_TRUE(fits.settle(queue));
  ASSERT_TRUE(big.settle(queue));
  EXPECT_EQ(nullptr, fits.error);
  EXPECT_EQ("0123456789", fits.data);
  EXPECT_EQ(kURLErrorDataLengthExceedsMaximum, big.errorCode());
  // A reply over the cap is dropped whole: the caller gets neither a response nor the first 10
  // bytes.
  EXPECT_EQ(nullptr, big.response);
  EXPECT_EQ("", big.data);
}

TEST_F(URLSessionLifecycleTest, BadURLsAndTransportFailuresMapToTheirCodes) {
  net_test::RefusingPort refusing;
  ASSERT_NE(0, refusing.port());
  std::string closedURL = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/gone";
  server.enqueueReply("/dropped", services::ScriptedReply::withStatus(200, "partial").dropped());
  net_test::RawServer garbage("NOT HTTP AT ALL\r\n\r\n");
  ASSERT_TRUE(garbage.start());
  net_test::RawServer hangsUp("");
  ASSERT_TRUE(hangsUp.start());

  // The rows follow a request on its way out. Well-formed URLs with other schemes are unsupported,
  // strings that don't parse or lack a host are bad, then come name lookup, connecting, a reply
  // that breaks off and a reply that isn't HTTP. The .invalid domain is reserved, so that name
  // can't come to exist.
  struct Case {
    std::string url;
    int64_t code;
  } cases[] = {
      {"ftp://127.0.0.1/file", kURLErrorUnsupportedURL},
      {"file:///etc/hosts", kURLErrorUnsupportedURL},
      {"mailto:someone@vendor.example", kURLErrorUnsupportedURL},
      {"data:text/plain,hello", kURLErrorUnsupportedURL},
      {"", kURLErrorBadURL},
      {"not a url", kURLErrorBadURL},
      {"http://", kURLErrorBadURL},
      {"http://nothing.invalid/", kURLErrorCannotFindHost},
      {closedURL, kURLErrorCannotConnectToHost},
      {server.baseURL() + "/dropped", kURLErrorNetworkConnectionLost},
      {garbage.baseURL() + "/", kURLErrorBadServerResponse},
  };
  // One session serves all the rows, so a failed task must also leave it fit for the next.
  auto session = makeSession();
  for (const auto& c : cases) {
    Outcome outcome;
    session->dataTaskWithURL(c.url, outcome.handler(queue))->resume();
    ASSERT_TRUE(outcome.settle(queue)) << c.url;
    EXPECT_EQ(1, outcome.calls.load()) << c.url;
    // Fatal, because the checks below read through the error pointer.
    ASSERT_NE(nullptr, outcome.error) << c.url;
    EXPECT_EQ(kURLErrorDomain, outcome.error->domain) << c.url;
    EXPECT_EQ(c.code, outcome.error->code)
        << c.url << ": " << outcome.error->localizedDescription();
    // The error carries the URL string exactly as it was given, including the empty and the
    // malformed ones.
    EXPECT_EQ(c.url, outcome.error->userInfo.at(kURLErrorFailingURLStringErrorKey).asString());
    EXPECT_EQ(nullptr, outcome.response);
  }
}

TEST_F(URLSessionLifecycleTest, RequestsThatCouldSmuggleFieldsAreRefusedUnsent) {
  auto session = makeSession();
  // Written out as they are, these values would change the shape of the request. The first would
  // end its line after "a" and give the server a second field, X-Admin. The method in the last row
  // would finish the request line itself and push the real one into a header.
  struct Case {
    const char* name;
    std::string method;
    std::string field;
    std::string value;
  } cases[] = {
      {"line break in value", "GET", "X-Token", "a\r\nX-Admin: 1"},
      {"bare newline in value", "GET", "X-Token", "a\nb"},
      {"colon in name", "GET", "X-A: b", "c"},
      {"space in name", "GET", "X A", "c"},
      {"empty name", "GET", "", "c"},
      {"space in method", "GET / HTTP/1.1\r\nX:", "X-Token", "a"},
  };
  for (const auto& c : cases) {
    URLRequest request;
    request.url = server.baseURL() + "/x";
    request.httpMethod = c.method;
    request.allHTTPHeaderFields.emplace_back(c.field, c.value);
    Outcome outcome;
    session->dataTaskWithRequest(request, outcome.handler(queue))->resume();
    ASSERT_TRUE(outcome.settle(queue)) << c.name;
    // The URL itself is fine in these rows; unusable methods and fields share the bad-URL code.
    EXPECT_EQ(kURLErrorBadURL, outcome.errorCode()) << c.name;
  }
  // Checked once after the loop, so a single request sent by any row would show.
  EXPECT_EQ(0u, server.requestCount());
}

TEST_F(URLSessionLifecycleTest, ManyConcurrentTasksEachCompleteOnce) {
  auto session = makeSession();
  constexpr int kTasks = 6;  // within the stand-in's listen backlog
  // Held by pointer, so each Outcome keeps its address while the vector grows. Handlers of tasks
  // already running still write to it.
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (int i = 0; i < kTasks; ++i) {
    std::string path = "/n" + std::to_string(i);
    // Each reply repeats its own path, so if answers were swapped between tasks, /n3 would not
    // receive "/n3".
    server.enqueueReply(path, services::ScriptedReply::withStatus(200, path));
    outcomes.push_back(std::make_unique<Outcome>());
    session->dataTaskWithURL(server.baseURL() + path, outcomes.back()->handler(queue))->resume();
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(outcomes[i]->settle(queue));
    EXPECT_EQ(1, outcomes[i]->calls.load());
    EXPECT_EQ("/n" + std::to_string(i), outcomes[i]->data);
  }
}

// Cancels racing the answer: whichever comes first decides, and the other
// never adds a second call.
TEST_F(URLSessionLifecycleTest, CancelRacingTheAnswerStillCompletesOnce) {
  auto session = makeSession();
  constexpr int kTasks = 40;
  std::vector<std::unique_ptr<Outcome>> outcomes;
  std::vector<URLSessionDataTaskPtr> tasks;
  for (int i = 0; i < kTasks; ++i) {
    outcomes.push_back(std::make_unique<Outcome>());
    tasks.push_back(
        session->dataTaskWithURL(server.baseURL() + "/race", outcomes.back()->handler(queue)));
  }
  // Resumed and cancelled one after another, so that some cancels find the
  // transfer not yet started, some running and some already answered.
  for (int i = 0; i < kTasks; ++i) {
    tasks[i]->resume();
    // Each cancel trails its resume by two tasks: at i = 2 it hits task 0, at i = 39 it hits task
    // 37. Tasks 38 and 39 get no cancel in this loop and can finish undisturbed.
    if (i >= 2) tasks[i - 2]->cancel();
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(outcomes[i]->settle(queue));
    // By now the task has settled, so this cancel tests the late case for all 40 of them.
    tasks[i]->cancel();
  }
  queue->sync([] {});
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(1, outcomes[i]->calls.load()) << i;
    int64_t code = outcomes[i]->errorCode();
    EXPECT_TRUE(code == 0 || code == kURLErrorCancelled) << i << ": " << code;
    // There is no mixed result: success comes with a response, and a cancelled task has none even
    // if the answer was already on its way.
    EXPECT_EQ(code == 0, outcomes[i]->response != nullptr) << i;
    EXPECT_EQ(TaskState::Completed, tasks[i]->state());
  }
}

}  // namespace
