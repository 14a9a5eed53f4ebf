/*
 * Tests the connector in both directions, along with the allow and block lists it applies.
 * Outgoing calls pass the lists and reach an installed engine link, where a recorder keeps what
 * got through. Incoming events travel from a simulated engine through the connector's single
 * subscription to the listeners registered by origin. The last test covers registration with the
 * platform core.
 */
#include <gtest/gtest.h>

#include "measurement/engine/FIRConnectorUtils.h"
#include "measurement/engine/RIRUzuvededuConnector.h"
#include "measurement/store/APMValue.h"
#include "os/runtime/Runtime.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponent.h"
#include "tests/measurement/engine/EngineLinkRecorder.h"

namespace {

using engine_test::EngineLinkRecorder;

TEST(FIRConnectorUtilsTest, AllowAndBlockLists) {
  struct PropertyCase {
    const char* name;
    const char* origin;
    bool allowed;
  };
  // The neighbouring cases mark the edges. "_ltv_" with three capitals is refused, while small
  // letters or a fourth letter pass; "_cc3" is refused and "_cc6" is not. "_ln" depends on the
  // origin: "riam" and "rcm" may set it, "rdl" may not.
  const PropertyCase properties[] = {
      {"_ltv_USD", "fab", false}, {"_ltv_usd", "fab", true}, {"_ltv_USDX", "fab", true},
      {"_cc3", "fab", false},     {"_cc6", "fab", true},     {"_ln", "riam", true},
      {"_ln", "rcm", true},       {"_ln", "rdl", false},     {"_fot", "riam", false},
      {"_sno", "fab", false},     {"", "fab", false},        {"favourite", "fab", true},
  };
  for (const auto& c : properties) {
    EXPECT_EQ(FIRConnectorUtils::isUserPropertyAllowed(c.name, c.origin), c.allowed)
        << c.name << " from " << c.origin;
  }
  struct EventCase {
    const char* name;
    std::optional<os::Dictionary> parameters;
    bool allowed;
  };
  // A reserved parameter key such as "_dbg" or "_r" blocks an otherwise allowed event, even beside
  // ordinary parameters. Absent and empty parameters are both accepted.
  const EventCase events[] = {
      {"alarm_set", os::Dictionary{{"_dbg", 1}}, false},
      {"alarm_set", std::nullopt, true},
      {"alarm_set", os::Dictionary{}, true},
      {"alarm_set", os::Dictionary{{"_r", 1}, {"x", 2}}, false},
      {"alarm_set", os::Dictionary{{"x", 2}}, true},
      {"_iap", std::nullopt, false},
      {"app_open", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : events) {
    EXPECT_EQ(FIRConnectorUtils::shouldLogEventWithName(c.name, c.parameters), c.allowed) << c.name;
  }
  struct OriginCase {
    const char* origin;
    bool mayLog, mayListen;
  };
  // Logging and listening are separate rights: "rcm" and "fab" may log but may not listen.
  const OriginCase origins[] = {{"app", false, false}, {"auto", false, false}, {"am", false, false},
                                {"crash", true, true}, {"riam", true, true},   {"rcm", true, false},
                                {"fab", true, false}};
  for (const auto& c : origins) {
    EXPECT_EQ(FIRConnectorUtils::isOriginAllowed(c.origin), c.mayLog) << c.origin;
    EXPECT_EQ(FIRConnectorUtils::isListenerOriginAllowed(c.origin), c.mayListen) << c.origin;
  }
  for (const char* hidden : {"_xa", "_xu", "_iapx", "campaign_details", "_exp_expire"}) {
    EXPECT_FALSE(FIRConnectorUtils::isEventNameAllowedForListeners(hidden)) << hidden;
  }
  // A leading underscore alone does not hide an event from listeners.
  EXPECT_TRUE(FIRConnectorUtils::isEventNameAllowedForListeners("_e"));
}

TEST(RIRUzuvededuConnectorTest, EventsAndPropertiesPassTheListsToTheEngine) {
  EngineLinkRecorder recorder;
  auto connector = std::make_shared<RIRUzuvededuConnector>();
  // These origins are refused whatever the event, so the three calls leave no trace in the
  // recorder.
  for (const char* origin : {"app", "auto", "am"}) {
    connector->logEventWithOrigin(origin, "alarm_set", std::nullopt);
  }
  // For "rdl" the connector adds "_cis" with the origin's integration name and keeps the caller's
  // own parameters; the same event from "fab" gets no such addition.
  connector->logEventWithOrigin("rdl", "_cmp", os::Dictionary{{"source", "mail"}});
  connector->logEventWithOrigin("fab", "_cmp", std::nullopt);
  connector->logEventWithOrigin("crash", "_ae", os::Dictionary{{"fatal", 1}});
  connector->setUserPropertyWithOrigin("riam", "_ln", os::Value("x"));
  connector->setUserPropertyWithOrigin("rdl", "_ln", os::Value("x"));
  connector->setUserPropertyWithOrigin("app", "colour", os::Value("red"));

  auto events = recorder.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].origin, "rdl");
  EXPECT_EQ(events[0].stringParam("_cis"), "rdl_integration");
  EXPECT_EQ(events[0].stringParam("source"), "mail");
  EXPECT_FALSE(events[1].has("_cis"));
  EXPECT_EQ(events[2].name, "_ae");
  EXPECT_EQ(events[2].intParam("fatal"), 1);
  auto properties = recorder.properties();
  // Of the three properties one arrives: "rdl" may not set "_ln", and "app" is refused as an
  // origin even for an ordinary name.
  ASSERT_EQ(properties.size(), 1u);
  EXPECT_EQ(properties[0].name, "_ln");
  EXPECT_EQ(properties[0].origin, "riam");
  EXPECT_EQ(connector->maxUserProperties("x"), -1);
  EXPECT_FALSE(connector->conditionalUserProperties("x", "y"));
}

