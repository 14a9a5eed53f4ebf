/*
 * Sends touches through a window and checks which view, control or gesture recognizer answers
 * them. Views are added to the root view of a plain controller, and touches come either as single
 * down, move and up calls or through TestDriver, which builds whole gestures from them. Results
 * are collected in local counters and vectors that the handlers capture by reference, so the
 * touches must be sent while those locals are in scope. Time is virtual: a long press comes due
 * when the test advances the clock.
 */
#include "UiTestSupport.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIGestureRecognizer.h"
#include "os/ui/UILabel.h"
#include "os/ui/UISlider.h"
#include "os/ui/UITextField.h"
#include "os/ui/UIWindow.h"

namespace os::ui {
namespace {

using testing::UiTest;

// Records the touch phases it receives.
class TouchLog : public UIView {
 public:
  using UIView::UIView;
  // The overrides below only record and do not call the base class, so its own touch handling does
  // not run for these views. Tests compare the whole list, which makes an extra or missing phase
  // visible.
  std::vector<std::string> events;
  void touchesBegan(const UITouchSet& t, UIEvent*) override { events.push_back("began"); }
  void touchesMoved(const UITouchSet& t, UIEvent*) override { events.push_back("moved"); }
  void touchesEnded(const UITouchSet& t, UIEvent*) override { events.push_back("ended"); }
  void touchesCancelled(const UITouchSet& t, UIEvent*) override { events.push_back("cancelled"); }
};

class UIWindowTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    root = showPlainController();
  }
  // The controller's view, already in a visible window, so that subviews added to it can be hit at
  // once.
  std::shared_ptr<UIView> root;
};

TEST_F(UIWindowTest, HitTestingSkipsHiddenTransparentAndNonInteractiveViews) {
  auto back = std::make_shared<UIView>(CGRect{0, 0, 100, 100});
  auto front = std::make_shared<UIView>(CGRect{0, 0, 100, 100});
  root->addSubview(back);
  root->addSubview(front);
  EXPECT_EQ(window_->hitTest({50, 50}, nullptr), front);
  front->setHidden(true);
  EXPECT_EQ(window_->hitTest({50, 50}, nullptr), back);
  front->setHidden(false);
  // Each way of dropping out of hit testing is undone before the next is tried, so one cause at a
  // time explains why the view behind answers.
  front->setAlpha(0);
  EXPECT_EQ(window_->hitTest({50, 50}, nullptr), back);
  front->setAlpha(1);
  front->setUserInteractionEnabled(false);
  EXPECT_EQ(window_->hitTest({50, 50}, nullptr), back);
  // A label starts without user interaction, so touches go through it.
  auto label = std::make_shared<UILabel>(CGRect{0, 0, 100, 100});
  root->addSubview(label);
  EXPECT_EQ(window_->hitTest({50, 50}, nullptr), back);
  // Outside every subview the root view answers; outside the window, nothing.
  EXPECT_EQ(window_->hitTest({300, 300}, nullptr), root);
  EXPECT_EQ(window_->hitTest({-5, 10}, nullptr), nullptr);
}

TEST_F(UIWindowTest, HitTestingFollowsTransformsAndScrollOffset) {
  auto container = std::make_shared<UIView>(CGRect{100, 100, 100, 100});
  auto child = std::make_shared<UIView>(CGRect{0, 0, 20, 20});
  container->addSubview(child);
  root->addSubview(container);
  EXPECT_EQ(window_->hitTest({105, 105}, nullptr), child);
  // Moving the bounds origin shifts the content, not the container. Window point (105, 105) is now
  // (5, 55) in the container, which is below the child's 20 points, so the container itself
  // answers. The child's origin lands at x = 100 + 0 - 0 = 100 and y = 100 + 0 - 50 = 50.
  container->setBounds({{0, 50}, {100, 100}});  // content scrolled up by 50
  EXPECT_EQ(window_->hitTest({105, 105}, nullptr), container);
  EXPECT_EQ(child->convertPointToView({0, 0}, nullptr), (CGPoint{100, 50}));
}

TEST_F(UIWindowTest, TouchSequenceReachesTheViewAndBubblesUp) {
  auto outer = std::make_shared<TouchLog>(CGRect{0, 0, 200, 200});
  auto inner = std::make_shared<UIView>(CGRect{50, 50, 50, 50});
  outer->addSubview(inner);
  root->addSubview(outer);
  // The points (60, 60) and (70, 70) both lie in the inner view, which handles no touches itself,
  // so the outer view gets every phase.
  window_->touchDown({60, 60});
  window_->touchMove({70, 70});
  window_->touchUp({70, 70});
  EXPECT_EQ(outer->events, (std::vector<std::string>{"began", "moved", "ended"}));
}

