/*
 * Checks that blocks attached to a method by selector and class name run after its original body
 * and can be replaced or removed by name. The target's call goes through a static swizzle point;
 * the original and the blocks write to one log, so comparing it checks who ran and in what order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/social/FBSDKSwizzler.h"

namespace {

struct SwizzleTarget {
  std::vector<std::string>* log;
  void moved(int step) { mover()(*this, step); }
  static const os::runtime::SwizzlePoint<void(SwizzleTarget&, int)>& mover() {
    static const os::runtime::SwizzlePoint<void(SwizzleTarget&, int)> point(
        "SwizzleTarget", "moved:", false,
        [](SwizzleTarget& t, int step) { t.log->push_back("original " + std::to_string(step)); });
    return point;
  }
};

// Blocks run after the original with the receiver and the arguments; one
// block per name (a second one under the name replaces it), several names
// all run; a missing slot or another signature changes nothing.
TEST(FBSDKSwizzlerTest, NamedBlocksRunAfterTheOriginal) {
  std::vector<std::string> log;
  SwizzleTarget target{&log};
  // Builds the function-local static point now; otherwise the first moved() call would build it,
  // after the blocks are attached.
  SwizzleTarget::mover();
  using Block = std::function<void(SwizzleTarget&, int)>;
  auto block = [&](std::string name) {
    // The name is copied because the block outlives this call's parameter.
    return Block([&log, name](SwizzleTarget& t, int step) {
      EXPECT_EQ(t.log, &log);
      log.push_back(name + " " + std::to_string(step));
    });
  };
  ASSERT_TRUE(FBSDKSwizzler::swizzleSelector("moved:", "SwizzleTarget", block("first"), "A"));
  ASSERT_TRUE(FBSDKSwizzler::swizzleSelector("moved:", "SwizzleTarget", block("second"), "B"));
  // The replacement keeps A's place ahead of B, so moved(1) logs "again 1" before "second 1".
  ASSERT_TRUE(FBSDKSwizzler::swizzleSelector("moved:", "SwizzleTarget", block("again"), "A"));
  target.moved(1);
  EXPECT_EQ(log, (std::vector<std::string>{"original 1", "again 1", "second 1"}));

  EXPECT_TRUE(FBSDKSwizzler::removeBlock("moved:", "SwizzleTarget", "A"));
  EXPECT_FALSE(FBSDKSwizzler::removeBlock("moved:", "SwizzleTarget", "A"));
  EXPECT_TRUE(FBSDKSwizzler::removeBlock("moved:", "SwizzleTarget", "B"));
  log.clear();
  target.moved(2);
  EXPECT_EQ(log, (std::vector<std::string>{"original 2"}));

  EXPECT_FALSE(FBSDKSwizzler::swizzleSelector("absent:", "SwizzleTarget", block("x"), "C"));
  EXPECT_FALSE(FBSDKSwizzler::swizzleSelector(
      "moved:", "SwizzleTarget", std::function<void(SwizzleTarget&)>([](SwizzleTarget&) {}), "D"));
  EXPECT_FALSE(FBSDKSwizzler::swizzleSelector("moved:", "SwizzleTarget", Block(), "E"));
}

}  // namespace
