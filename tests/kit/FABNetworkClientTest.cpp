// The pinned network client over real HTTPS against the loopback kit
// service: retries on the virtual clock, pinning, the debug switch, host
// names, and the end of a client.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kit/FABCertificatePinner.h"
#include "kit/FABNetworkClient.h"
#include "kit/FABNetworkResponseHandler.h"
#include "services/http/HttpStandIn.h"
#include "tests/kit/KitTestSupport.h"

namespace {

using namespace kit_test;
using services::KitSettingsService;

// Collects the outcome of one request. The completion may run on another thread, so the fields sit
// behind the mutex and the atomic count tells the test when they are filled.
struct Result {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string data;
  os::net::HTTPURLResponsePtr response;
  os::ErrorPtr error;
  FABNetworkClient::DataCompletion handler() {
    return [this](std::string d, os::net::HTTPURLResponsePtr r, os::ErrorPtr e) {
      std::lock_guard<std::mutex> lock(mu);
      data = std::move(d);
      response = std::move(r);
      error = std::move(e);
      // Raised last: a test that sees 1 can read the other fields, which are already written.
      ++calls;
    };
  }
  // 0 stands for no error, and also for a completion that has not run, so callers check calls
  // first.
  int64_t code() {
    std::lock_guard<std::mutex> lock(mu);
    return error ? error->code : 0;
  }
};

class FABNetworkClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kit.ok());
    kit.service->setApp(kBundleIdentifier, "activated", false, R"({"features":{"x":1}})");
  }

  os::net::URLRequest settingsRequest(const std::string& host = kSettingsHost) {
    os::net::URLRequest request;
    request.url = "https://" + host + ":" + std::to_string(kit.service->port()) +
                  KitSettingsService::settingsPath(kBundleIdentifier);
    request.setValue("application/json", "Accept");
    request.setValue("utf-8", "Accept-Charset");
    return request;
  }

  // The only pin is the test authority's certificate, in DER form; a server chain has to lead to
  // it.
  std::shared_ptr<FABNetworkClient> pinnedToTestAuthority() {
    return FABNetworkClient::makeWithQueue(nullptr, std::vector<os::Data>{kit.authority->der()});
  }

  // Members are built in this order and destroyed in reverse: the virtual clock is in place before
  // the service is built and until after it is gone, and kit needs env's root folder for its path.
  os::dispatch::VirtualTime time;
  KitEnvironment env;
  KitService kit{env.root() + "/service"};
};

TEST_F(FABNetworkClientTest, APinnedServerAnswersThroughTheClient) {
  auto client = pinnedToTestAuthority();
  ASSERT_NE(nullptr, client);
  Result result;
  client->startDataTaskWithRequest(settingsRequest(), 0, result.handler());
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return result.calls.load() == 1; }, 120));
  EXPECT_EQ(0, result.code());
  ASSERT_NE(nullptr, result.response);
  EXPECT_EQ(200, result.response->statusCode);
  EXPECT_NE(std::string::npos, result.data.find("\"features\""));
}

TEST_F(FABNetworkClientTest, ServerBusyTwiceWithLimitOneEndsInRetryLimitAfterTwoAttempts) {
  // One fault is used up by each try. Limit 1 allows one retry, so two faults cover both tries and
  // no good answer is reached.
  for (int i = 0; i < 2; ++i) {
    kit.service->injectFault(KitSettingsService::Endpoint::Settings, kBundleIdentifier,
                             {.status = 503});
  }
  auto client = pinnedToTestAuthority();
  ASSERT_NE(nullptr, client);
  Result result;
  time.scriptRandom({0});  // jitter 0.9
  client->startDataTaskWithRequest(settingsRequest(), 1, result.handler());
  // The retry waits on the clock: nothing more happens until it moves.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, 120));
  // A base of 2 times jitter 0.9 gives 1.8. nextDeadline() is negative while nothing is scheduled,
  // which is what the wait above relies on.
  EXPECT_NEAR(0.9 * 2, time.nextDeadline(), 1e-6);
  EXPECT_EQ(1u, kit.service->requests().size());
  EXPECT_EQ(0, result.calls.load());
  time.advance(1.8);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return result.calls.load() == 1; }, 120));
  // The client reports its own retry limit error in place of the 503, with the limit and URL in
  // userInfo and no response handed over.
  EXPECT_EQ(FABNetworkErrorRetryLimit, result.code());
  ASSERT_NE(nullptr, result.error);
  EXPECT_EQ(kFABNetworkErrorDomain, result.error->domain);
  EXPECT_EQ(os::Value(uint64_t{1}), result.error->userInfo.at("retryLimit"));
  EXPECT_EQ(os::Value(settingsRequest().url),
            result.error->userInfo.at(os::net::kURLErrorFailingURLStringErrorKey));
  EXPECT_EQ(2u, kit.service->requests().size());
  EXPECT_EQ(nullptr, result.response);
}

