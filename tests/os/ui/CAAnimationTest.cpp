/*
 * Drives layer animations with a hand-moved clock and compares two states of the same layer: the
 * model, which UIView setters change at once, and presentationState, which gives the value shown
 * at the current time. The cases run from UIView block animations through CABasicAnimation
 * replacement under one key to POP animations, which leave their end value in the model and can be
 * paused or restarted from their delegate.
 */
#include "UiTestSupport.h"
#include "os/ui/CAAnimation.h"
#include "os/ui/CALayer.h"
#include "os/ui/POPAnimation.h"
#include "os/ui/UIView.h"

namespace os::ui {
namespace {

using testing::UiTest;

class CAAnimationTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The window has to be shown first because its root view takes the test view, and a view
    // outside a window would not animate.
    showWindow(std::make_shared<UIViewController>());
    view = std::make_shared<UIView>(CGRect{0, 0, 100, 100});
    window_->rootViewController()->view()->addSubview(view);
  }
  std::shared_ptr<UIView> view;
};

TEST_F(CAAnimationTest, ViewAnimationSetsTheModelAtOnceAndDrawsAlongTheClock) {
  view->setAlpha(0);
  bool done = false;
  UIView::animateWithDuration(
      0.5, [&] { view->setAlpha(1); }, [&](bool finished) { done = finished; });
  EXPECT_EQ(view->alpha(), 1);
  EXPECT_DOUBLE_EQ(view->layer()->presentationState().opacity, 0);
  time_->advance(0.25);
  // Ease in and out: half way through time is half way through the change.
  EXPECT_NEAR(view->layer()->presentationState().opacity, 0.5, 0.01);
  EXPECT_FALSE(done);
  time_->advance(0.25);
  EXPECT_TRUE(done);
  EXPECT_DOUBLE_EQ(view->layer()->presentationState().opacity, 1);
  EXPECT_TRUE(view->layer()->animationKeys().empty());
}

TEST_F(CAAnimationTest, OnlyViewsInAWindowAnimateAndNothingChangedCompletesSoon) {
  auto loose = std::make_shared<UIView>(CGRect{0, 0, 10, 10});
  int completions = 0;
  UIView::animateWithDuration(
      1, [&] { loose->setAlpha(0.2); }, [&](bool) { completions++; });
  EXPECT_DOUBLE_EQ(loose->layer()->presentationState().opacity, 0.2);
  // The loose view starts no animation, so the completion comes with the pending work and does not
  // wait for the clock to be advanced by 1 s.
  time_->runUntilIdle();
  EXPECT_EQ(completions, 1);
  UIView::performWithoutAnimation([&] { view->setAlpha(0.3); });
  EXPECT_DOUBLE_EQ(view->layer()->presentationState().opacity, 0.3);
}

TEST_F(CAAnimationTest, FramesAndColoursInterpolate) {
  view->setBackgroundColor(UIColor::blackColor());
  // The linear curve makes the halfway values easy to work out: x goes from 0 to 100 and so stands
  // at 50, and black to white gives 0.5.
  UIView::animateWithDuration(1, 0, UIViewAnimationOptionCurveLinear, [&] {
    view->setFrame({100, 0, 100, 100});
    view->setBackgroundColor(UIColor::whiteColor());
  });
  time_->advance(0.5);
  auto s = view->layer()->presentationState();
  EXPECT_NEAR(s.frame().origin.x, 50, 0.01);
  EXPECT_NEAR(s.backgroundColor->red(), 0.5, 0.01);
  EXPECT_EQ(view->frame().origin.x, 100);
}

TEST_F(CAAnimationTest, TimingFunctions) {
  auto linear = CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionLinear);
  auto ease = CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseInEaseOut);
  auto in = CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseIn);
  EXPECT_DOUBLE_EQ(linear->solve(0.3), 0.3);
  EXPECT_NEAR(ease->solve(0.5), 0.5, 1e-6);
  EXPECT_LT(ease->solve(0.2), 0.2);
  EXPECT_LT(in->solve(0.5), 0.5);
  EXPECT_DOUBLE_EQ(ease->solve(1), 1);
}