TEST_F(UIWindowTest, TapRecognizerCancelsTheViewsTouchesAndFires) {
  auto view = std::make_shared<TouchLog>(CGRect{0, 0, 100, 100});
  root->addSubview(view);
  int taps = 0;
  auto tap = std::make_shared<UITapGestureRecognizer>([&](auto&) { taps++; });
  view->addGestureRecognizer(tap);
  // The view hears of the touch first. When the finger lifts and the tap is recognized, the view
  // gets "cancelled" in place of "ended", so one touch is not acted on twice.
  TestDriver(window_).tapAt({50, 50});
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(view->events, (std::vector<std::string>{"began", "cancelled"}));
  // A move of more than 10 points is no tap: the view keeps its touches.
  view->events.clear();
  // Both ends of this 30-point drag are inside the view, so it is the distance and not leaving the
  // view that rules out a tap.
  TestDriver(window_).drag({50, 50}, {50, 80});
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(view->events.back(), "ended");
  // Disabled recognizers see nothing.
  tap->setEnabled(false);
  TestDriver(window_).tapAt({50, 50});
  EXPECT_EQ(taps, 1);
}

TEST_F(UIWindowTest, TapRecognizerOnAnAncestorLeavesButtonsAlone) {
  int taps = 0, presses = 0;
  // The recognizer is passed as a temporary, so from here on the view alone keeps it alive.
  root->addGestureRecognizer(std::make_shared<UITapGestureRecognizer>([&](auto&) { taps++; }));
  auto button = std::make_shared<UIButton>(CGRect{0, 0, 100, 50});
  button->addAction([&](auto&) { presses++; }, UIControlEventTouchUpInside);
  root->addSubview(button);
  TestDriver d(window_);
  d.tapAt({50, 25});
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(taps, 0);
  // This point is outside the button's 100 by 50 points, so the root's recognizer gets the tap
  // that the button kept from it before.
  d.tapAt({200, 300});
  EXPECT_EQ(taps, 1);
}

TEST_F(UIWindowTest, TargetActionRunsOnlyWhileTheTargetLives) {
  auto view = std::make_shared<UIView>(CGRect{0, 0, 100, 100});
  root->addSubview(view);
  int taps = 0;
  // The number is never read; only the object's lifetime counts. The recognizer must not own the
  // target, or the reset below would not end its life and the second tap would count too.
  auto target = std::make_shared<int>(0);
  view->addGestureRecognizer(
      std::make_shared<UITapGestureRecognizer>(target, [&](auto&) { taps++; }));
  TestDriver d(window_);
  d.tapAt({10, 10});
  target.reset();
  d.tapAt({10, 10});
  EXPECT_EQ(taps, 1);
}

TEST_F(UIWindowTest, LongPressBeginsAfterItsDurationOnTheClock) {
  auto view = std::make_shared<TouchLog>(CGRect{0, 0, 100, 100});
  root->addSubview(view);
  std::vector<UIGestureRecognizerState> states;
  auto lp = std::make_shared<UILongPressGestureRecognizer>(
      [&](auto& g) { states.push_back(g->state()); });
  view->addGestureRecognizer(lp);
  window_->touchDown({50, 50});
  // The touch is still down at 0.4 seconds and nothing has fired; at 0.4 + 0.2 = 0.6 the press has
  // begun. The required duration therefore lies between the two.
  time_->advance(0.4);
  EXPECT_TRUE(states.empty());
  time_->advance(0.2);
  EXPECT_EQ(states, (std::vector<UIGestureRecognizerState>{UIGestureRecognizerState::Began}));
  EXPECT_EQ(view->events.back(), "cancelled");
  window_->touchUp({50, 50});
  EXPECT_EQ(states.back(), UIGestureRecognizerState::Ended);
  // A short press does nothing.
  states.clear();
  window_->touchDown({50, 50});
  time_->advance(0.1);
  window_->touchUp({50, 50});
  // The clock runs well past the press duration after the finger is up, which shows that lifting
  // it early called the pending press off.
  time_->advance(1);
  EXPECT_TRUE(states.empty());
}

TEST_F(UIWindowTest, SwipeAndPanRecognizers) {
  auto view = std::make_shared<UIView>(CGRect{0, 0, 375, 400});
  root->addSubview(view);
  int lefts = 0, rights = 0;
  auto left = std::make_shared<UISwipeGestureRecognizer>([&](auto&) { lefts++; });
  left->setDirection(UISwipeGestureRecognizerDirectionLeft);
  view->addGestureRecognizer(left);
  // No direction is set here, so this one relies on right being the default. The upward swipe must
  // match neither recognizer.
  auto right = std::make_shared<UISwipeGestureRecognizer>([&](auto&) { rights++; });
  view->addGestureRecognizer(right);
  TestDriver d(window_, time_.get());
  d.swipe(view, SwipeDirection::Left, 120);
  d.swipe(view, SwipeDirection::Right, 120);
  d.swipe(view, SwipeDirection::Up, 120);
  d.swipe(view, SwipeDirection::Right, 30);  // too short
  EXPECT_EQ(lefts, 1);
  EXPECT_EQ(rights, 1);

  // The swipe recognizers go first so that the drag below is left to the pan alone.
  view->removeGestureRecognizer(left);
  view->removeGestureRecognizer(right);
  std::vector<CGPoint> translations;
  UIGestureRecognizerState last{};
  auto pan =
      std::make_shared<UIPanGestureRecognizer>([&](const std::shared_ptr<UIGestureRecognizer>& g) {
        // The view is captured by reference because it owns the recognizer; a copied shared
        // pointer would form a cycle that keeps both alive. The last translation is measured from
        // the start of the drag: 200 - 100 = 100 points down.
        translations.push_back(static_cast<UIPanGestureRecognizer&>(*g).translationInView(view));
        last = g->state();
      });
  view->addGestureRecognizer(pan);
  d.drag({100, 100}, {100, 200}, 4, 0.4);
  ASSERT_FALSE(translations.empty());
  EXPECT_EQ(translations.back(), (CGPoint{0, 100}));
  EXPECT_EQ(last, UIGestureRecognizerState::Ended);
}

