/*
 * Sends graph requests over HTTPS to a scripted server and checks how parameters travel and how
 * failures come back. Setup issues the server a certificate, names its authority in an environment
 * variable and points the SDK's base URL at the server. A test scripts the reply for a path, then
 * calls run, which blocks until the completion handler has filled an Answer. What was sent is read
 * back from the server's record of requests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <optional>

#include "os/dispatch/Dispatch.h"
#include "os/net/URLSession.h"
#include "os/social/FBSDKGraphRequest.h"
#include "os/social/FBSDKSettings.h"
#include "services/http/HttpStandIn.h"
#include "services/http/TestCertificateAuthority.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

using services::HttpStandIn;
using services::ScriptedReply;

// A graph server over HTTPS whose authority the process trusts.
class FBSDKGraphRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto authority = services::TestCertificateAuthority::make(dir.path().string());
    ASSERT_TRUE(authority);
    auto leaf = authority->issue({"graph.social.test"}, "graph", true);
    ASSERT_TRUE(leaf);
    setenv("MORVI_EXTRA_CA_FILE", authority->certificateFile().c_str(), 1);
    server = std::make_unique<HttpStandIn>(
        HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
    ASSERT_TRUE(server->start());
    // The reset comes first, as it would otherwise drop the base URL set next. That URL ends in a
    // slash and the tests pass paths both with and without a leading one, so the joining must cope
    // with either.
    FBSDKSettings::resetForTesting();
    FBSDKSettings::setGraphBaseURL(server->baseURL() + "/");
  }
  void TearDown() override {
    // TearDown also runs when an assertion ends SetUp early, and server is still null then.
    if (server) server->stop();
    FBSDKSettings::resetForTesting();
    unsetenv("MORVI_EXTRA_CA_FILE");
  }

  // Only calls is atomic. The handler writes the other fields before it raises the count, so a
  // waiter that sees the count above 0 also sees them complete.
  struct Answer {
    std::atomic<int> calls{0};
    bool onMain = false;
    os::Value result;
    os::ErrorPtr error;
  };
  // Starts the request and waits for its one answer.
  void run(const FBSDKGraphRequest& request, Answer& answer) {
    request.startWithCompletionHandler([&](const os::Value& result, const os::ErrorPtr& error) {
      answer.onMain = os::dispatch::isMainThread();
      answer.result = result;
      answer.error = error;
      answer.calls++;
    });
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return answer.calls.load() > 0; }, 60));
    // Runs whatever is still queued on the main queue, so that a second answer would be counted
    // before the check for exactly one.
    os::dispatch::drainMain();
    EXPECT_EQ(answer.calls.load(), 1);
    EXPECT_TRUE(answer.onMain) << "answers arrive on the main queue";
  }

  morvi_test::ScopedTempDir dir{"morvi-graph-request"};
  std::unique_ptr<HttpStandIn> server;
};

// The parameters reach the server as python's urllib reads them back: in
// the query for GET, in a form body for POST; odd characters survive.
TEST_F(FBSDKGraphRequestTest, ParametersGoInTheQueryOrTheFormBody) {
  // The characters in device_id have meanings of their own in a query: a bare & would split the
  // value, and a bare + would read back as a space. The number 3 arrives as the text "3".
  const os::Dictionary parameters{{"device_id", os::Value("AB-12 &=?+/é")},
                                  {"extinfo", os::Value("[\"i2\",\"x\"]")},
                                  {"count", os::Value(3)}};
  server->setDefaultReply("/123/select", ScriptedReply::withStatus(200, R"({"data":[]})"));
  server->setDefaultReply("/123/index", ScriptedReply::withStatus(200, R"({"success":true})"));

  Answer got, posted;
  run(FBSDKGraphRequest("/123/select", parameters), got);
  run(FBSDKGraphRequest("123/index", parameters, "POST"), posted);
  EXPECT_FALSE(got.error);
  EXPECT_TRUE(got.result["data"].isArray());
  EXPECT_TRUE(posted.result["success"].asBool());

  // The first run has its answer before the second starts, so the GET is at index 0 and the POST
  // at index 1.
  auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
  const char* judge = R"PY(
import sys, json, urllib.parse
for text in sys.argv[1:]:
    print(json.dumps(urllib.parse.parse_qs(text, keep_blank_values=True, strict_parsing=True),
                     sort_keys=True, ensure_ascii=False))
)PY";
  // Strict parsing makes python fail on a malformed pair, and sorted keys keep the result
  // independent of the order in which parameters were sent. Query and body must decode to the same
  // line.
  auto r = morvi_test::runPython(judge, {requests[0].query, requests[1].body});
  ASSERT_EQ(r.exitCode(), 0) << r.output;
  std::string expected =
      R"({"count": ["3"], "device_id": ["AB-12 &=?+/é"], "extinfo": ["[\"i2\",\"x\"]"]})";
  EXPECT_EQ(r.output, expected + "\n" + expected + "\n");
}

// Every way a request can fail answers once with an error and a Null result.
TEST_F(FBSDKGraphRequestTest, FailuresAnswerOnceWithAnError) {
  struct Case {
    const char* what;
    std::optional<ScriptedReply> reply;  // none: the server is gone
    std::string domain;
    int64_t code;
  };
  // An HTTP failure carries its status as the code, even when the body is valid JSON as in the 404
  // row. A 200 with an unreadable body has no failing status to report, so its code is -1.
  const Case cases[] = {
      {"server error", ScriptedReply::withStatus(500, "oops"), kFBSDKGraphRequestErrorDomain, 500},
      {"not found", ScriptedReply::withStatus(404, "{}"), kFBSDKGraphRequestErrorDomain, 404},
      {"body that is not JSON", ScriptedReply::withStatus(200, "<html>"),
       kFBSDKGraphRequestErrorDomain, -1},
      {"dropped connection", ScriptedReply::withStatus(200, "{}").dropped(),
       os::net::kURLErrorDomain, os::net::kURLErrorNetworkConnectionLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server->enqueueReply("/1/x", *c.reply);
    Answer answer;
    run(FBSDKGraphRequest("1/x", {}), answer);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->domain, c.domain);
    if (c.domain == kFBSDKGraphRequestErrorDomain) {
      EXPECT_EQ(answer.error->code, c.code);
    }
    EXPECT_TRUE(answer.result.isNull());
  }
  std::string base = server->baseURL();
  // The base URL still names the stopped server, so the next request has nothing to connect to.
  // TearDown calls stop() again, which must therefore bear a second call.
  server->stop();
  Answer gone;
  run(FBSDKGraphRequest("1/x", {}), gone);
  ASSERT_TRUE(gone.error);
  EXPECT_EQ(gone.error->domain, os::net::kURLErrorDomain);
}

}  // namespace
