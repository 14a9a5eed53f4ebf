#include <gtest/gtest.h>

#include "measurement/engine/APMSearchAdReporter.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "os/runtime/Runtime.h"
#include "tests/measurement/engine/EngineLinkRecorder.h"
#include "tests/measurement/store/MonitorLines.h"

namespace {

using engine_test::EngineLinkRecorder;

// The platform's ad client as a test plays it: answers through
// requestAttributionDetailsWithBlock: with what `answer` says.
struct TestAdClient : APMSearchAdClient {
  // Has to be set before a reporter starts, because calling an empty std::function throws.
  std::function<void(
      std::function<void(const std::optional<os::Dictionary>&, const os::ErrorPtr&)>)>
      answer;
  int asked = 0;
  void requestAttributionDetailsWithBlock(
      std::function<void(const std::optional<os::Dictionary>&, const os::ErrorPtr&)> completion)
      override {
    ++asked;
    answer(std::move(completion));
  }
};

// Registers a new client as the shared instance of "ADClient". The closure owns a reference to it,
// so the client lives at least as long as the registration.
std::shared_ptr<TestAdClient> registerAdClient() {
  auto client = std::make_shared<TestAdClient>();
  os::runtime::registerClass(
      os::runtime::ClassInfo("ADClient", "NSObject")
          .classMethod<APMSearchAdClientSharedClient>(
              "sharedClient", std::function<APMSearchAdClientSharedClient>([client] {
                return std::static_pointer_cast<APMSearchAdClient>(client);
              }))
          .instanceMethod("requestAttributionDetailsWithBlock:"));
  return client;
}

// Builds an answer in the nested form the client delivers. The campaign ID defaults to an ordinary
// value; the placeholder test passes its own.
os::Dictionary details(const char* attributed, const char* campaign, const char* keyword,
                       const char* campaignID = "42") {
  return {{"Version3.1", os::Dictionary{{"iad-attribution", attributed},
                                        {"iad-campaign-name", campaign},
                                        {"iad-keyword", keyword},
                                        {"iad-campaign-id", campaignID}}}};
}

class APMSearchAdReporterTest : public ::testing::Test {
 protected:
  // Creates, enables and starts a reporter, then drains the queues, so the first attempt is over
  // on return. The result is null when the config already rules out another lookup.
  std::shared_ptr<APMSearchAdReporter> make() {
    auto reporter = APMSearchAdReporter::initWithWorkerQueue(worker_, config_);
    if (reporter) {
      reporter->setSearchAdReporterEnabled(true);
      // Started on the worker queue itself, and finished before the clock is run.
      worker_->sync([&] { reporter->start(); });
      clock_.runUntilIdle();
    }
    return reporter;
  }

  // Declared first, so it exists before the queue is created and is destroyed after the members
  // below.
  os::dispatch::VirtualTime clock_{1700000000.0};
  os::dispatch::QueuePtr worker_ = os::dispatch::Queue::serial("com.example.searchad.worker");
  std::shared_ptr<APMPersistedConfig> config_ = APMPersistedConfig::make("com.example.searchad");
  EngineLinkRecorder recorder_;
  std::shared_ptr<TestAdClient> client_ = registerAdClient();
};

TEST_F(APMSearchAdReporterTest, FailuresRetryDailyUpToTenAttempts) {
  int failures = 0;
  client_->answer = [&](auto done) {
    ++failures;
    done(std::nullopt, os::makeError("ADClientErrorDomain", 0));
  };
  auto reporter = make();
  ASSERT_TRUE(reporter);
  EXPECT_EQ(failures, 1);  // the first attempt runs at once
  EXPECT_EQ(config_->searchAdRetryCount(), 1);
  EXPECT_EQ(config_->lastSearchAdLookUpTimestamp(), 1700000000.0);
  // One second short of a day brings no attempt; the next second completes 86400 and does.
  clock_.advance(86399);
  EXPECT_EQ(failures, 1);
  clock_.advance(1);
  EXPECT_EQ(failures, 2);
  // Two attempts are done, so eight of these twelve days bring one each and the last four none: 2
  // + 8 = 10.
  for (int day = 0; day < 12; ++day) clock_.advance(86400);
  EXPECT_EQ(failures, 10);
  EXPECT_EQ(config_->searchAdRetryCount(), 10);
  EXPECT_FALSE(reporter->isScheduled());
  EXPECT_TRUE(recorder_.events().empty());
  // A later run makes no reporter at all.
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(worker_, config_));
}

