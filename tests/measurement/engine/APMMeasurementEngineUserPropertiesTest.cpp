// User properties through the facade and on the worker queue (limits per
// origin, removal, the query), and the facade's listeners and interceptor.
#include <gtest/gtest.h>

#include <mutex>

#include "tests/measurement/engine/EngineHarness.h"

namespace {

using engine_test::EngineHarness;

// Each row comes back as one string with its columns joined by "|", such as "color|app". Sorting
// by name makes the expected lists independent of insertion order; "_id" comes first because "_"
// sorts before lower-case letters.
std::vector<std::string> storedProperties() {
  return EngineHarness::query("SELECT name, origin FROM user_attributes ORDER BY name");
}

// Fills three separate allowances to the brim, then tries one more name in each and one new value
// for a stored name. The numbers work only if public names, internal names and names of the origin
// "other" are counted apart: 3 x 25 = 75 rows.
TEST(APMMeasurementEngineUserPropertiesTest, PublicAndPerOriginLimitsOfTwentyFive) {
  EngineHarness harness;
  harness.start();
  // The counts below are exact, so whatever starting the harness stored has to go before the first
  // property is set.
  EngineHarness::forgetAppLifeEvents();
  EngineHarness::forgetAppLifeProperties();
  for (int i = 0; i < 25; ++i) {
    APMAnalytics::setUserPropertyString(APMObject(os::Value("v")), "p" + std::to_string(i));
    APMAnalytics::setInternalUserProperty(APMObject(os::Value(int64_t{i})),
                                          "_a" + std::to_string(i));
    APMAnalytics::sharedInstance()->setInternalUserProperty(APMObject(os::Value(int64_t{i})),
                                                            "_o" + std::to_string(i), "other");
  }
  // The setters hand their work to a queue, so the table is complete only after the harness has
  // run it dry. Each later query depends on the same step.
  harness.time().runUntilIdle();
  ASSERT_EQ("75", EngineHarness::query("SELECT count(*) FROM user_attributes").at(0));
  // A 26th of each kind is refused (error event 9); a new value for a stored
  // one is not.
  APMAnalytics::setUserPropertyString(APMObject(os::Value("v")), "p25");
  APMAnalytics::setInternalUserProperty(APMObject(os::Value(int64_t{1})), "_a25");
  APMAnalytics::sharedInstance()->setInternalUserProperty(APMObject(os::Value(int64_t{1})), "_o25",
                                                          "other");
  // "p3" already has a row, so its value is replaced although the public allowance is full; the
  // count stays at 75.
  APMAnalytics::setUserPropertyString(APMObject(os::Value("changed")), "p3");
  harness.time().runUntilIdle();
  EXPECT_EQ("75", EngineHarness::query("SELECT count(*) FROM user_attributes").at(0));
  EXPECT_EQ(std::vector<std::string>{"changed"},
            EngineHarness::query("SELECT value FROM user_attributes WHERE name = 'p3'"));
  // One error for each of the three refused names. A fourth would mean that the update of "p3" had
  // been refused as well.
  EXPECT_EQ("3", EngineHarness::query("SELECT count(*) FROM raw_events WHERE name = '_err'").at(0));
}

TEST(APMMeasurementEngineUserPropertiesTest, SettingRemovingAndRefusing) {
  EngineHarness harness;
  harness.start();
  EngineHarness::forgetAppLifeEvents();
  EngineHarness::forgetAppLifeProperties();
  APMAnalytics::setUserPropertyString(APMObject(os::Value("red")), "color");
  APMAnalytics::setUserID(APMObject(os::Value("user-7")));
  APMAnalytics::setUserAttributeNumber(APMObject(os::Value(2.5)), "ratio");
  harness.time().runUntilIdle();
  // The origin depends on the setter: the string setter and the user ID store "app", the number
  // setter stores "auto".
  EXPECT_EQ((std::vector<std::string>{"_id|app", "color|app", "ratio|auto"}), storedProperties());

  // One call with the complete property list that must remain after it and the error it may leave
  // behind.
  struct Case {
    const char* label;
    std::function<void()> call;
    std::vector<std::string> properties;
    // The check below looks at whether this is empty: "" expects no "_err" row, any other text
    // expects exactly one.
    std::string errorCode;  // of the error event it causes, "" for none
  };
  // The order matters, because each case starts from the properties the one before it left. The
  // first three change nothing, the fourth takes "color" away, and the last one takes "_id",
  // leaving just "ratio".
  const std::vector<Case> cases = {
      {"a number where a string is due",
       [] { APMAnalytics::setUserPropertyString(APMObject(os::Value(int64_t{5})), "color"); },
       {"_id|app", "color|app", "ratio|auto"},
       ""},
      {"a value over 36 characters",
       [] {
         // 37 characters, one more than the longest value accepted.
         APMAnalytics::setUserPropertyString(APMObject(os::Value(std::string(37, 'x'))), "color");
       },
       {"_id|app", "color|app", "ratio|auto"},
       "7"},
      {"a reserved name",
       [] { APMAnalytics::setUserPropertyString(APMObject(os::Value("x")), "rudivoze_last"); },
       {"_id|app", "color|app", "ratio|auto"},
       "15"},
      {"nil removes",
       [] { APMAnalytics::setUserPropertyString(APMObject(), "color"); },
       {"_id|app", "ratio|auto"},
       ""},
      {"no user ID removes it", [] { APMAnalytics::setUserID(APMObject()); }, {"ratio|auto"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing the events lets the error count cover this case alone. The properties are left in
    // place on purpose, since the cases build on each other.
    EngineHarness::query("DELETE FROM raw_events");
    c.call();
    harness.time().runUntilIdle();
    EXPECT_EQ(c.properties, storedProperties());
    auto errors = EngineHarness::query("SELECT count(*) FROM raw_events WHERE name = '_err'");
    EXPECT_EQ(c.errorCode.empty() ? "0" : "1", errors.at(0));
  }
}

// Asks twice for the same two stored properties, with and without internal ones, and checks both
// the content of the answer and the queue it arrives on.
TEST(APMMeasurementEngineUserPropertiesTest, QueryAnswersPlainValuesOnTheGivenQueue) {
  EngineHarness harness;
  harness.start();
  EngineHarness::forgetAppLifeEvents();
  EngineHarness::forgetAppLifeProperties();
  APMAnalytics::setUserPropertyString(APMObject(os::Value("red")), "color");
  APMAnalytics::setInternalUserProperty(APMObject(os::Value(int64_t{4})), "_level");
  harness.time().runUntilIdle();
  for (bool internal : {false, true}) {
    SCOPED_TRACE(internal);
    std::mutex mu;
    std::optional<os::Dictionary> answer;
    auto queue = os::dispatch::Queue::serial("answers");
    // The callback captures locals of this loop round by reference, so it must have run before the
    // round ends; draining the harness right after the call sees to that.
    APMAnalytics::userPropertiesIncludingInternal(internal, queue, [&](os::Dictionary properties) {
      EXPECT_TRUE(queue->isCurrent());
      std::lock_guard lock(mu);
      answer = std::move(properties);
    });
    harness.time().runUntilIdle();
    std::lock_guard lock(mu);
    // Stops the test when no answer came, because the comparison below dereferences it.
    ASSERT_TRUE(answer);
    os::Dictionary expected{{"color", os::Value("red")}};
    if (internal) expected["_level"] = os::Value(int64_t{4});
    // Whole dictionaries are compared, so an internal property that slipped into the public answer
    // would fail the first round.
    EXPECT_EQ(os::Value(expected), os::Value(*answer));
  }
}

// Sends five events through changing set-ups: listener alone, listener with interceptor, neither,
// and a new listener with collection off. The three lists at the end show who got which event.
TEST(APMMeasurementEngineUserPropertiesTest, ListenersAndTheInterceptor) {
  EngineHarness harness;
  harness.start();
  EngineHarness::forgetAppLifeEvents();
  EngineHarness::forgetAppLifeProperties();
  std::mutex mu;
  std::vector<std::string> heard, intercepted;
  auto token = APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& event) {
    std::lock_guard lock(mu);
    heard.push_back(event->name());
  });
  APMAnalytics::logEventWithName("one", {});
  // Lets "one" finish before the interceptor goes in; the later drains separate the other phases
  // in the same way.
  harness.time().runUntilIdle();
  APMAnalytics::setLogEventInterceptor(
      [&](const std::string&, const std::string& name, const APMObjectMap&) {
        std::lock_guard lock(mu);
        intercepted.push_back(name);
      });
  APMAnalytics::logEventWithName("two", {});
  APMAnalytics::logInternalEventWithOrigin("auto", "_internal", {});
  harness.time().runUntilIdle();
  APMAnalytics::setLogEventInterceptor(nullptr);
  APMAnalytics::removeLogEventListener(token);
  APMAnalytics::logEventWithName("three", {});
  harness.time().runUntilIdle();
  // With collection off nobody is told, and the event still reaches the
  // engine (which drops it).
  auto again = APMAnalytics::addLogEventListener([&](const std::shared_ptr<APMEvent>& event) {
    std::lock_guard lock(mu);
    heard.push_back("off:" + event->name());
  });
  APMAnalytics::setAnalyticsEnabled(false);
  APMAnalytics::logEventWithName("four", {});
  harness.time().runUntilIdle();

  // Taken only after the last drain, because the callbacks lock the same mutex and would block if
  // the test held it while they ran.
  std::lock_guard lock(mu);
  // "two" is missing because the interceptor took it, "three" because the listener was gone by
  // then, and "off:four" because collection was off.
  EXPECT_EQ((std::vector<std::string>{"one", "_internal"}), heard);
  EXPECT_EQ(std::vector<std::string>{"two"}, intercepted);
  // Row order is the order of insertion. An intercepted event is not stored, while the internal
  // one bypasses the interceptor and is.
  EXPECT_EQ((std::vector<std::string>{"one", "_internal", "three"}),
            EngineHarness::query("SELECT name FROM raw_events ORDER BY rowid"));
  (void)again;
}

TEST(APMMeasurementEngineUserPropertiesTest, ArrayParametersBecomeAMainEventAndItsChildren) {
  EngineHarness harness;
  harness.start();
  EngineHarness::forgetAppLifeEvents();
  EngineHarness::forgetAppLifeProperties();
  os::Array items{os::Value(os::Dictionary{{"sku", os::Value("a")}}),
                  os::Value(os::Dictionary{{"sku", os::Value("b")}})};
  APMAnalytics::logEventWithName("checkout", {{"items", os::Value(items)}});
  harness.time().runUntilIdle();
  // Two array elements give two "_ep" rows, stored after the main event: one row for "checkout"
  // plus one for each item.
  EXPECT_EQ((std::vector<std::string>{"checkout", "_ep", "_ep"}),
            EngineHarness::query("SELECT name FROM raw_events ORDER BY rowid"));
}

}  // namespace