TEST_F(FABNetworkClientTest, RetryAfterSetsTheBaseOfTheWait) {
  // A single fault: the second try gets the normal settings answer, hence code 0 at the end.
  kit.service->injectFault(KitSettingsService::Endpoint::Settings, kBundleIdentifier,
                           {.status = 429, .retryAfter = "30"});
  auto client = pinnedToTestAuthority();
  ASSERT_NE(nullptr, client);
  Result result;
  time.scriptRandom({0});
  client->startDataTaskWithRequest(settingsRequest(), 3, result.handler());
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, 120));
  // The server's 30 replaces the usual base of 2, and jitter still applies: 0.9 * 30 = 27, earlier
  // than the server asked.
  EXPECT_NEAR(0.9 * 30, time.nextDeadline(), 1e-6);
  time.advance(27);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return result.calls.load() == 1; }, 120));
  EXPECT_EQ(0, result.code());
  EXPECT_EQ(2u, kit.service->requests().size());
}

TEST_F(FABNetworkClientTest, AClientThatWaitsAtLeastRetryAfterNeverWaitsLess) {
  kit.service->injectFault(KitSettingsService::Endpoint::Settings, kBundleIdentifier,
                           {.status = 429, .retryAfter = "30"});
  auto client = pinnedToTestAuthority();
  ASSERT_NE(nullptr, client);
  client->setWaitsAtLeastRetryAfter(true);
  Result result;
  time.scriptRandom({0});  // the shortest jitter, 0.9
  client->startDataTaskWithRequest(settingsRequest(), 3, result.handler());
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, 120));
  EXPECT_NEAR(30, time.nextDeadline(), 1e-6);
  // 29 is past 27, where the jittered retry would have gone out, and 1 short of the 30 asked for;
  // the second request may come only with the last step.
  time.advance(29);
  EXPECT_EQ(1u, kit.service->requests().size());
  time.advance(1);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return result.calls.load() == 1; }, 120));
  EXPECT_EQ(0, result.code());
  EXPECT_EQ(2u, kit.service->requests().size());
}

TEST_F(FABNetworkClientTest, TrustIsRefusedOutsideThePinsAndWithoutTheRightHost) {
  struct Case {
    const char* what;
    // An absent set and an empty one differ: std::nullopt leaves the decision to the system's
    // checks, while an empty set matches no chain and refuses them all.
    std::optional<std::vector<os::Data>> pins;
    bool debug;
    bool systemTrusts;
    std::string host;
    int64_t expected;  // with retry limit 0: -6 for a refused (cancelled) challenge
    bool reachesServer;
  };
  const std::vector<os::Data> testRoot{kit.authority->der()};
  // The expected codes tell the two refusals apart. A refusal by the pins counts as a failed try
  // and, with limit 0, ends as a retry limit error; a refusal by the system's checks comes through
  // as an untrusted certificate. The first three rows have the system trusting the authority, so
  // only the pins or the host name can refuse.
  const std::vector<Case> cases = {
      {"chain outside the pinned set", FABBuiltInPinnedCertificates(), false, true, kSettingsHost,
       FABNetworkErrorRetryLimit, false},
      {"empty pinned set", std::vector<os::Data>{}, false, true, kSettingsHost,
       FABNetworkErrorRetryLimit, false},
      {"pinned chain but the wrong host name", testRoot, false, true, "wrong.kit.example",
       FABNetworkErrorRetryLimit, false},
      {"debug: pinning off, the system's checks refuse an untrusted chain",
       FABBuiltInPinnedCertificates(), true, false, kSettingsHost,
       os::net::kURLErrorServerCertificateUntrusted, false},
      {"debug: pinning off, the system's checks refuse the wrong host", testRoot, true, true,
       "wrong.kit.example", os::net::kURLErrorServerCertificateUntrusted, false},
      {"debug: a chain the system trusts", FABBuiltInPinnedCertificates(), true, true,
       kSettingsHost, 0, true},
      {"no pins: the system's checks", std::nullopt, false, false, kSettingsHost,
       os::net::kURLErrorServerCertificateUntrusted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kit.service->clearRequests();
    // The switch and the variable below hold for the whole process, so each case sets both and
    // inherits nothing from the one before.
    kit::setDebugEnabled(c.debug);
    if (c.systemTrusts) {
      setenv("MORVI_EXTRA_CA_FILE", kit.authority->certificateFile().c_str(), 1);
    } else {
      unsetenv("MORVI_EXTRA_CA_FILE");
    }
    auto client = FABNetworkClient::makeWithQueue(nullptr, c.pins);
    ASSERT_NE(nullptr, client);
    Result result;
    client->startDataTaskWithRequest(settingsRequest(c.host), 0, result.handler());
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return result.calls.load() == 1; }, 120));
    EXPECT_EQ(c.expected, result.code());
    EXPECT_EQ(c.reachesServer ? 1u : 0u, kit.service->requests().size());
  }
  kit::setDebugEnabled(false);
}

