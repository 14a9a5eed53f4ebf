/*
 * Drives session counting, engagement reporting and ad exposure through app activation, screen
 * changes and resignation, and checks what gets logged. The clock is virtual, so a test moves it
 * with clock_.advance() and the timers that fall due fire inside that call. Events and user
 * properties end up in recorder_, while session numbers are read back from the persisted
 * configuration. The session tests need makeReporter() before activate(), because screen tracking
 * finds the session reporter through the link when it asks for it. The ad tests call their
 * reporter's handlers directly.
 */
#include <gtest/gtest.h>

#include "measurement/engine/APMAdExposureReporter.h"
#include "measurement/engine/APMSessionReporter.h"
#include "measurement/runtime/APMPersistedConfig.h"
#include "os/ui/UINavigationController.h"
#include "tests/measurement/engine/ScreenTestSupport.h"
#include "tests/measurement/store/DatabaseTestSupport.h"

namespace {

using engine_test::ScreenTest;

class First : public os::ui::UIViewController {};
class Second : public os::ui::UIViewController {};

// A session reporter over its own persisted configuration, reached by screen
// tracking as the engine's.
struct SessionLink {
  std::shared_ptr<measurement_test::SettingsEngine> engine =
      measurement_test::SettingsEngine::install();
  std::shared_ptr<APMPersistedConfig> config = APMPersistedConfig::make("com.example.sessions");
  std::shared_ptr<APMSessionReporter> reporter;
  APMEngineLink link() {
    APMEngineLink l;
    // Looks the reporter up at each call instead of copying it, so one created after the link was
    // handed out is still found. The captured `this` ties the link to this object's address and
    // lifetime.
    l.sessionReporter = [this] { return reporter; };
    return l;
  }
};

class APMSessionReporterTest : public ScreenTest {
 protected:
  APMSessionReporterTest() : ScreenTest({}, sessions_.link()) {}
  // Runs before sessions_ is destroyed, so the settings are uninstalled while their engine object
  // is still held.
  ~APMSessionReporterTest() override { measurement_test::SettingsEngine::uninstall(); }
  // Call this before activate(): until then the link hands out a null reporter. With `reporting`
  // false the reporter still counts sessions but logs none of them.
  void makeReporter(bool reporting = true) {
    sessions_.reporter = std::make_shared<APMSessionReporter>(sessions_.config, reporter_);
    sessions_.reporter->setReportingEnabled(reporting);
  }
  APMPersistedConfig& config() { return *sessions_.config; }

