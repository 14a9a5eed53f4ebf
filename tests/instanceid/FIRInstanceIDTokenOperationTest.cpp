#include <atomic>

#include "instanceid/FIRInstanceIDError.h"
#include "instanceid/FIRInstanceIDKeyPairStore.h"
#include "instanceid/FIRInstanceIDTokenManager.h"
#include "instanceid/FIRInstanceIDTokenOperationQueue.h"
#include "os/foundation/NotificationCenter.h"
#include "os/net/URLSession.h"
#include "platform/core/DUVEdo.h"
#include "tests/instanceid/InstanceIDTestSupport.h"
#include "tests/instanceid/StandIns.h"

namespace iid_test {
namespace {

using services::ScriptedReply;
using services::TokenRegistrationServer;

class TokenOperationTest : public InstanceIDTest {
 protected:
  void SetUp() override {
    InstanceIDTest::SetUp();
    ASSERT_TRUE(standIns_.start(root_));
    os::FileManager::createDirectories(os::Container::applicationSupport() + "/" +
                                       kFIRInstanceIDSubDirectoryName);
    FIRInstanceIDTokenFetchOperation::resetPhoneRegistrationRetriesForTesting();
    // No error object is collected; a failed load shows up as a null key pair and ends the setup.
    keyPair_ = keyPairStore_.loadKeyPairWithError(nullptr);
    ASSERT_TRUE(keyPair_);
    // The device ID and secret are 2^53 + 1 and 2^62 + 1, which a double can't hold exactly. Were
    // either one passed through floating point, the digits compared in the Authorization header
    // would change.
    checkin_ = std::make_shared<FIRInstanceIDCheckinPreferences>("9007199254740993",
                                                                 "4611686018427387905");
    checkin_->setVersionInfo("vi-7");
    standIns_.tokens->setDeviceCheck({});  // these tests bring their own credentials
    queue_ = std::make_shared<FIRInstanceIDTokenOperationQueue>("test-token-operations");
  }

  // calls is raised last in the completion handler, so a thread that sees it above zero can also
  // read the result, token and error.
  struct Outcome {
    std::atomic<int> calls{0};
    FIRInstanceIDTokenOperationResult result{};
    std::optional<std::string> token;
    os::ErrorPtr error;
  };
  // The handler is added before the operation is queued, so even an immediate finish is caught.
  // The outcome is shared with the handler, so an operation that ends after a failed wait still
  // has somewhere to write. Pass wait = false to have several operations pending at once or to
  // drive a clock meanwhile.
  std::shared_ptr<Outcome> run(const FIRInstanceIDTokenOperationPtr& op, bool wait = true) {
    auto out = std::make_shared<Outcome>();
    op->addCompletionHandler([out](auto result, auto token, auto error) {
      out->result = result;
      out->token = token;
      out->error = error;
      ++out->calls;
    });
    queue_->addOperation(op);
    if (wait) {
      EXPECT_TRUE(waitFor([&] { return out->calls.load() > 0; }));
    }
    return out;
  }
  // Builds the operation without starting it; it runs once run() queues it.
  FIRInstanceIDTokenOperationPtr fetch(const std::string& entity, const std::string& scope,
                                       os::Dictionary options = {}) {
    return std::make_shared<FIRInstanceIDTokenFetchOperation>(entity, scope, options, checkin_,
                                                              keyPair_);
  }
  // The last request's form as a map, convenient for single fields. The map sorts the names and
  // keeps one value per name, so a check on field order has to use formFields() directly.
  std::map<std::string, std::string> lastForm() {
    auto requests = standIns_.tokens->requests();
    if (requests.empty()) {
      ADD_FAILURE() << "no request reached the registration server";
      return {};
    }
    auto fields = TokenRegistrationServer::formFields(requests.back().body);
    EXPECT_TRUE(fields);
    return fields ? std::map<std::string, std::string>(fields->begin(), fields->end())
                  : std::map<std::string, std::string>{};
  }