TEST_F(FABNetworkClientTest, AfterInvalidateAndCancelNothingIsRetried) {
  kit.service->injectFault(KitSettingsService::Endpoint::Settings, kBundleIdentifier,
                           {.delaySeconds = 30});
  auto client = pinnedToTestAuthority();
  ASSERT_NE(nullptr, client);
  Result result;
  client->startDataTaskWithRequest(settingsRequest(), 10, result.handler());
  // Cancelling only after the server has the request, and while its 30-second delay holds the
  // answer back, makes sure a running task is cancelled.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return kit.service->requests().size() == 1; }, 120));
  client->invalidateAndCancel();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return result.calls.load() == 1; }, 120));
  EXPECT_EQ(os::net::kURLErrorCancelled, result.code());
  EXPECT_LT(time.nextDeadline(), 0) << "no retry was scheduled";

  Result later;
  client->startDataTaskWithRequest(settingsRequest(), 10, later.handler());
  // No wait here: on an invalidated client the completion runs before the start call returns, and
  // no request is sent.
  ASSERT_EQ(1, later.calls.load());
  EXPECT_EQ(FABNetworkErrorTaskCreation, later.code());
  EXPECT_EQ(1u, kit.service->requests().size());
}

TEST_F(FABNetworkClientTest, ARetryWaitingOnTheClockEndsWithTheCancelOnInvalidation) {
  kit.service->injectFault(KitSettingsService::Endpoint::Settings, kBundleIdentifier,
                           {.status = 500});
  auto client = pinnedToTestAuthority();
  ASSERT_NE(nullptr, client);
  Result result;
  client->startDataTaskWithRequest(settingsRequest(), 10, result.handler());
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, 120));
  // At this point no task is running, just a retry waiting on the clock, so the completion still
  // has to come although there is no request under way to cancel.
  client->invalidateAndCancel();
  time.advance(3);
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return result.calls.load() == 1; }, 120));
  // The cancel code, with one request at the server, shows that moving the clock did not send the
  // second try.
  EXPECT_EQ(os::net::kURLErrorCancelled, result.code());
  EXPECT_EQ(1u, kit.service->requests().size());
}

