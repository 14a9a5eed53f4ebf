/*
 * Checks loading, playback and drawing of an animation view with the two-second "square"
 * animation. The playback test moves the fixture's clock by hand and reads progress as a share of
 * that duration, while the drawing test sets progress directly and samples pixels.
 */
#include "UiTestSupport.h"
#include "os/ui/AnimationView.h"
#include "os/ui/Renderer.h"

namespace os::ui {
namespace {

using testing::UiTest;

class AnimationViewTest : public UiTest {};

TEST_F(AnimationViewTest, LoadsByNameThroughTheSharedCache) {
  // The shared cache can hold entries from earlier loads, so it is emptied first; the size of 1
  // below then counts this test's animation alone.
  LRUAnimationCache::sharedCache()->clearCache();
  auto view = std::make_shared<AnimationView>("square");
  ASSERT_TRUE(view->animation());
  EXPECT_EQ(view->animation()->totalFrames(), 60u);
  EXPECT_DOUBLE_EQ(view->animation()->duration(), 2);
  EXPECT_EQ(view->frame().size, (CGSize{100, 100}));
  auto again = std::make_shared<AnimationView>("square");
  EXPECT_EQ(again->animation(), view->animation());
  EXPECT_EQ(LRUAnimationCache::sharedCache()->cacheSize(), 1u);

  auto empty = std::make_shared<AnimationView>("");
  EXPECT_FALSE(empty->animation());
  // Both flags start opposite to the expected values and no clock step follows, so play must call
  // back with false before it returns.
  bool called = false, finished = true;
  empty->play([&](bool f) { called = true, finished = f; });
  EXPECT_TRUE(called);
  EXPECT_FALSE(finished);
}

TEST_F(AnimationViewTest, ProgressFollowsTheClock) {
  auto view = std::make_shared<AnimationView>("square");
  std::vector<bool> done;
  view->play([&](bool f) { done.push_back(f); });
  EXPECT_TRUE(view->isAnimationPlaying());
  time_->advance(0.5);
  EXPECT_NEAR(view->currentProgress(), 0.25, 1e-9);
  time_->advance(1.5);
  EXPECT_EQ(done, std::vector<bool>{true});
  EXPECT_FALSE(view->isAnimationPlaying());
  EXPECT_DOUBLE_EQ(view->currentProgress(), 1);

  view->setLoopMode(LottieLoopMode::Loop);
  view->play();
  // With a 2 s duration, 2.5 s is one full loop plus 0.5 s, and 0.5 / 2 gives 0.25.
  time_->advance(2.5);
  EXPECT_NEAR(view->currentProgress(), 0.25, 1e-9);
  EXPECT_TRUE(view->isAnimationPlaying());
  view->stop();
  EXPECT_DOUBLE_EQ(view->currentProgress(), 0);
  EXPECT_EQ(done.size(), 1u);
}

TEST_F(AnimationViewTest, DrawsTheFrameOfTheMoment) {
  auto view = std::make_shared<AnimationView>("square");
  view->setFrame({0, 0, 100, 100});
  view->setCurrentProgress(0);
  auto img = Renderer::renderView(view);
  EXPECT_TRUE(img->colorAtPoint({10, 50}).isApproximately(UIColor::redColor()));
  EXPECT_EQ(img->colorAtPoint({90, 50}).alpha(), 0);
  view->setCurrentProgress(1);
  img = Renderer::renderView(view);
  EXPECT_EQ(img->colorAtPoint({10, 50}).alpha(), 0);
  EXPECT_TRUE(img->colorAtPoint({90, 50}).isApproximately(UIColor::redColor()));
}

}  // namespace
}  // namespace os::ui