  SessionLink sessions_;
};

TEST_F(APMSessionReporterTest, ASessionStartsAfterMoreThanTheTimeout) {
  makeReporter();
  struct Case {
    double sinceLastActivity;
    bool newSession;
  };
  // The timeout is 1800 seconds and must be exceeded: 1801 opens a session, exactly 1800 does not.
  // A last activity 1801 seconds in the future, as after the clock was set back, opens one too.
  // The session number therefore runs 1, 1, 2, 2 over the four cases.
  const Case cases[] = {{1801, true}, {1800, false}, {-1801, true}, {10, false}};
  int64_t number = 0;
  for (const auto& c : cases) {
    // Set afresh in each pass, so that the case's own distance decides and not the activity of the
    // pass before.
    config().setLastSessionActivityClockTime(os::dispatch::now() - c.sinceLastActivity);
    recorder_.clear();
    activate();
    auto starts = recorder_.eventsNamed("_s");
    ASSERT_EQ(starts.size(), c.newSession ? 1u : 0u) << c.sinceLastActivity;
    if (c.newSession) {
      ++number;
      EXPECT_EQ(starts[0].intParam("_sno"), number);
      // The session ID is the start time in whole seconds; the cast drops the fraction.
      EXPECT_EQ(starts[0].intParam("_sid"), static_cast<int64_t>(os::dispatch::now()));
      auto props = recorder_.properties();
      // Removed at activation, then set by the new session.
      ASSERT_EQ(props.size(), 4u);
      EXPECT_TRUE(props[0].value.isNil());
      EXPECT_EQ(props[2].name, "_sid");
      EXPECT_EQ(props[3].value.apmValue->int64Value(), number);
    }
    // Checked for the cases without a new session as well: there the stored number must stay where
    // it was.
    EXPECT_EQ(config().sessionNumber(), number);
    resign();
  }
}

TEST_F(APMSessionReporterTest, WithoutImmediateStartTheSessionWaitsForTheMinimumEngagement) {
  sessions_.engine->set("measurement.sessions.immediate_start_enabled", "0");
  makeReporter();
  activate();
  // Six seconds are short of the ten-second minimum, so the start is still pending.
  clock_.advance(6);
  EXPECT_TRUE(recorder_.eventsNamed("_s").empty());
  // Resigning cancels the countdown. The engagement it adds is measured after
  // the resignation's own engagement event restarted the measurement, so
  // nothing is carried over and the next activation waits the whole interval.
  resign();
  EXPECT_FALSE(sessions_.reporter->isSessionTimerScheduled());
  EXPECT_DOUBLE_EQ(config().engagementTimeBeforeSessionStart(), 0);
  clock_.advance(60);
  activate();
  // Together with the next step this brackets the ten seconds: nothing at 9.9, the start by 10.1.
  // Had the first activation's 6 seconds been carried over, the session would have started after 4
  // seconds and the check at 9.9 would fail.
  clock_.advance(9.9);
  EXPECT_TRUE(recorder_.eventsNamed("_s").empty());
  clock_.advance(0.2);
  EXPECT_EQ(recorder_.eventsNamed("_s").size(), 1u);
}

TEST_F(APMSessionReporterTest, WithReportingOffASessionCountsButLogsNothing) {
  makeReporter(false);
  activate();
  EXPECT_EQ(config().sessionNumber(), 1);
  // The activation already opened the session, so asking the configuration again opens no second
  // one.
  EXPECT_FALSE(config().startNewSession());
  EXPECT_TRUE(recorder_.eventsNamed("_s").empty());
  EXPECT_TRUE(recorder_.properties().size() == 2u);  // only the removal at activation
}

// The engine's start on its own queue and a start on the main queue never
// both count one session: the first opens it, the other finds nothing to do.
TEST_F(APMSessionReporterTest, AStartFindsTheSessionOpenedByTheOtherQueue) {
  sessions_.engine->set("measurement.sessions.immediate_start_enabled", "0");
  makeReporter();
  activate();  // the start is pending, the session timer counts down
  ASSERT_TRUE(sessions_.reporter->isSessionTimerScheduled());
  // Plays the engine's part by calling directly while the timer is pending. The result is the
  // number of the session this call opened, or nullopt when the session is still live.
  EXPECT_EQ(sessions_.reporter->startSessionIfExpired(), std::optional<int64_t>(1));
  clock_.advance(10.1);  // the timer fires after the engine opened the session
  EXPECT_TRUE(recorder_.eventsNamed("_s").empty());
  EXPECT_EQ(config().sessionNumber(), 1);
  EXPECT_EQ(sessions_.reporter->startSessionIfExpired(), std::nullopt);  // live

  // The other way round: the timer opened it, the engine finds it live.
  resign();
  // One second past the timeout, so the next activation finds session 1 expired and starts the
  // countdown again.
  config().setLastSessionActivityClockTime(os::dispatch::now() - 1801);
  activate();
  clock_.advance(10.1);
  auto starts = recorder_.eventsNamed("_s");
  // The recorder was not cleared since the test began, so this one "_s" also confirms that session
  // 1, opened by the direct call, logged none through the timer.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].intParam("_sno"), 2);
  EXPECT_EQ(sessions_.reporter->startSessionIfExpired(), std::nullopt);
  EXPECT_EQ(config().sessionNumber(), 2);
}

TEST_F(APMSessionReporterTest, EngagementAtScreenChangesAndResignation) {
  makeReporter();
  activate();
  auto nav = std::make_shared<os::ui::UINavigationController>(std::make_shared<First>());
  show(nav);
  clock_.advance(0.5);
  nav->pushViewController(std::make_shared<Second>(), false);  // under a second: no "_e"
  EXPECT_TRUE(recorder_.eventsNamed("_e").empty());
  clock_.advance(2.25);
  nav->popViewControllerAnimated(false);
  auto engagement = recorder_.eventsNamed("_e");
  ASSERT_EQ(engagement.size(), 1u);
  // The unreported half second is kept and added to the next stretch: 500 + 2250 = 2750 ms. The
  // sum goes to "Second", the screen being left, although the first part was spent on "First".
  EXPECT_EQ(engagement[0].intParam("_et"), 2750);
  EXPECT_EQ(engagement[0].stringParam("_sc"), "Second");
  clock_.advance(4);
  resign();
  engagement = recorder_.eventsNamed("_e");
  ASSERT_EQ(engagement.size(), 2u);
  // Reporting restarts the measurement, so this is the 4 seconds since the pop and not 6750 ms.
  EXPECT_EQ(engagement[1].intParam("_et"), 4000);
  EXPECT_EQ(engagement[1].stringParam("_sc"), "First");
  EXPECT_FALSE(sessions_.reporter->isEngagementTimerScheduled());
}

TEST_F(APMSessionReporterTest, AnActiveAppReportsEngagementEachIntervalAndTheExtensionRules) {
  sessions_.engine->set("measurement.session.event_user_engagement_interval", "60000");
  makeReporter();
  activate();
  // With a 60000 ms interval the timer fires at 60 and 120 seconds; the last 5 seconds are not
  // reported yet.
  clock_.advance(125);
  auto engagement = recorder_.eventsNamed("_e");
  ASSERT_EQ(engagement.size(), 2u);
  EXPECT_EQ(engagement[0].intParam("_et"), 60000);
  // No screen was shown in this test, so the event carries no screen name.
  EXPECT_FALSE(engagement[0].has("_sc"));
  EXPECT_TRUE(sessions_.reporter->extendSession());
  // Changed after the reporter was made: the setting takes effect at the next extendSession()
  // call.
  sessions_.engine->set("measurement.sessions.background_sessions_enabled", "0");
  EXPECT_FALSE(sessions_.reporter->extendSession());
  EXPECT_EQ(sessions_.reporter->cutFreerideEngagementTimeMillis(), 0);
  // A negative timeout is stored as 0. Since expiry needs more than the timeout, the single
  // millisecond below is enough to expire the session.
  sessions_.reporter->setTimeoutSessionInterval(-5);
  EXPECT_EQ(sessions_.reporter->timeoutSessionInterval(), 0.0);
  clock_.advance(0.001);
  EXPECT_TRUE(sessions_.reporter->isSessionExpired());
}

// Ad exposure, in virtual time, with the app active.
class APMAdExposureReporterTest : public ScreenTest {
 protected:
  std::shared_ptr<APMAdExposureReporter> ads = std::make_shared<APMAdExposureReporter>(*reporter_);
  // Keeps the events of origin "am", so that what activation and screen tracking log does not
  // disturb the comparisons.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& e : recorder_.events()) {
      if (e.origin == "am") out.push_back(e.name);
    }
    return out;
  }
  void begin(const std::string& id) {
    // The queue is drained before returning, so work queued by the begin runs at the current
    // virtual time and not after the test's next advance.
    ads->beginAdUnitExposure(id);
    clock_.runUntilIdle();
  }
};

