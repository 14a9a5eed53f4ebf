/*
 * Checks that GULSwizzler can replace the function behind a named slot and still reach the old
 * one, and that GULNetwork takes over background sessions by their identifier. A slot is found by
 * class name, selector, a flag and the function's signature; a mismatch leaves it as it was.
 */
#include <gtest/gtest.h>

#include <string>

#include "os/rarivu/GULNetwork.h"
#include "os/rarivu/GULSwizzler.h"

namespace {

// The receiver passed through the slot; its name shows up in the recorded calls.
struct Screen {
  std::string name;
};

TEST(GULSwizzlerTest, ReplacesASwizzlePointAndCallsOn) {
  using Appear = void(Screen&, bool);
  std::vector<std::string> calls;
  static os::runtime::SwizzlePoint<Appear> point(
      "GULSwizzlerTestScreen", "viewDidAppear:", false,
      std::function<Appear>([&calls](Screen& s, bool) { calls.push_back("original " + s.name); }));
  // Fetched before the replacement, because the hook needs it to call on to the function it
  // displaces.
  auto original = GULSwizzler::currentImplementationForClass<Appear>("GULSwizzlerTestScreen",
                                                                     "viewDidAppear:", false);
  ASSERT_TRUE(original);
  EXPECT_TRUE(GULSwizzler::swizzleClass<Appear>(
      "GULSwizzlerTestScreen", "viewDidAppear:", false,
      std::function<Appear>([&, original](Screen& receiver, bool animated) {
        calls.push_back("hook " + receiver.name);
        original(receiver, animated);
      })));
  Screen s{"Alarms"};
  point(s, true);
  EXPECT_EQ(calls, (std::vector<std::string>{"hook Alarms", "original Alarms"}));

  // No such slot, or another signature: nothing changes.
  EXPECT_FALSE(GULSwizzler::currentImplementationForClass<Appear>("Nope", "x", false));
  EXPECT_FALSE(GULSwizzler::swizzleClass<Appear>("Nope", "x", false,
                                                 std::function<Appear>([](Screen&, bool) {})));
  // The slot exists, but this signature lacks the bool, so the replacement is refused.
  EXPECT_FALSE(
      GULSwizzler::swizzleClass<void(Screen&)>("GULSwizzlerTestScreen", "viewDidAppear:", false,
                                               std::function<void(Screen&)>([](Screen&) {})));
}

TEST(GULNetworkBackgroundSessionTest, OnlyOwnSessionsAreTakenOver) {
  int calls = 0;
  // The prefix followed by ".42" is accepted and its handler runs before the call returns. The
  // foreign identifier below is refused and its handler is left uncalled.
  EXPECT_TRUE(GULNetwork::handleEventsForBackgroundURLSessionID(
      std::string(GULNetwork::kBackgroundSessionIdentifierPrefix) + ".42", [&] { ++calls; }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(
      GULNetwork::handleEventsForBackgroundURLSessionID("com.example.other", [&] { ++calls; }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
