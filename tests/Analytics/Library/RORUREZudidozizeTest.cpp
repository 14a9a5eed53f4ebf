/*
 * Runs RORUREZudidozize connections against a loopback HTTP server and checks what their
 * completion block receives. Each test scripts the server's replies, starts a connection whose
 * block writes into a shared Outcome, and waits for its done flag before reading the rest. Covered
 * are a followed redirect, a cancel, a failed connect and the dry run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "Analytics/Library/RORUREZudidozize.h"
#include "TrackerTestSupport.h"
#include "os/dispatch/Dispatch.h"
#include "services/http/HttpStandIn.h"

namespace {

// Only done and calls are atomic; the other fields may be read once done is seen true.
struct Outcome {
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  os::net::HTTPURLResponsePtr response;
  std::string data;
  os::ErrorPtr error;
};

// The block holds its own reference to the outcome, so a late call still writes to live memory
// after a test has ended early.
ZORConnectionCompletion recordInto(const std::shared_ptr<Outcome>& outcome) {
  return [outcome](os::net::HTTPURLResponsePtr response, std::string data, os::ErrorPtr error) {
    outcome->response = std::move(response);
    outcome->data = std::move(data);
    outcome->error = std::move(error);
    ++outcome->calls;
    // Set last: a waiter that sees it finds the response, data, error and count already written.
    outcome->done = true;
  };
}

class RORUREZudidozizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tracker_test::freshEnvironment();
    ASSERT_TRUE(server_.start());
  }
  // The dry-run switch is static, so it is cleared here even when a test stops at a failed
  // assertion; left on, it would carry over to the next test.
  void TearDown() override { RORUREZudidozize::setDryRun(false); }
  os::net::URLRequest request(const std::string& path) {
    os::net::URLRequest r;
    r.url = server_.baseURL() + path;
    return r;
  }
  services::HttpStandIn server_;
};

TEST_F(RORUREZudidozizeTest, RedirectsAreFollowedAndTheBlockRunsOnceOnItsQueue) {
  // The target is an absolute URL, built from the base URL that is known once SetUp has started
  // the server.
  server_.enqueueReply("/old", services::ScriptedReply::withStatus(302).header(
                                   "Location", server_.baseURL() + "/new"));
  server_.enqueueReply("/new", services::ScriptedReply::withStatus(201, "final body"));
  auto outcome = std::make_shared<Outcome>();
  auto connection =
      RORUREZudidozize::create(request("/old"), os::dispatch::Queue::main(), recordInto(outcome));
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return outcome->done.load(); }, 30));
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->statusCode, 201);
  EXPECT_EQ(outcome->data, "final body");
  EXPECT_FALSE(outcome->error);
  connection->cancel();  // after the end: nothing more
  // Lets blocks still waiting on the main queue run, so that a second call caused by the cancel
  // would show in the count.
  os::dispatch::drainMain();
  EXPECT_EQ(outcome->calls.load(), 1);
}

TEST_F(RORUREZudidozizeTest, CancelBeforeAnyResponseAndFailures) {
  server_.enqueueReply("/held", services::ScriptedReply::withStatus(200, "late").held());
  auto cancelled = std::make_shared<Outcome>();
  auto connection = RORUREZudidozize::create(request("/held"), os::dispatch::Queue::main(),
                                             recordInto(cancelled));
  // Waiting until the server holds the request makes sure the cancel meets a connection that was
  // sent but not answered.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return server_.heldCount() == 1; }, 30));
  connection->cancel();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return cancelled->done.load(); }, 30));
  // A cancel still runs the block, with no response, no data and no error, which sets it apart
  // from the failure below.
  EXPECT_FALSE(cancelled->response);
  EXPECT_EQ(cancelled->data, "");
  EXPECT_FALSE(cancelled->error);
  server_.releaseHeld();

  // No server: an error and no response.
  auto failed = std::make_shared<Outcome>();
  os::net::URLRequest nowhere;
  nowhere.url = "http://127.0.0.1:1/collect";
  // The returned connection is not kept, so the block has to arrive without the caller holding on
  // to it.
  RORUREZudidozize::create(nowhere, os::dispatch::Queue::main(), recordInto(failed));
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return failed->done.load(); }, 30));
  EXPECT_FALSE(failed->response);
  ASSERT_TRUE(failed->error);
  EXPECT_EQ(failed->error->domain, os::net::kURLErrorDomain);
  // Checked at the end, after the held reply was released and another connection has finished, to
  // give a wrongly delivered late reply time to be counted.
  EXPECT_EQ(cancelled->calls.load(), 1);
}

TEST_F(RORUREZudidozizeTest, DryRunSendsNothingAndAnswers200) {
  RORUREZudidozize::setDryRun(true);
  auto outcome = std::make_shared<Outcome>();
  RORUREZudidozize::create(request("/collect"), os::dispatch::Queue::main(), recordInto(outcome));
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return outcome->done.load(); }, 30));
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->statusCode, 200);
  EXPECT_EQ(outcome->data, "");
  EXPECT_FALSE(outcome->error);
  // The 200 above could also have come from the server; a request count of zero shows that it did
  // not.
  EXPECT_EQ(server_.requestCount(), 0u);
}

}  // namespace