TEST_F(APMAdExposureReporterTest, NestedBeginsShortExposuresAndTheUnitLimit) {
  activate();
  begin("banner");
  begin("banner");
  clock_.advance(1.5);
  // Begins of one unit nest: the first end only undoes the second begin, and the exposure is
  // reported when the outer one ends.
  ads->endAdUnitExposure("banner");
  EXPECT_TRUE(names().empty());
  ads->endAdUnitExposure("banner");
  EXPECT_EQ(names(), (std::vector<std::string>{"_xu", "_xa"}));
  auto unit = recorder_.events()[0];
  EXPECT_EQ(unit.stringParam("_ai"), "banner");
  EXPECT_EQ(unit.intParam("_xt"), 1500);

  recorder_.clear();
  begin("short");
  // Half a second is too short to be reported, yet the unit is closed all the same.
  clock_.advance(0.5);
  ads->endAdUnitExposure("short");
  ads->endAdUnitExposure("short");  // closed: unknown now
  EXPECT_TRUE(names().empty());

  for (int i = 0; i < 100; ++i) begin("unit" + std::to_string(i));
  begin("unit7");  // refused: 100 units are open, this one among them
  clock_.advance(2);
  ads->endAdUnitExposure("unit7");
  // The refused begin did not deepen the nesting of "unit7", so one end closes it. "_xa" is absent
  // because 99 units are still open; it came with "_xu" above, where the last open unit closed.
  EXPECT_EQ(names(), std::vector<std::string>{"_xu"});
}

TEST_F(APMAdExposureReporterTest, AScreenChangeReportsWithThePreviousScreenAndRestarts) {
  activate();
  auto nav = std::make_shared<os::ui::UINavigationController>(std::make_shared<First>());
  show(nav);
  begin("banner");
  clock_.advance(3);
  // The shared reporter is the one screen tracking tells.
  ads->handleScreenDidChangeFromScreen(reporter_->currentScreen(), nullptr);
  auto events = recorder_.events();
  std::vector<engine_test::LoggedEvent> am;
  for (auto& e : events) {
    if (e.origin == "am") am.push_back(e);
  }
  ASSERT_EQ(am.size(), 2u);
  EXPECT_EQ(am[0].name, "_xu");
  EXPECT_EQ(am[0].intParam("_xt"), 3000);
  EXPECT_EQ(am[0].stringParam("_sc"), "First");
  EXPECT_EQ(am[1].name, "_xa");
  EXPECT_EQ(am[1].intParam("_xt"), 3000);
  recorder_.clear();
  clock_.advance(1.25);
  ads->endAdUnitExposure("banner");
  // The screen change restarted the measurement but left the unit open: 1250 ms, not 4250.
  EXPECT_EQ(recorder_.events().at(0).intParam("_xt"), 1250);
}

TEST_F(APMAdExposureReporterTest, InactiveTimeIsNotCountedAndNotReported) {
  activate();
  begin("banner");
  clock_.advance(2);
  resign();
  ads->handleAppWillResignActiveWithScreen(nullptr);  // inactive now: nothing reported
  EXPECT_TRUE(names().empty());
  clock_.advance(50);
  activate();
  // Called by hand, as this reporter is not the one that screen tracking notifies.
  ads->handleAppDidBecomeActive();
  clock_.advance(1.5);
  ads->endAdUnitExposure("banner");
  auto events = recorder_.events();
  ASSERT_FALSE(events.empty());
  // Only the time since reactivation counts: neither the 2 seconds before resigning nor the 50
  // inactive ones are in the 1500 ms.
  EXPECT_EQ(events[0].intParam("_xt"), 1500);
}

}  // namespace
