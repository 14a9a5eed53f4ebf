// Sampling of lifecycle events and forwarding to the measurement engine,
// reached by class name only.
#include <gtest/gtest.h>

#include "DurudirKit/ANSCrashEvent.h"
#include "DurudirKit/ANSCustomEvent.h"
#include "DurudirKit/ANSEventFilter.h"
#include "DurudirKit/ANSLifecycleEvent.h"
#include "DurudirKit/ANSPredefinedEvent.h"
#include "tests/DurudirKit/DurudirTestSupport.h"

using namespace durudir_test;

namespace {

// Checks two things that happen to an event on its way out: whether the filter drops it, and under
// which names and parameters the bridge hands it to the measurement engine. The sampling test
// needs no fixture, as the verdict follows from the event, beta token, installation identifier and
// factor passed in. The forwarding tests share a fixture whose recorder collects the bridge's
// calls. Those calls pile up within a test, so each case notes the count first and looks only at
// what came after. The last test has no recorder and changes the runtime's class registry itself.
TEST(EventSamplingTest, OnlyLifecycleAndCrashEventsAreSampledByTheInstallationHash) {
  EXPECT_EQ(ANSEventFilter::javaHashCodeForString("abc"), 96354);
  EXPECT_EQ(ANSEventFilter::javaHashCodeForString(""), 0);
  // A character outside the basic plane counts as its two UTF-16 units.
  EXPECT_EQ(ANSEventFilter::javaHashCodeForString("\xF0\x9F\x98\x80"), 0xD83D * 31 + 0xDE00);
  // Wrapping 32-bit arithmetic.
  EXPECT_EQ(ANSEventFilter::javaHashCodeForString("polygenelubricants"), INT32_MIN);

  // Identifiers whose hashes wrap to -7 and -6.
  const std::string minus7 = "*/#61<<";
  // Only the last character differs from the string above, '=' being one more than '<'. The last
  // character enters the hash with weight 1, so the hash is one higher: -6 after -7.
  const std::string minus6 = "*/#61<=";
  // The two remainder cases below mean something only with exactly these hashes, so the test stops
  // here if either is off.
  ASSERT_EQ(ANSEventFilter::javaHashCodeForString(minus7), -7);
  ASSERT_EQ(ANSEventFilter::javaHashCodeForString(minus6), -6);

  ANSEventFilter filter;
  auto launched = ANSLifecycleEvent::appLaunchedEvent();
  auto installed = ANSLifecycleEvent::installEvent();
  auto crash = std::make_shared<ANSCrashEvent>(os::Date{1}, 0);
  auto custom = std::make_shared<ANSCustomEvent>("x", std::nullopt);
  auto predefined = ANSPredefinedEvent::searchEventWithQuery("q", std::nullopt);
  // A sampled event is dropped when its hash leaves a remainder other than 0: "abc" hashes to
  // 96354, which leaves 0 with factor 2 (kept) and 4 with factor 5 (dropped). A C++ remainder
  // takes the sign of the hash, so -7 with factor 3 leaves -1. That must drop the event too, which
  // a check for a remainder above 0 would miss.
  struct Case {
    const char* what;
    const ANSEvent* event;
    std::optional<std::string> beta;
    std::optional<std::string> install;
    int64_t factor;
    bool discard;
  };
  // The rows hold plain pointers, so the shared pointers above must live until the loop is done.
  // The install, custom, predefined and beta rows use "abc" with factor 5, which drops a launch
  // event, so only their exemption can keep them. The row without an event uses factor 1, which
  // would keep a real one.
  const std::vector<Case> cases = {
      {"factor 1", launched.get(), {}, "abd", 1, false},
      {"factor 0", launched.get(), {}, "abd", 0, false},
      {"negative factor", launched.get(), {}, "abd", -5, false},
      {"abc, factor 2: remainder 0", launched.get(), {}, "abc", 2, false},
      {"abc, factor 5: remainder 4", launched.get(), {}, "abc", 5, true},
      {"crash sampled too", crash.get(), {}, "abc", 5, true},
      {"hash -7, factor 3: remainder -1", launched.get(), {}, minus7, 3, true},
      {"hash -6, factor 3: remainder 0", launched.get(), {}, minus6, 3, false},
      {"install never", installed.get(), {}, "abc", 5, false},
      {"custom never", custom.get(), {}, "abc", 5, false},
      {"predefined never", predefined.get(), {}, "abc", 5, false},
      {"beta build never", launched.get(), "tok", "abc", 5, false},
      {"no installation", launched.get(), {}, std::nullopt, 5, false},
      {"no event", nullptr, {}, "abc", 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter.shouldDiscardEvent(c.event, c.beta, c.install, c.factor), c.discard) << c.what;
  }
}

// Members are built in the order declared and destroyed in reverse, so the recorder is there
// before the bridge is made and outlives it. Keep the bridge last.
class ForwardingTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime time;
  DurudirEnvironment env;
  EngineRecorder engine;
  ANSRudivozeAnalyticsBridge bridge;
};

