// The response policy: statuses, content checks, retryable transport errors
// and the wait before a retry.
#include <gtest/gtest.h>

#include <cmath>

#include "kit/FABNetworkClient.h"
#include "kit/FABNetworkResponseHandler.h"
#include "os/dispatch/Dispatch.h"

namespace {

using os::net::HTTPURLResponse;
using os::net::HTTPURLResponsePtr;

HTTPURLResponsePtr response(int status,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = std::make_shared<HTTPURLResponse>();
  r->url = "https://settings.kit.example/x";
  r->statusCode = status;
  r->allHeaderFields = std::move(headers);
  return r;
}

// The defaults read the same as a real verdict of success without a retry, so judge() also counts
// the calls, to tell a callback that never came from one that passed the response.
struct Verdict {
  bool retry = false;
  os::ErrorPtr error;
};

// Runs the policy once and returns what its callback reported. The lambda writes to locals by
// reference, so the callback has to come before handleCompletedResponse returns; the count of one
// fails on a missing, late or repeated call.
Verdict judge(const HTTPURLResponsePtr& r, const os::net::URLRequest& request = {},
              const os::ErrorPtr& transport = nullptr) {
  Verdict v;
  int calls = 0;
  FABNetworkResponseHandler::handleCompletedResponse(r, request, transport,
                                                     [&](bool retry, const os::ErrorPtr& e) {
                                                       v.retry = retry;
                                                       v.error = e;
                                                       ++calls;
                                                     });
  EXPECT_EQ(1, calls);
  return v;
}

TEST(FABNetworkResponseHandlerTest, StatusesMapToTypesVerdictsAndCodes) {
  // The type settles the verdict: 0 passes, 1 fails with -4, 2 fails with -5, and 3 and 4 fail
  // with -1 and ask for a retry. Neighbouring statuses can differ: 203 fails although 202 and 204
  // pass, 304 passes while 302 does not, and 408 is retried like the 5xx statuses while 404 is
  // final.
  struct Case {
    int status;
    int64_t type;
    bool retry;
    int64_t code;  // 0: no error
  };
  const std::vector<Case> cases = {
      {200, 0, false, 0},  {201, 0, false, 0},  {202, 0, false, 0},  {204, 0, false, 0},
      {304, 0, false, 0},  {203, 1, false, -4}, {499, 1, false, -4}, {600, 1, false, -4},
      {0, 1, false, -4},   {302, 1, false, -4}, {400, 2, false, -5}, {404, 2, false, -5},
      {431, 2, false, -5}, {408, 3, true, -1},  {500, 3, true, -1},  {503, 3, true, -1},
      {599, 3, true, -1},  {420, 4, true, -1},  {429, 4, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FABNetworkResponseHandler::clientResponseType(
        response(c.status), [&](FABNetworkClientResponseType type, int status) {
          EXPECT_EQ(c.type, type);
          EXPECT_EQ(c.status, status);
        });
    // The request is a default one without an Accept header, so the odd content type does not turn
    // the passing statuses into failures. Both headers are there to be found again in the error's
    // userInfo.
    auto v = judge(response(c.status, {{"X-Request-Id", "req-7"}, {"Content-Type", "text/x"}}));
    EXPECT_EQ(c.retry, v.retry);
    if (c.code == 0) {
      EXPECT_EQ(nullptr, v.error);
    } else {
      ASSERT_NE(nullptr, v.error);
      EXPECT_EQ("FABNetworkError", v.error->domain);
      EXPECT_EQ(c.code, v.error->code);
      EXPECT_EQ(os::Value(c.type), v.error->userInfo.at("type"));
      EXPECT_EQ(os::Value(c.status), v.error->userInfo.at("status_code"));
      EXPECT_EQ(os::Value("req-7"), v.error->userInfo.at("request_id"));
      EXPECT_EQ(os::Value("text/x"), v.error->userInfo.at("content_type"));
    }
  }
}

TEST(FABNetworkResponseHandlerTest, ContentTypeMustMatchWhatTheRequestAccepts) {
  struct Case {
    std::optional<std::string> accept, acceptCharset, contentType;
    bool matches;
  };
  // Without Accept a missing type passes; with it a missing type fails. Letter case is ignored in
  // both type and charset. A response that names no charset satisfies a request for utf-8, but one
  // that names a charset fails when the request has no Accept-Charset.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, true},
      {"application/json", std::nullopt, std::nullopt, false},
      {"application/json", "utf-8", "application/json; charset=utf-8", true},
      {"application/json", "utf-8", "APPLICATION/JSON; charset=UTF-8", true},
      {"application/json", "utf-8", "application/json; charset=latin1", false},
      {"application/json", "utf-8", "application/json", true},
      {"application/json", std::nullopt, "application/json;charset=utf-8", false},
      {"application/json", "utf-8", "text/html", false},
  };
  for (const auto& c : cases) {
    os::net::URLRequest request;
    if (c.accept) request.setValue(*c.accept, "Accept");
    if (c.acceptCharset) request.setValue(*c.acceptCharset, "Accept-Charset");
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.contentType) headers.emplace_back("Content-Type", *c.contentType);
    EXPECT_EQ(c.matches,
              FABNetworkResponseHandler::contentTypeForResponse(response(200, headers), request))
        << c.contentType.value_or("(none)");
    // A 200 with a mismatching type is a failure (-4).
    auto v = judge(response(200, headers), request);
    EXPECT_EQ(c.matches ? 0 : -4, v.error ? v.error->code : 0);
  }
}