  StandIns standIns_;
  FIRInstanceIDKeyPairStore keyPairStore_;
  FIRInstanceIDKeyPairPtr keyPair_;
  FIRInstanceIDCheckinPreferencesPtr checkin_;
  std::shared_ptr<FIRInstanceIDTokenOperationQueue> queue_;
};

TEST_F(TokenOperationTest, FetchSendsTheExactFormAndHeadersOverHttps) {
  // The sandbox flag is not sent as a field of its own: false turns the token bytes into "p_0aff"
  // in apns_token, and the list of names below has no apns_sandbox.
  os::Dictionary options{{"apns_token", os::Value(os::Data{0x0A, 0xFF})},
                         {"apns_sandbox", os::Value(false)},
                         {"viz_app_id", os::Value("1:123:ios:abc")}};
  DUVEdo::registerLibrary("rudi-iid", "4.1.0");
  auto out = run(fetch("sender & co=1+1", "scope two", options));
  ASSERT_FALSE(out->error) << out->error->localizedDescription();
  EXPECT_EQ(out->result, FIRInstanceIDTokenOperationResult::Success);
  ASSERT_TRUE(out->token);
  std::string appid = FIRInstanceIDAppIdentity(keyPair_);
  EXPECT_EQ(out->token->rfind(appid + ":", 0), 0u);

  auto requests = standIns_.tokens->requests();
  ASSERT_FALSE(requests.empty());
  auto request = requests.back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/register");
  // The header joins the device ID and the secret from checkin_ with a colon.
  EXPECT_EQ(request.header("Authorization"), "AidLogin 9007199254740993:4611686018427387905");
  EXPECT_EQ(request.header("app"), "com.example.morvi");
  EXPECT_EQ(request.header("info"), "vi-7");
  EXPECT_NE(request.header("X-rudivoze-client").find("rudi-iid/4.1.0"), std::string::npos);
  // Names in order; values with "&", "=", "+" and spaces arrive intact.
  auto fields = TokenRegistrationServer::formFields(request.body);
  ASSERT_TRUE(fields);
  std::vector<std::string> names;
  for (const auto& [k, v] : *fields) names.push_back(k);
  // The whole list is compared in order, so an added, dropped or moved field fails here. The two
  // fields that come from the options follow the ten standard ones.
  EXPECT_EQ(names, (std::vector<std::string>{"X-osv", "device", "X-scope", "plat", "app", "app_ver",
                                             "X-cliv", "sender", "X-subtype", "appid", "apns_token",
                                             "viz_app_id"}));
  auto form = lastForm();
  EXPECT_EQ(form["device"], "9007199254740993");
  EXPECT_EQ(form["X-scope"], "scope two");
  EXPECT_EQ(form["plat"], "2");
  EXPECT_EQ(form["app_ver"], "1.2");
  EXPECT_EQ(form["X-cliv"], "fiid-");
  EXPECT_EQ(form["sender"], "sender & co=1+1");
  // The authorized entity goes out twice, as sender and as X-subtype.
  EXPECT_EQ(form["X-subtype"], "sender & co=1+1");
  EXPECT_EQ(form["appid"], appid);
  EXPECT_EQ(form["apns_token"], "p_0aff");
  EXPECT_EQ(form["viz_app_id"], "1:123:ios:abc");
  // python's form parser reads the same body the same way.
  auto judged = morvi_test::runPython(
      "import sys, urllib.parse\n"
      "d = dict(urllib.parse.parse_qsl(sys.stdin.read(), keep_blank_values=True, "
      "strict_parsing=True))\n"
      "print(d['sender'] + '|' + d['X-scope'])\n",
      {}, request.body);
  EXPECT_EQ(judged.output, "sender & co=1+1|scope two\n");
  // The log shows the request with its secrets masked, never the token.
  auto logged = messagesWithCode("I-IID020000");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("device=<redacted>"), std::string::npos);
  EXPECT_EQ(allLogText().find(*out->token), std::string::npos);
  EXPECT_EQ(allLogText().find("4611686018427387905"), std::string::npos);
}

TEST_F(TokenOperationTest, EveryReplyMapsToItsResult) {
  // An empty domain marks a case that should succeed. The code is compared just for the instance
  // ID domain, so the 0 in the "dropped" row is not checked.
  struct Case {
    const char* name;
    ScriptedReply reply;
    FIRInstanceIDTokenOperationResult result;
    std::string domain;
    int64_t code;
    std::string token;
  };
  std::vector<Case> cases = {
      {"two lines", TokenRegistrationServer::textReply("token=abc\nfoo=bar"),
       FIRInstanceIDTokenOperationResult::Success, "", 0, "abc"},
      {"extra equals", TokenRegistrationServer::textReply("token=abc=def"),
       FIRInstanceIDTokenOperationResult::Success, "", 0, "abc"},
      {"empty token", TokenRegistrationServer::textReply("token="),
       FIRInstanceIDTokenOperationResult::Error, kFIRInstanceIDDomain, 0, ""},
      {"empty body", TokenRegistrationServer::textReply(""),
       FIRInstanceIDTokenOperationResult::Error, kFIRInstanceIDDomain, 0, ""},
      {"other error", TokenRegistrationServer::textReply("Error=INVALID_SENDER"),
       FIRInstanceIDTokenOperationResult::Error, kFIRInstanceIDDomain, 0, ""},
      {"server error", ScriptedReply::withStatus(503, "busy"),
       FIRInstanceIDTokenOperationResult::Error, kFIRInstanceIDDomain, 0, ""},
      {"dropped", TokenRegistrationServer::textReply("token=abc").dropped(),
       FIRInstanceIDTokenOperationResult::Error, "NSURLErrorDomain", 0, ""},
  };
  for (auto& c : cases) {
    // One reply is queued for each run, so that every row meets its own answer.
    standIns_.tokens->enqueueRegisterReply(c.reply);
    auto out = run(fetch("123", "*"));
    EXPECT_EQ(out->calls.load(), 1) << c.name;
    EXPECT_EQ(out->result, c.result) << c.name;
    if (c.domain.empty()) {
      EXPECT_FALSE(out->error) << c.name;
      EXPECT_EQ(out->token.value_or(""), c.token) << c.name;
    } else {
      ASSERT_TRUE(out->error) << c.name;
      EXPECT_EQ(out->error->domain, c.domain) << c.name;
      if (c.domain == kFIRInstanceIDDomain) {
        EXPECT_EQ(out->error->code, c.code) << c.name;
      }
    }
  }
  EXPECT_FALSE(messagesWithCode("I-IID020002").empty());

  // A server reset posts the identity-invalid notification and fails with 2006.
  std::atomic<int> resets{0};
  auto token = os::NotificationCenter::defaultCenter().addObserver(
      kFIRInstanceIDIdentityInvalidatedNotification, nullptr, nullptr,
      [&](const os::Notification&) { ++resets; });
  standIns_.tokens->enqueueRegisterReply(TokenRegistrationServer::textReply("Error=SOME:RST"));
  auto reset = run(fetch("123", "*"));
  os::NotificationCenter::defaultCenter().removeObserver(token);
  ASSERT_TRUE(reset->error);
  EXPECT_EQ(reset->error->code, 2006);
  // Exactly one notification for one reset reply; a second would make listeners reset the identity
  // twice.
  EXPECT_EQ(resets.load(), 1);
}

// An answer past the cap stops being read and fails as a transport error,
// with its log line; the cap is a setting, a few MiB by default.
TEST_F(TokenOperationTest, AnswersPastTheCapFailAsTransportErrors) {
  // The default: a few MiB, far above any real answer. The transport is
  // shown with a lowered cap, which keeps the test light on a loaded machine.
  EXPECT_EQ(FIRInstanceIDServiceSettings{}.maxAnswerBytes, size_t(4) << 20);
  // Starts from the current settings and changes one field, so that the others stay as the fixture
  // left them.
  auto lowered = FIRInstanceIDCurrentServiceSettings();
  lowered.maxAnswerBytes = 64 * 1024;
  FIRInstanceIDSetServiceSettings(lowered);
  // "token=" adds 6 bytes to the 65,536 of the token, so the body is 65,542 bytes long, just over
  // the lowered cap.
  standIns_.tokens->enqueueRegisterReply(
      TokenRegistrationServer::textReply("token=" + std::string(lowered.maxAnswerBytes, 'a')));
  auto huge = run(fetch("123", "*"));
  ASSERT_TRUE(huge->error);
  EXPECT_EQ(huge->error->domain, "NSURLErrorDomain");
  EXPECT_EQ(huge->error->code, os::net::kURLErrorDataLengthExceedsMaximum);
  EXPECT_EQ(huge->result, FIRInstanceIDTokenOperationResult::Error);
  EXPECT_FALSE(messagesWithCode("I-IID020001").empty());

  auto settings = FIRInstanceIDCurrentServiceSettings();
  settings.maxAnswerBytes = 1000;
  FIRInstanceIDSetServiceSettings(settings);
  struct Case {
    size_t tokenLength;
    bool fits;
  } cases[] = {{900, true}, {1100, false}};
  for (const auto& c : cases) {
    std::string token(c.tokenLength, 't');
    standIns_.tokens->enqueueRegisterReply(TokenRegistrationServer::textReply("token=" + token));
    auto out = run(fetch("123", "*"));
    EXPECT_EQ(!out->error, c.fits) << c.tokenLength;
    // A rejected answer must not yield a cut-off token, so the expected token is empty.
    EXPECT_EQ(out->token.value_or(""), c.fits ? token : "") << c.tokenLength;
  }
}

TEST_F(TokenOperationTest, DeleteRepliesAndMissingCheckin) {
  struct Case {
    std::string body;
    // A delete accepts a reply starting with "deleted=" or with "token="; other text and an empty
    // body are errors.
    bool ok;
  } cases[] = {{"deleted=abc", true}, {"token=abc", true}, {"nope", false}, {"", false}};
  for (const auto& c : cases) {
    standIns_.tokens->enqueueRegisterReply(TokenRegistrationServer::textReply(c.body));
    auto out = run(std::make_shared<FIRInstanceIDTokenDeleteOperation>(
        "123", "*", checkin_, keyPair_, FIRInstanceIDTokenAction::DeleteTokenAndIID));
    EXPECT_EQ(out->error == nullptr, c.ok) << c.body;
  }
  // The form comes from the last case. Its reply was a failure, but the request had already been
  // sent in full. DeleteTokenAndIID is the action behind the iid-operation field.
  auto form = lastForm();
  EXPECT_EQ(form["delete"], "true");
  EXPECT_EQ(form["iid-operation"], "delete");
  EXPECT_EQ(form["sender"], "123");

  // Without a device ID or secret nothing is sent and the answer is 6.
  size_t before = standIns_.tokens->requestCount();
  // One set of credentials lacks the secret, the other the device ID; either gap is enough to stop
  // the fetch before it reaches the server.
  for (auto prefs : {std::make_shared<FIRInstanceIDCheckinPreferences>("1", ""),
                     std::make_shared<FIRInstanceIDCheckinPreferences>("", "2")}) {
    auto out = run(std::make_shared<FIRInstanceIDTokenFetchOperation>("123", "*", os::Dictionary{},
                                                                      prefs, keyPair_));
    ASSERT_TRUE(out->error);
    EXPECT_EQ(out->error->code, 6);
  }
  EXPECT_EQ(standIns_.tokens->requestCount(), before);
}

TEST_F(TokenOperationTest, OperationsRunOneAtATimeAndCancelledOnesFinishOnce) {
  // Holding the first reply keeps the queue busy, so the second and third operations are still
  // waiting when the third is cancelled.
  standIns_.tokens->enqueueRegisterReply(TokenRegistrationServer::textReply("token=first").held());
  auto first = run(fetch("123", "a"), false);
  auto second = run(fetch("123", "b"), false);
  auto third = fetch("123", "c");
  auto cancelled = run(third, false);
  ASSERT_TRUE(waitFor([&] { return standIns_.tokens->heldCount() == 1; }));
  EXPECT_EQ(standIns_.tokens->requestCount(), 1u);  // the second waits for the first
  third->cancel();
  // Read without waiting: cancel() on a queued operation calls its completion handler before it
  // returns.
  EXPECT_EQ(cancelled->calls.load(), 1);
  EXPECT_EQ(cancelled->result, FIRInstanceIDTokenOperationResult::Cancelled);
  standIns_.tokens->releaseHeld();
  // The queue runs one operation at a time, so once the second has finished, the first one's
  // outcome is complete too.
  ASSERT_TRUE(waitFor([&] { return second->calls.load() == 1; }));
  EXPECT_EQ(first->token, "first");
  EXPECT_TRUE(second->token);
  settle();
  // The requests are those of the first and second; the cancelled operation never sent one.
  EXPECT_EQ(standIns_.tokens->requestCount(), 2u);
  // Checked again after the queue has drained, in case reaching the cancelled operation made it
  // complete a second time.
  EXPECT_EQ(cancelled->calls.load(), 1);
}

TEST_F(TokenOperationTest, PhoneRegistrationErrorsRetryOnTheDoublingScheduleInVirtualTime) {
  os::dispatch::VirtualTime clock(1700000000.0);
  // Three errors mean three retries. The fourth request finds no scripted reply and gets the
  // ordinary success answer.
  for (int i = 0; i < 3; ++i) {
    standIns_.tokens->enqueueRegisterReply(
        TokenRegistrationServer::textReply("Error=PHONE_REGISTRATION_ERROR"));
  }
  auto out = run(fetch("123", "*"), false);
  ASSERT_TRUE(waitFor([&] { return standIns_.tokens->requestCount() == 1; }));
  size_t expected = 1;
  for (double pause : {1.0, 2.0, 4.0}) {
    // Let the reply arrive and the retry be scheduled, then step the clock.
    ASSERT_TRUE(waitFor([&] { return clock.nextDeadline() >= 0; })) << pause;
    // Stops a quarter second early, then covers the rest. For the pause of 2, the count stays at 2
    // after 1.75 seconds and reaches 3 once the last 0.25 has passed.
    clock.advance(pause - 0.25);
    EXPECT_EQ(standIns_.tokens->requestCount(), expected) << pause;
    clock.advance(0.25);
    ++expected;
    ASSERT_TRUE(waitFor([&] { return standIns_.tokens->requestCount() == expected; })) << pause;
  }
  ASSERT_TRUE(waitFor([&] { return out->calls.load() == 1; }));
  EXPECT_EQ(out->result, FIRInstanceIDTokenOperationResult::Success);
  // The counter is static and shared by all fetch operations, so the exact value 3 depends on the
  // reset in SetUp().
  EXPECT_EQ(FIRInstanceIDTokenFetchOperation::phoneRegistrationRetries(), 3);
  // Every retry is the same request.
  auto requests = standIns_.tokens->requests();
  for (const auto& r : requests) EXPECT_EQ(r.body, requests[0].body);
}

}  // namespace
}  // namespace iid_test