TEST_F(CAAnimationTest, ReplacedAnimationReportsUnfinished) {
  struct Delegate : CAAnimationDelegate {
    std::vector<bool> stops;
    void animationDidStop(const std::shared_ptr<CAAnimation>&, bool finished) override {
      stops.push_back(finished);
    }
  };
  auto d = std::make_shared<Delegate>();
  auto a = CABasicAnimation::animationWithKeyPath("opacity");
  a->setFromValue(0.0);
  a->setToValue(1.0);
  a->setDuration(1);
  a->setDelegate(d);
  view->layer()->addAnimation(a, "fade");
  auto b = CABasicAnimation::animationWithKeyPath("opacity");
  b->setDuration(1);
  b->setDelegate(d);
  // Adding b under the key that a already uses ends a early, which the delegate hears as finished
  // = false; b then runs its own second and reports true.
  view->layer()->addAnimation(b, "fade");
  time_->runUntilIdle();
  EXPECT_EQ(d->stops, std::vector<bool>{false});
  time_->advance(1);
  EXPECT_EQ(d->stops, (std::vector<bool>{false, true}));
}

// Swings back and forth forever from its stop callback, as the sensitivity
// screen's phone does.
struct Swinger : POPAnimationDelegate, std::enable_shared_from_this<Swinger> {
  std::shared_ptr<POPBasicAnimation> anim =
      POPBasicAnimation::animationWithPropertyNamed(kPOPLayerRotation);
  std::weak_ptr<CALayer> layer;
  bool right = true;
  double duration = 0.5;
  int stops = 0;
  void restart() {
    anim->setTimingFunction(CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionLinear));
    anim->setDuration(duration);
    anim->setFromValue(right ? -0.1 : 0.1);
    anim->setToValue(right ? 0.1 : -0.1);
    // weak_from_this gives a usable pointer only while a shared_ptr owns the Swinger, so create it
    // with make_shared as the test does.
    anim->setDelegate(weak_from_this());
    if (auto l = layer.lock()) l->pop_addAnimation(anim, "phoneAnimation");
  }
  void pop_animationDidStop(const std::shared_ptr<POPAnimation>&, bool) override {
    stops++;
    // Turning round before the restart makes the next swing begin where this one ended: -0.1 to
    // 0.1, then 0.1 to -0.1.
    right = !right;
    restart();
  }
};

TEST_F(CAAnimationTest, PopAnimationSwingsOnTheClockAndRestartsFromItsDelegate) {
  auto s = std::make_shared<Swinger>();
  s->layer = view->layer();
  EXPECT_TRUE(s->anim->paused());
  s->restart();
  EXPECT_FALSE(s->anim->paused());
  // Half of the 0.5 s linear swing from -0.1 to 0.1 is angle 0.
  time_->advance(0.25);
  EXPECT_NEAR(view->layer()->presentationState().transform.rotationAngle(), 0, 0.02);
  time_->advance(0.25);
  EXPECT_EQ(s->stops, 1);
  EXPECT_NEAR(view->transform().rotationAngle(), 0.1, 1e-9);  // the model took the end value
  time_->advance(0.5);
  EXPECT_EQ(s->stops, 2);
  EXPECT_NEAR(view->layer()->presentationState().transform.rotationAngle(), -0.1, 1e-9);
  // A duration of zero or less still takes a frame per swing.
  s->duration = -0.2;
  // The running swing was started with 0.5 s and must end before restart picks up the new
  // duration. The count is taken after that, and one more second then holds about 60 stops, one
  // per frame.
  time_->advance(0.5);
  int before = s->stops;
  time_->advance(1);
  EXPECT_NEAR(s->stops - before, 60, 2);
}

TEST_F(CAAnimationTest, PopPauseFreezesAndResumes) {
  auto a = POPBasicAnimation::animationWithPropertyNamed(kPOPLayerOpacity);
  a->setFromValue(0.0);
  a->setToValue(1.0);
  a->setDuration(1);
  a->setTimingFunction(CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionLinear));
  view->layer()->pop_addAnimation(a, "fade");
  time_->advance(0.4);
  a->setPaused(true);
  // Paused time does not count: 0.4 s before the pause plus 0.3 s after it gives 0.7, and a
  // further 0.3 s completes the 1 s run.
  time_->advance(5);
  EXPECT_NEAR(view->layer()->presentationState().opacity, 0.4, 1e-6);
  a->setPaused(false);
  time_->advance(0.3);
  EXPECT_NEAR(view->layer()->presentationState().opacity, 0.7, 1e-6);
  time_->advance(0.3);
  EXPECT_TRUE(view->layer()->pop_animationKeys().empty());
  EXPECT_TRUE(a->paused());
}

}  // namespace
}  // namespace os::ui