TEST(FABNetworkResponseHandlerTest, OnlyTransientURLErrorsAreRetried) {
  for (int64_t code : {-1001, -1009, -999, -1102, -1004, -1005}) {
    EXPECT_TRUE(FABNetworkResponseHandler::retryableURLError(os::net::makeURLError(code, "u")))
        << code;
  }
  for (int64_t code : {-1200, -1202, -1206, -1022, -1013, -1012, -1010, -1007, -1002, -1000, -995,
                       -1103, -1101, -1100}) {
    EXPECT_FALSE(FABNetworkResponseHandler::retryableURLError(os::net::makeURLError(code, "u")))
        << code;
  }
  // The code alone does not decide: -1001 in another error domain is not retried.
  EXPECT_FALSE(FABNetworkResponseHandler::retryableURLError(os::makeError("Other", -1001)));
  // With no response the transport error decides, and it is handed back with its own code, -1001,
  // not the -1 used for a retryable status.
  auto v = judge(nullptr, {}, os::net::makeURLError(-1001, "u"));
  EXPECT_TRUE(v.retry);
  ASSERT_NE(nullptr, v.error);
  EXPECT_EQ(-1001, v.error->code);
}

TEST(FABNetworkResponseHandlerTest, RetryWaitFollowsTheHeaderWithinSaneBounds) {
  os::dispatch::VirtualTime time;
  auto client = FABNetworkClient::make();
  ASSERT_NE(nullptr, client);
  // The jitter is drawn from the clock's source: 0 gives 0.9, the top gives
  // almost 1.1.
  auto delay = [&](std::optional<std::string> header, uint64_t retry, uint64_t random) {
    time.scriptRandom({random});
    std::vector<std::pair<std::string, std::string>> headers;
    if (header) headers.emplace_back("Retry-After", *header);
    return client->computeDelayForResponse(response(503, headers), retry);
  };
  // The factor is the float 0.9f widened to double, slightly less than the double 0.9.
  // EXPECT_DOUBLE_EQ allows only 4 units in the last place, so it would tell the two apart.
  const double low = static_cast<double>(0.9f);
  // The wait is the jitter times the base raised to the retry number, with retry 0 counted as 1.
  // Base 2 gives 2, 2, 4 and 16 for retries 0, 1, 2 and 4; a header of 30 gives 30, 900 and 27000
  // for retries 1 to 3.
  EXPECT_DOUBLE_EQ(low * 2, delay(std::nullopt, 0, 0));
  EXPECT_DOUBLE_EQ(low * 2, delay(std::nullopt, 1, 0));
  EXPECT_DOUBLE_EQ(low * 4, delay(std::nullopt, 2, 0));
  EXPECT_DOUBLE_EQ(low * 16, delay(std::nullopt, 4, 0));
  EXPECT_DOUBLE_EQ(low * 2, delay("0", 1, 0)) << "the base is at least 2";
  EXPECT_DOUBLE_EQ(low * 30, delay("30", 1, 0));
  EXPECT_DOUBLE_EQ(low * 900, delay("30", 2, 0));
  EXPECT_DOUBLE_EQ(low * 27000, delay("30", 3, 0));
  EXPECT_NEAR(1.1 * 30, delay("30", 1, UINT64_MAX), 1e-6);
  // Not finite, negative or not a number: as if absent.
  EXPECT_DOUBLE_EQ(low * 2, delay("1e400", 1, 0));
  EXPECT_DOUBLE_EQ(low * 2, delay("nan", 1, 0));
  EXPECT_DOUBLE_EQ(low * 2, delay("-5", 1, 0));
  EXPECT_DOUBLE_EQ(low * 2, delay("soon", 1, 0));
  // A finite but huge wait is capped at one day before it meets the timer.
  EXPECT_DOUBLE_EQ(86400, delay("1e300", 1, 0));
  // 30 to the power of 60 is about 4e88, still finite, so the cap applies. The result is 86400 and
  // not 0.9 of it (77760), which shows that the cap comes after the jitter.
  EXPECT_DOUBLE_EQ(86400, delay("30", 60, 0));
}

}  // namespace