// A package is offered by path (as the crash reporter's "prepared" folder
// offers it); the service answers the first try 503; before the retry the
// path is made a link to a file outside. The retry sends the package's own
// bytes, never a byte of the outside file.
TEST_F(FABNetworkClientTest, ARetrySendsTheFileCheckedAtTheStartNotWhatThePathNamesLater) {
  services::HttpStandIn reports;
  ASSERT_TRUE(reports.start());
  const std::string prepared = env.root() + "/prepared";
  ASSERT_TRUE(os::FileManager::createDirectories(prepared));
  const std::string outside = env.root() + "/outside secret";
  std::ofstream(outside) << "OUTSIDE-SECRET-BYTES";
  // The hard link matters as its own case: it looks like an ordinary file, so a check for symbolic
  // links alone would let it through.
  for (const std::string swap : {"symbolic link", "hard link"}) {
    SCOPED_TRACE(swap);
    reports.clearRequests();
    reports.enqueueReply("/reports", services::ScriptedReply::withStatus(503));
    const std::string package = prepared + "/" + (swap == "hard link" ? "b" : "a") + ".multipart";
    std::string bytes = "the package of the " + swap + "\n";
    // The numbers 0 to 1999 add 10 + 180 + 2700 + 4000 = 6890 bytes, so a cut or mixed body would
    // show in the comparison.
    for (int i = 0; i < 2000; ++i) bytes += std::to_string(i);
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the request starts.
    std::ofstream(package, std::ios::binary) << bytes;
    os::net::URLRequest request;
    request.url = reports.baseURL() + "/reports";
    request.httpMethod = "POST";
    request.httpBodyStreamFile = package;
    auto client = FABNetworkClient::makeWithQueue(nullptr);
    ASSERT_NE(nullptr, client);
    Result result;
    time.scriptRandom({0});
    client->startDataTaskWithRequest(request, 3, result.handler());
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return time.nextDeadline() >= 0; }, 120));
    ASSERT_EQ(1u, reports.requestCount());

    // The first try is over and the retry is waiting, so the swap falls exactly between the two.
    // The old name has to go first, since symlink and link fail on an existing path.
    ASSERT_EQ(0, ::unlink(package.c_str()));
    if (swap == "symbolic link") {
      ASSERT_EQ(0, ::symlink(outside.c_str(), package.c_str()));
    } else {
      ASSERT_EQ(0, ::link(outside.c_str(), package.c_str()));
    }
    time.advance(time.nextDeadline());
    ASSERT_TRUE(os::dispatch::waitUntil([&] { return result.calls.load() == 1; }, 120));
    EXPECT_EQ(0, result.code());
    auto requests = reports.requests();
    ASSERT_EQ(2u, requests.size());
    for (const auto& r : requests) {
      EXPECT_EQ(bytes, r.body);
      EXPECT_EQ(std::string::npos, r.body.find("OUTSIDE"));
    }
    // The outside file must also be left unchanged, so nothing may be written through the link.
    EXPECT_EQ("OUTSIDE-SECRET-BYTES", slurp(outside));
    ::unlink(package.c_str());
  }
}

// A body file that is not one of the app's own at the first try ends the
// request at once with an error naming it: nothing sent, nothing retried.
TEST_F(FABNetworkClientTest, ABodyFileNotOursAtTheFirstTryFailsUnsentAndUntried) {
  services::HttpStandIn reports;
  ASSERT_TRUE(reports.start());
  const std::string outside = env.root() + "/outside secret";
  std::ofstream(outside) << "OUTSIDE-SECRET-BYTES";
  const std::string link = env.root() + "/linked.multipart";
  ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));
  os::net::URLRequest request;
  request.url = reports.baseURL() + "/reports";
  request.httpMethod = "POST";
  request.httpBodyStreamFile = link;
  auto client = FABNetworkClient::makeWithQueue(nullptr);
  ASSERT_NE(nullptr, client);
  Result result;
  // The limit of 3 would allow retries, so the single completion and the unset deadline show that
  // this failure is not one the client retries.
  client->startDataTaskWithRequest(request, 3, result.handler());
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return result.calls.load() == 1; }, 120));
  EXPECT_EQ(os::net::kURLErrorFileDoesNotExist, result.code());
  ASSERT_NE(nullptr, result.error);
  // The error names the path the caller gave, the link, not the file it points to.
  EXPECT_EQ(os::Value(link), result.error->userInfo.at(os::kFilePathErrorKey));
  EXPECT_EQ(os::Value("a symbolic link"), result.error->userInfo.at(os::kFileKindErrorKey));
  EXPECT_LT(time.nextDeadline(), 0) << "no retry was scheduled";
  EXPECT_EQ(0u, reports.requestCount());
}

TEST(FABPinnedCertificatesTest, BuiltInRootsAreThePublishedOnesThisSystemHolds) {
  // The published set names eight roots; the two that Debian's certificate
  // store still holds are built in, checked by subject and length.
  auto roots = FABBuiltInPinnedCertificates();
  // The count is asserted before the indexing below, and the order is fixed too: index 0 has to be
  // the 969-byte root and index 1 the 1173-byte one.
  ASSERT_EQ(2u, roots.size());
  auto first = os::security::Certificate::createWithData(roots[0]);
  auto second = os::security::Certificate::createWithData(roots[1]);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(969u, roots[0].size());
  EXPECT_NE(std::string::npos, first->subjectSummary().find("DigiCert High Assurance EV Root CA"));
  EXPECT_EQ(1173u, roots[1].size());
  EXPECT_NE(std::string::npos,
            second->subjectSummary().find("Entrust Root Certification Authority"));
}

}  // namespace
