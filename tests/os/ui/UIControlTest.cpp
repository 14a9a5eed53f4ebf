/*
 * Covers two ways that outside code ties into controls: replacing the method that runs when a
 * control changes superview, and registering named target-action pairs. The first test swaps in a
 * recording hook, moves views about and puts the original back. The second adds overlapping pairs
 * to one button and reads from the order of calls which were kept. Both work under root, the view
 * of a plain controller shown before each test.
 */
#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "os/runtime/Runtime.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIButton.h"
#include "os/ui/UISlider.h"

namespace os::ui {
namespace {

using testing::UiTest;
using DidMove = void(UIControl&);

class UIControlTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    root = showPlainController();
  }
  std::shared_ptr<UIView> root;
};

// Every control's move to a superview (and away from it) passes the hook,
// with the receiver in its new place; plain views do not.
TEST_F(UIControlTest, DidMoveToSuperviewGoesThroughItsSwizzlePoint) {
  struct Seen {
    UIControl* control;
    bool hasSuperview;
  };
  std::vector<Seen> seen;
  // Swizzling returns the former implementation, which has to be kept to undo the change. The hook
  // doesn't call it, so it only records.
  auto previous = os::runtime::swizzle<DidMove>(UIControl::kSwizzleClassName,
                                                UIControl::kDidMoveToSuperviewSelector, false,
                                                std::function<DidMove>([&](UIControl& c) {
                                                  seen.push_back({&c, c.superview() != nullptr});
                                                }));
  ASSERT_TRUE(previous) << "the original is handed back to call on";

  auto button = UIButton::buttonWithType(UIButtonType::System);
  auto slider = std::make_shared<UISlider>(CGRect{0, 0, 100, 30});
  auto plain = std::make_shared<UIView>(CGRect{0, 0, 10, 10});
  // Of these moves the hook sees the button and the slider going in and the button coming out. The
  // plain view passes unseen.
  root->addSubview(button);
  root->addSubview(slider);
  root->addSubview(plain);
  root->bringSubviewToFront(button);  // same parent: no move
  button->removeFromSuperview();

  // Puts the original back while seen is still alive, since the hook writes into it by reference.
  // The button added next is therefore not recorded, and the count stays at 3.
  os::runtime::swizzle<DidMove>(UIControl::kSwizzleClassName,
                                UIControl::kDidMoveToSuperviewSelector, false, previous);
  root->addSubview(button);

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].control, button.get());
  EXPECT_TRUE(seen[0].hasSuperview);
  EXPECT_EQ(seen[1].control, slider.get());
  EXPECT_EQ(seen[2].control, button.get());
  EXPECT_FALSE(seen[2].hasSuperview);
}

// A named target-action pair added again is kept once, so a tap calls it
// once; another selector or another target is a pair of its own, and a
// target that has gone is skipped.
TEST_F(UIControlTest, NamedTargetActionIsAddedOncePerTargetSelectorAndEvents) {
  auto button = UIButton::buttonWithType(UIButtonType::System);
  button->setTitle("Go", UIControlStateNormal);
  button->setFrame({20, 100, 120, 44});
  root->addSubview(button);

  auto target = std::make_shared<int>(0);
  auto other = std::make_shared<int>(0);
  std::vector<std::string> calls;
  // Makes an action that logs a label. The label is captured by copy because the parameter is gone
  // by the time the button calls the action.
  auto record = [&](std::string what) {
    return [&calls, what](const std::shared_ptr<UIControl>&) { calls.push_back(what); };
  };
  uint64_t first =
      button->addTarget(target, "clicked:", record("clicked"), UIControlEventTouchUpInside);
  // The repeat returns the first registration's number and its action is dropped, so "again" never
  // shows up in calls.
  EXPECT_EQ(button->addTarget(target, "clicked:", record("again"), UIControlEventTouchUpInside),
            first);
  button->addTarget(target, "other:", record("other"), UIControlEventTouchUpInside);
  // The same target and selector under another event form a separate pair, and so do the same
  // selector and event with another target.
  button->addTarget(target, "clicked:", record("down"), UIControlEventTouchDown);
  button->addTarget(other, "clicked:", record("second target"), UIControlEventTouchUpInside);
  // Lists the selectors for this event alone, so the touch-down pair doesn't add a second
  // "clicked:".
  EXPECT_EQ(button->actionsForTarget(target, UIControlEventTouchUpInside),
            (std::vector<std::string>{"clicked:", "other:"}));
  EXPECT_TRUE(button->actionsForTarget(std::make_shared<int>(1), UIControlEventAllEvents).empty());

  TestDriver driver(window_);
  driver.tap(button);
  // Touch down comes before touch up, so "down" leads although it was added later. Within one
  // event the actions run in the order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "clicked", "other", "second target"}));

  calls.clear();
  // Drops the last owner of the second target, since the button doesn't keep its targets alive.
  // The pair is then passed over on the next tap.
  other.reset();
  driver.tap(button);
  EXPECT_EQ(calls, (std::vector<std::string>{"down", "clicked", "other"}));
}

}  // namespace
}  // namespace os::ui
