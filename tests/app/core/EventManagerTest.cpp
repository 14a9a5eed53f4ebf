/*
 * Checks how an alarm is turned into event properties and how an event travels to three receivers
 * in a fixed order: the tracker, a measurement facade looked up by class name, and the social
 * logger. registerFacade() installs a facade that notes, on each call, how many events the other
 * two already hold, which is what proves the order. A missing tracker, or a facade that is absent
 * or has another signature, must not keep the event from the rest. When a manager is made matters
 * too, since one older than the tracker does not send to it.
 */
#include "CoreTestSupport.h"
#include "app/core/EventManager.h"

namespace app {
namespace {

using os::outside::EventAnalyticsClient;
using os::outside::SocialEventLogger;

class EventManagerTest : public testing::CoreTest {
 protected:
  // A measurement facade registered by name, recording what it gets and what
  // the other receivers had received at that moment.
  struct FacadeCall {
    std::string name;
    std::optional<os::Dictionary> parameters;
    // Both counts are taken during the facade's call: 1 here and 0 in socialBefore for the first
    // event mean that the tracker has had it and the social logger has not.
    size_t trackedBefore;
    size_t socialBefore;
  };
  std::vector<FacadeCall> facadeCalls;

  // The registered function captures this fixture, so it must not be called once the test is over;
  // the base constructor unregisters it before the next test.
  void registerFacade() {
    os::runtime::registerClass(
        os::runtime::ClassInfo(kRIRUzuvededuClassName, "NSObject")
            .classMethod<RIRUzuvededuLogEventWithName>(
                kLogEventWithNameSelector,
                [this](const std::string& n, const std::optional<os::Dictionary>& p) {
                  // There may be no shared tracker, in which case its count is taken as 0.
                  auto c = EventAnalyticsClient::sharedInstance();
                  facadeCalls.push_back({n, p, c ? c->trackedEvents().size() : 0,
                                         SocialEventLogger::records().size()});
                }));
  }
};

TEST_F(EventManagerTest, AlarmPropertiesFollowTheTable) {
  // Absent fields give no key at all; the actions are the exception and appear as empty text.
  EXPECT_EQ(EventManager::alarmProperties(Alarm::empty()),
            (os::Dictionary{{"Alarm actions", os::Value("")}}));

  // Zero and negative delays are real values and are written out, not treated as absent. The
  // sensitivity comes out as the short text 0.15 and not with the extra digits of the float.
  Alarm a = makeAlarm("Bike", {Action::ring, Action::vibration}, 0, -2, 0.15f);
  a.password = "123";
  EXPECT_EQ(EventManager::alarmProperties(a),
            (os::Dictionary{{"Alarm Name", os::Value("Bike")},
                            {"Alarm arm timer", os::Value("0")},
                            {"Alarm disarm timer", os::Value("-2")},
                            {"Alarm actions", os::Value("ring, vibration")},
                            {"Alarm sensitivity", os::Value("0.15")}}))
      << "no \"Alarm password\", ever";
  a.sensitivity = 1.0f;
  // A whole number keeps one decimal place: 1.0, not 1.
  EXPECT_EQ(EventManager::alarmProperties(a)["Alarm sensitivity"], os::Value("1.0"));
  a.actions = std::vector<Action>{};
  EXPECT_EQ(EventManager::actionsText(a), "");
}

TEST_F(EventManagerTest, EachEventReachesTheThreeReceiversInOrder) {
  registerFacade();
  EventAnalyticsClient::sharedInstanceWithToken("tok");
  EventManager events;
  // The password is put in by hand here, so the checks below show that logEvent() itself removes
  // it, apart from alarmProperties() leaving it out.
  os::Dictionary props{{"Alarm Name", os::Value("Bike")}, {"Alarm password", os::Value("123")}};
  events.logEvent("Alarm Armed", props);
  // Absent properties look different at each receiver: a null payload at the tracker, no value at
  // the facade and an empty dictionary at the social logger.
  events.logEvent("App Open", std::nullopt);

  auto tracked = EventAnalyticsClient::sharedInstance()->trackedEvents();
  ASSERT_EQ(tracked.size(), 2u);
  EXPECT_EQ(tracked[0].name, "Alarm Armed");
  EXPECT_EQ(tracked[0].payload, os::Value(os::Dictionary{{"Alarm Name", os::Value("Bike")}}));
  EXPECT_TRUE(tracked[1].payload.isNull()) << "no properties given, none tracked";

  ASSERT_EQ(facadeCalls.size(), 2u);
  EXPECT_EQ(facadeCalls[0].name, "Alarm Armed");
  EXPECT_EQ(facadeCalls[0].parameters, (os::Dictionary{{"Alarm Name", os::Value("Bike")}}));
  EXPECT_EQ(facadeCalls[0].trackedBefore, 1u) << "the tracker first";
  EXPECT_EQ(facadeCalls[0].socialBefore, 0u) << "the social logger last";
  EXPECT_EQ(facadeCalls[1].parameters, std::nullopt);

  auto social = SocialEventLogger::records();
  ASSERT_EQ(social.size(), 2u);
  EXPECT_EQ(social[0].payload, os::Value(os::Dictionary{{"Alarm Name", os::Value("Bike")}}));
  EXPECT_EQ(social[1].payload, os::Value(os::Dictionary{})) << "absent properties: empty";
}

TEST_F(EventManagerTest, WithoutTrackerOrFacadeTheOthersStillReceive) {
  EventManager early;  // made before the tracker exists, as the app's first ones are
  EventAnalyticsClient::sharedInstanceWithToken("tok");
  registerFacade();
  early.logEvent("App Open", os::Dictionary{});
  // The tracker exists by now, but this manager was made without one and does not look again.
  EXPECT_TRUE(EventAnalyticsClient::sharedInstance()->trackedEvents().empty());
  ASSERT_EQ(facadeCalls.size(), 1u);
  EXPECT_EQ(facadeCalls[0].socialBefore, 0u);
  EXPECT_EQ(SocialEventLogger::records().size(), 1u);

  os::runtime::unregisterClass(kRIRUzuvededuClassName);
  EventManager later;
  later.logEvent("Opened Timer", os::Dictionary{});
  // Just the event from the later manager: the earlier one never reached the tracker, while the
  // social logger has received both.
  EXPECT_EQ(EventAnalyticsClient::sharedInstance()->trackedEvents().size(), 1u);
  EXPECT_EQ(SocialEventLogger::records().size(), 2u);
}

TEST_F(EventManagerTest, FacadeOfAnotherShapeDoesNotStopTheOthers) {
  // Uses the expected class name and selector, but the method takes a single string and no
  // parameters. The social logger comes after the facade, so its record shows that the mismatch
  // did not end the delivery.
  os::runtime::registerClass(os::runtime::ClassInfo(kRIRUzuvededuClassName)
                                 .classMethod<void(const std::string&)>(kLogEventWithNameSelector,
                                                                        [](const std::string&) {}));
  EventManager events;
  events.logEvent("Tapped Rate", os::Dictionary{});
  EXPECT_EQ(SocialEventLogger::records().size(), 1u);
}

}  // namespace
}  // namespace app