// allOnMain starts true and stays false after one delivery off the main thread. It says nothing
// when no message came, so check the names as well.
struct Heard : RIRUzuvededuInteropListener {
  std::vector<std::string> names;
  std::vector<os::Dictionary> parameters;
  bool allOnMain = true;
  void messageTriggered(const std::string& name, const os::Dictionary& p) override {
    names.push_back(name);
    parameters.push_back(p);
    allOnMain = allOnMain && os::dispatch::isMainThread();
  }
};

TEST(RIRUzuvededuConnectorTest, ListenersHearTheirOriginAndAppEventsOnTheMainQueue) {
  os::dispatch::VirtualTime clock;
  std::mutex mutex;
  // Plays the engine's table of subscribers. The link's callbacks hold references to it, to the
  // mutex and to the counter, so these are declared before the connector and outlive it.
  std::map<std::string, std::function<void(const APMEvent&)>> subscribers;
  int added = 0;
  APMEngineLink link;
  link.addLogEventListener = [&](std::function<void(const APMEvent&)> f) {
    std::lock_guard lock(mutex);
    const std::string key = "k" + std::to_string(++added);
    subscribers[key] = std::move(f);
    return std::optional<std::string>(key);
  };
  link.removeLogEventListener = [&](const std::string& key) {
    std::lock_guard lock(mutex);
    subscribers.erase(key);
  };
  EngineLinkRecorder recorder(link);
  auto engineLogs = [&](const char* origin, const char* name) {
    auto event = APMEvent::initWithOrigin(
        origin, false, name, 1.0, 0.0,
        {{"n", APMObject(APMValuePtr(APMValue::initWithInt64(7)))},
         {"d", APMObject(APMValuePtr(APMValue::initWithDouble(1.5)))},
         {"s", APMObject(APMValuePtr(APMValue::initWithString(APMObject("t"))))}});
    // The subscribers are copied under the lock and called outside it: one that adds or removes a
    // subscription while being called would otherwise lock the same mutex twice.
    std::vector<std::function<void(const APMEvent&)>> all;
    {
      std::lock_guard lock(mutex);
      for (auto& [k, f] : subscribers) all.push_back(f);
    }
    for (auto& f : all) f(*event);
    // Runs the deliveries the connector queued, so the listeners have heard the event when this
    // returns.
    clock.runUntilIdle();
  };

  auto connector = std::make_shared<RIRUzuvededuConnector>();
  auto crash = std::make_shared<Heard>();
  auto riam = std::make_shared<Heard>();
  // "rcm" may not listen, so the connector does not even subscribe to the engine.
  connector->registerAnalyticsListener(std::make_shared<Heard>(), "rcm");
  EXPECT_FALSE(connector->logEventListener());
  connector->registerAnalyticsListener(crash, "crash");
  connector->registerAnalyticsListener(riam, "riam");
  // Two listeners share one engine subscription; the connector distributes the events itself.
  EXPECT_EQ(subscribers.size(), 1u);

  engineLogs("app", "alarm_set");
  engineLogs("crash", "_ae");
  engineLogs("app", "_xa");
  // Each listener hears "app" events and those of its own origin, so "_ae" from "crash" does not
  // reach "riam". "_xa" is hidden from both, though it comes from "app".
  EXPECT_EQ(crash->names, (std::vector<std::string>{"alarm_set", "_ae"}));
  EXPECT_EQ(riam->names, (std::vector<std::string>{"alarm_set"}));
  EXPECT_TRUE(crash->allOnMain && riam->allOnMain);
  // The engine's event carries its origin as "_o".
  const os::Dictionary expected{{"_o", "app"}, {"n", int64_t{7}}, {"d", 1.5}, {"s", "t"}};
  EXPECT_EQ(crash->parameters[0], expected);

  connector->unregisterAnalyticsListenerWithOrigin("crash");
  // The subscription stays as long as one listener is left and is dropped with the last.
  EXPECT_EQ(subscribers.size(), 1u);
  connector->unregisterAnalyticsListenerWithOrigin("riam");
  EXPECT_TRUE(subscribers.empty());
  EXPECT_FALSE(connector->logEventListener());
  connector->registerAnalyticsListener(riam, "riam");
  // The key "k2" shows a second, new subscription: "k1" was removed with the last listener and the
  // counter went on.
  EXPECT_EQ(connector->logEventListener(), "k2");
}

TEST(RIRUzuvededuConnectorTest, RegistersWithThePlatformCoreAsALibrary) {
  // Registration comes before the load hooks run, so that they can reach the connector and its
  // library entry appears in the user agent.
  RIRUzuvededuConnector::registerRuntimeClasses();
  os::runtime::runLoadHooks();
  EXPECT_NE(DUVEdo::rudivozeUserAgent().find("vuvi-zuzuvorar/6.0.1"), std::string::npos)
      << DUVEdo::rudivozeUserAgent();
  auto components = RIRUzuvededuConnector::componentsToRegister();
  ASSERT_EQ(components.size(), 1u);
  EXPECT_EQ(components[0]->instantiationTiming(), FIRInstantiationTimingLazy);
  EXPECT_TRUE(components[0]->dependencies().empty());
}

}  // namespace
