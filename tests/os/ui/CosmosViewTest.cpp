/*
 * Checks a star rating view from both ends: how a touch becomes a rating, and how a rating becomes
 * pixels. The touches go through a driver on a shown window, while the drawing test renders the
 * view alone, outside any window. Both change the view's settings in place through settings().
 */
#include "UiTestSupport.h"
#include "os/ui/CosmosView.h"
#include "os/ui/Renderer.h"
#include "os/ui/TestDriver.h"

namespace os::ui {
namespace {

using testing::UiTest;

class CosmosViewTest : public UiTest {};

TEST_F(CosmosViewTest, TouchRatesWholeStarsAtLeastOne) {
  showWindow(std::make_shared<UIViewController>());
  auto stars = std::make_shared<CosmosView>(CGRect{0, 100, 250, 60});
  stars->setContentMode(UIViewContentMode::Center);
  stars->setRating(0);
  stars->settings().starSize = 30;
  stars->settings().starMargin = 20;
  window_->rootViewController()->view()->addSubview(stars);
  // Five stars of 30 with margins of 20 make 230 points, centred: from x 10.
  EXPECT_EQ(stars->intrinsicContentSize(), (CGSize{230, 30}));
  std::vector<double> finished;
  stars->didFinishTouchingCosmos = [&](double r) { finished.push_back(r); };
  TestDriver d(window_);
  d.tapAt({10 + 50 * 3 + 15, 130});  // inside the fourth star
  EXPECT_DOUBLE_EQ(stars->rating(), 4);
  d.tapAt({2, 130});  // before the first star: the minimum
  EXPECT_DOUBLE_EQ(stars->rating(), 1);
  // The last star ends at 10 + 230 = 240, so this touch lies past it and still counts as five.
  d.tapAt({245, 130});
  EXPECT_EQ(finished, (std::vector<double>{4, 1, 5}));
  // With updateOnTouch off, the tap at x 60 leaves the rating at 5.
  stars->settings().updateOnTouch = false;
  d.tapAt({60, 130});
  EXPECT_DOUBLE_EQ(stars->rating(), 5);
}

TEST_F(CosmosViewTest, DrawsFilledAndEmptyImages) {
  auto stars = std::make_shared<CosmosView>(CGRect{0, 0, 100, 20});
  stars->settings().filledImage = UIImage::imageNamed("red");
  stars->settings().totalStars = 3;
  stars->settings().starSize = 20;
  stars->settings().starMargin = 10;
  // The stars start at x 0, 30 and 60, so the samples at 5, 35 and 65 fall in one star each, the
  // first two of them filled.
  stars->setRating(2);
  auto img = Renderer::renderView(stars);
  EXPECT_TRUE(img->colorAtPoint({5, 5}).isApproximately(UIColor::redColor()));
  EXPECT_TRUE(img->colorAtPoint({35, 5}).isApproximately(UIColor::redColor()));
  EXPECT_EQ(img->colorAtPoint({65, 5}).alpha(),
            0);  // empty star without an image: a clear star outline
}

}  // namespace
}  // namespace os::ui