// Runs each predefined event through the bridge and compares the calls it causes with the expected
// names, in order. One event can cause several calls, and all of them carry the same parameters: a
// level end gives level_end and then post_score.
TEST_F(ForwardingTest, PredefinedEventsAreRenamedAndMapped) {
  struct Case {
    const char* what;
    ANSPredefinedEvent::Ptr event;
    std::vector<std::string> names;
    os::Dictionary parameters;
  };
  const std::vector<Case> cases = {
      {"failed sign-up: only custom parameters",
       ANSPredefinedEvent::signUpEventWithMethod("mail", false, os::Dictionary{{"from", "menu"}}),
       {"failed_sign_up"},
       {{"from", "menu"}}},
      {"sign-up",
       ANSPredefinedEvent::signUpEventWithMethod("mail", true, std::nullopt),
       {"sign_up"},
       {{"method", "mail"}}},
      {"purchase of 10: value as a double; a custom value does not replace it",
       ANSPredefinedEvent::purchaseEventWithPrice(ANSDecimal(10), "EUR", true, "Siren", "sound",
                                                  "s1", os::Dictionary{{"value", 99}}),
       {"ecommerce_purchase"},
       {{"value", 10.0},
        {"currency", "EUR"},
        {"item_category", "sound"},
        {"item_id", "s1"},
        {"item_name", "Siren"}}},
      {"add to cart",
       ANSPredefinedEvent::addToCartEventWithPrice(*ANSDecimal::fromString("2.5"), "EUR",
                                                   std::nullopt, std::nullopt, "i", {}),
       {"add_to_cart"},
       {{"price", 2.5}, {"value", 2.5}, {"quantity", 1}, {"currency", "EUR"}, {"item_id", "i"}}},
      {"level end twice",
       ANSPredefinedEvent::levelEndEventWithLevelName("one", os::Value(3), true, {}),
       {"level_end", "post_score"},
       {{"level_name", "one"}, {"score", 3}, {"success", 1}}},
      {"checkout",
       ANSPredefinedEvent::startCheckoutEventWithPrice(ANSDecimal(4), "EUR", os::Value(2), {}),
       {"begin_checkout"},
       {{"value", 4.0}, {"currency", "EUR"}, {"quantity", 2}}},
      {"content view",
       ANSPredefinedEvent::contentViewEventWithName("n", "t", "id", {}),
       {"select_content"},
       {{"item_name", "n"}, {"content_type", "t"}, {"item_id", "id"}}},
      {"search",
       ANSPredefinedEvent::searchEventWithQuery("q", {}),
       {"search"},
       {{"search_term", "q"}}},
      {"rating",
       ANSPredefinedEvent::ratingEventWithRating(os::Value(5), {}, {}, {}, {}),
       {"rate_content"},
       {{"rating", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder is not emptied between cases, so this count marks where the calls of this case
    // begin.
    const size_t before = engine.calls().size();
    bridge.logEvent(*c.event);
    auto calls = engine.calls();
    // This has to stop the test on a mismatch, since the loop below indexes the calls by the
    // expected names and would read past the end if there were fewer.
    ASSERT_EQ(calls.size() - before, c.names.size());
    for (size_t i = 0; i < c.names.size(); ++i) {
      const auto& call = calls[before + i];
      EXPECT_EQ(call.origin, "fab");
      EXPECT_EQ(call.name, c.names[i]);
      EXPECT_EQ(call.parameters, c.parameters);
    }
  }
  // Index 2 is the purchase: the two sign-up cases before it cause one call each. A case added
  // ahead of it, or one causing more calls, moves the index. The type is checked on its own
  // because the price was given as a whole number, 10, and must still arrive as a double.
  auto price = engine.calls()[2].parameters.at("value");
  EXPECT_EQ(price.type(), os::Value::Type::Double);
}

TEST_F(ForwardingTest, CustomNamesAreSanitisedAndCut) {
  struct Case {
    std::optional<std::string> name;
    std::string expected;
  };
  const std::string fifty(50, 'n');
  const std::string pairAt40 = std::string(39, 'x') + "\xF0\x9F\x98\x80" + "yz";
  const std::vector<Case> cases = {
      {"alarm armed!", "alarm_armed_"},
      {"9lives", "dezudo_9lives"},
      {"_private", "dezudo__private"},
      {"rudivoze_thing", "dezudo_rudivoze_thing"},
      {"rarivu_thing", "dezudo_rarivu_thing"},
      {"ga_thing", "dezudo_ga_thing"},
      {"error", "dezudo_error"},
      {"", "dezudo_unnamed_event"},
      {fifty, std::string(40, 'n')},
      {"a--  --b", "a_b"},
      {"Überwachung", "Überwachung"},
      // A character of two UTF-16 units straddling the 40th unit is dropped
      // whole, never split.
      {"x" + pairAt40, "x" + std::string(39, 'x')},
  };
  for (const auto& c : cases) {
    const size_t before = engine.calls().size();
    // Each case also sends the same two parameters, so the cleaning of keys is checked along with
    // the names: the space in "my key" becomes an underscore and the empty key gets a name of its
    // own.
    bridge.logEvent(ANSCustomEvent(c.name.value_or(""), os::Dictionary{{"my key", 1}, {"", 2}}));
    auto calls = engine.calls();
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().name, c.expected) << c.name.value_or("(none)");
    EXPECT_EQ(calls.back().parameters,
              (os::Dictionary{{"my_key", 1}, {"dezudo_unnamed_parameter", 2}}));
  }
  // Other events are not forwarded.
  const size_t before = engine.calls().size();
  bridge.logEvent(*ANSLifecycleEvent::appLaunchedEvent());
  EXPECT_EQ(engine.calls().size(), before);
}

TEST(ForwardingWithoutEngineTest, AnAbsentOrDifferentEngineTurnsForwardingOff) {
  // The registry outlives a single test, so the class is removed first in case something
  // registered it earlier.
  os::runtime::unregisterClass(kRIRUzuvededuClassName);
  ANSRudivozeAnalyticsBridge absent;
  EXPECT_FALSE(absent.hasRudivozeAnalytics());
  absent.logEvent(ANSCustomEvent("x", std::nullopt));  // nothing happens, nothing fails
  // The class now has the expected name and selector, but the method takes an int. The bridge must
  // compare the signature as well as the name, or it would call the method with the wrong
  // arguments.
  os::runtime::registerClass(os::runtime::ClassInfo(kRIRUzuvededuClassName, "NSObject")
                                 .classMethod<void(int)>(kLogInternalEventSelector, [](int) {}));
  ANSRudivozeAnalyticsBridge different;
  EXPECT_FALSE(different.hasRudivozeAnalytics());
  different.logEvent(ANSCustomEvent("x", std::nullopt));
  os::runtime::unregisterClass(kRIRUzuvededuClassName);
}

}  // namespace