TEST_F(APMSearchAdReporterTest, AnAttributedInstallReportsTheCampaignOnce) {
  config_->setFirstOpenTimestampMilliseconds(1700000000000);
  config_->setSearchAdRetryCount(9);  // one attempt left
  client_->answer = [](auto done) { done(details("true", "Spring", ""), nullptr); };
  auto reporter = make();
  ASSERT_TRUE(reporter);
  auto events = recorder_.eventsNamed("_cmp");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_EQ(events[0].stringParam("source"), "Apple");
  EXPECT_EQ(events[0].stringParam("medium"), "search");
  EXPECT_EQ(events[0].stringParam("campaign"), "Spring");
  // The keyword in the answer is empty, so the parameter is left out.
  EXPECT_FALSE(events[0].has("term"));
  // One millisecond before the first open: 1700000000000 - 1.
  EXPECT_EQ(events[0].intParam("click_timestamp"), 1699999999999);
  EXPECT_EQ(config_->searchAdCampaignValue(), os::Value(true));
  // A second answer cannot log it again; no reporter is made later.
  reporter->logCampaignEventWithSearchAdCampaign(true, "Again", std::nullopt);
  EXPECT_EQ(recorder_.eventsNamed("_cmp").size(), 1u);
  EXPECT_FALSE(APMSearchAdReporter::initWithWorkerQueue(worker_, config_));
}

TEST_F(APMSearchAdReporterTest, PlaceholderAndUnattributedAnswers) {
  client_->answer = [](auto done) {
    // An attributed answer made of placeholder values counts as an attempt, but settles nothing:
    // no result is stored and the lookup is repeated.
    done(details("true", "CampaignName", "k", "1234567890"), nullptr);
  };
  auto reporter = make();
  EXPECT_EQ(config_->searchAdRetryCount(), 1);
  EXPECT_TRUE(reporter->isScheduled());  // again in a day
  EXPECT_TRUE(config_->searchAdCampaignValue().isNull());
  // The client reads this at each request, so the attempt a day later gets the new answer.
  client_->answer = [](auto done) { done(details("false", "Spring", "alarm"), nullptr); };
  clock_.advance(86400);
  // A stored false differs from null: the question is settled, so no event is logged and no
  // further attempt is planned.
  EXPECT_EQ(config_->searchAdCampaignValue(), os::Value(false));
  EXPECT_TRUE(recorder_.events().empty());
  EXPECT_FALSE(reporter->isScheduled());
}

TEST(APMSearchAdReporterAbsentTest, WithoutTheAdClientNoLookupIsMade) {
  os::dispatch::VirtualTime clock;
  // The registry is shared by the process, so a client registered by an earlier test has to be
  // removed first.
  os::runtime::unregisterClass("ADClient");
  auto config = APMPersistedConfig::make("com.example.searchad.absent");
  measurement_test::MonitorLines lines;
  auto reporter = APMSearchAdReporter::initWithWorkerQueue(
      os::dispatch::Queue::serial("com.example.searchad.absent"), config);
  ASSERT_TRUE(reporter);
  reporter->setSearchAdReporterEnabled(true);
  reporter->start();
  clock.advance(86400 * 3);
  // Even after three days no attempt is counted, so a missing client does not use up the ten
  // tries.
  EXPECT_EQ(config->searchAdRetryCount(), 0);
  auto codes = lines.codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 32003), codes.end());
}

}  // namespace