TEST_F(UIWindowTest, ButtonTracksInsideAndOutside) {
  auto button = std::make_shared<UIButton>(CGRect{100, 100, 100, 50});
  button->setTitle("Go", UIControlStateNormal);
  root->addSubview(button);
  std::vector<std::string> events;
  button->addAction([&](auto&) { events.push_back("down"); }, UIControlEventTouchDown);
  button->addAction([&](auto&) { events.push_back("inside"); }, UIControlEventTouchUpInside);
  button->addAction([&](auto&) { events.push_back("outside"); }, UIControlEventTouchUpOutside);
  // The button covers x 100 to 200 and y 100 to 150. The first touch lifts at (160, 130), still
  // inside; the second lifts at y = 400, which is 250 points below the bottom edge.
  window_->touchDown({150, 125});
  EXPECT_TRUE(button->isHighlighted());
  window_->touchUp({160, 130});
  EXPECT_FALSE(button->isHighlighted());
  window_->touchDown({150, 125});
  window_->touchMove({150, 400});
  window_->touchUp({150, 400});
  EXPECT_EQ(events, (std::vector<std::string>{"down", "inside", "down", "outside"}));
  // Disabled buttons take no touches.
  button->setEnabled(false);
  events.clear();
  TestDriver(window_).tapAt({150, 125});
  EXPECT_TRUE(events.empty());
  // The lookup by title still finds the button although it is disabled.
  EXPECT_EQ(TestDriver(window_).find("Go"), button);
}

TEST_F(UIWindowTest, SliderDragSendsValuesButCodeDoesNot) {
  auto slider = std::make_shared<UISlider>(CGRect{20, 100, 300, 40});
  // The range is set before the value because values are clamped to it: 99 further down reads back
  // as 5.9.
  slider->setMinimumValue(1);
  slider->setMaximumValue(5.9f);
  slider->setValue(1);
  root->addSubview(slider);
  std::vector<float> values;
  slider->addAction(
      [&](const std::shared_ptr<UIControl>& c) {
        values.push_back(static_cast<UISlider&>(*c).value());
      },
      UIControlEventValueChanged);
  slider->setValue(3);
  EXPECT_TRUE(values.empty());
  EXPECT_FLOAT_EQ(slider->value(), 3);
  slider->setValue(99);
  EXPECT_FLOAT_EQ(slider->value(), 5.9f);
  TestDriver d(window_);
  d.slide(slider, 2.5f);
  ASSERT_FALSE(values.empty());
  // The range of 4.9 is spread over about 300 points, so the tolerance of 0.05 allows the thumb to
  // be off by about 3 points.
  EXPECT_NEAR(values.back(), 2.5f, 0.05f);
  // A touch on the track away from the thumb moves nothing.
  values.clear();
  // At 2.5 the thumb is (2.5 - 1) / 4.9, or about 31 percent, along the track, near x = 112. The
  // touch at x = 300 is far to its right.
  d.drag({300, 120}, {200, 120});
  EXPECT_TRUE(values.empty());
}

TEST_F(UIWindowTest, TextFieldTakesTypingAfterATap) {
  auto field = std::make_shared<UITextField>(CGRect{20, 100, 300, 40});
  root->addSubview(field);
  std::vector<std::string> seen;
  int began = 0, ended = 0;
  field->addAction(
      [&](const std::shared_ptr<UIControl>& c) {
        seen.push_back(static_cast<UITextField&>(*c).text());
      },
      UIControlEventEditingChanged);
  field->addAction([&](auto&) { began++; }, UIControlEventEditingDidBegin);
  field->addAction([&](auto&) { ended++; }, UIControlEventEditingDidEnd);
  EXPECT_EQ(field->text(), "");
  // The change action is already attached here. Had setting the text from code sent an event, it
  // would show up in the list of seen texts below.
  field->setText(std::nullopt);
  EXPECT_EQ(field->text(), "");
  TestDriver d(window_);
  // The accented letter takes more than one byte in UTF-8 but arrives as one change, so typing
  // goes by character and not by byte.
  d.typeText(field, "hé");
  EXPECT_EQ(seen, (std::vector<std::string>{"h", "hé"}));
  EXPECT_EQ(began, 1);
  field->deleteBackward();
  EXPECT_EQ(field->text(), "h");
  // Ending the editing on the root reaches the field further down the tree and makes it give up
  // first responder.
  root->endEditing(true);
  EXPECT_EQ(ended, 1);
  EXPECT_FALSE(field->isFirstResponder());
}

}  // namespace
}  // namespace os::ui
