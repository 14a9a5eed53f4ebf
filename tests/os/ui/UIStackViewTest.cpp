/*
 * Checks the frames a stack view gives its arranged views under different distributions, and how a
 * paging scroll view comes to rest. Layout is explicit: a test changes a property, asks for a
 * layout pass and then reads the frames. The scroll view instead settles on the test clock, after
 * the finger has lifted, and its delegate records where.
 */
#include "UiTestSupport.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UIScrollView.h"
#include "os/ui/UIStackView.h"

namespace os::ui {
namespace {

using testing::UiTest;

class UIStackViewTest : public UiTest {};

TEST_F(UIStackViewTest, ArrangesFixedSizedViewsAndSkipsHiddenOnes) {
  auto stack = std::make_shared<UIStackView>(CGRect{0, 0, 300, 45});
  stack->setSpacing(10);
  stack->setAlignment(UIStackViewAlignment::Center);
  std::vector<std::shared_ptr<UIImageView>> icons;
  for (int i = 0; i < 3; i++) {
    auto icon = std::make_shared<UIImageView>();
    stack->addArrangedSubview(icon);
    icon->autoSetDimensionsToSize({45, 45});
    icons.push_back(icon);
  }
  stack->setDistribution(UIStackViewDistribution::EqualSpacing);
  stack->layoutIfNeeded();
  EXPECT_EQ(icons[0]->frame(), (CGRect{0, 0, 45, 45}));
  // EqualSpacing ignores the set spacing when there is more room: 300 - 3 x 45 = 165 is split into
  // two gaps of 82.5, so the last icon starts at 2 x (45 + 82.5) = 255.
  EXPECT_EQ(icons[2]->frame(), (CGRect{255, 0, 45, 45}));
  stack->setDistribution(UIStackViewDistribution::Fill);
  stack->layoutIfNeeded();
  EXPECT_EQ(icons[1]->frame(), (CGRect{55, 0, 45, 45}));
  // Three icons and two gaps: 3 x 45 + 2 x 10 = 155.
  EXPECT_EQ(stack->intrinsicContentSize(), (CGSize{155, 45}));
  icons[1]->setHidden(true);
  stack->sizeToFit();
  stack->layoutIfNeeded();
  // A hidden view gives up its gap as well as its width: 2 x 45 + 10 = 100, and the last icon
  // moves up to 55.
  EXPECT_EQ(stack->frame().size, (CGSize{100, 45}));
  EXPECT_EQ(icons[2]->frame().origin.x, 55);
  // Removed from the arrangement, a view stays a subview.
  stack->removeArrangedSubview(icons[0]);
  EXPECT_EQ(stack->arrangedSubviews().size(), 2u);
  EXPECT_EQ(icons[0]->superview(), stack);
}

TEST_F(UIStackViewTest, FillEquallyInAColumn) {
  auto stack = std::make_shared<UIStackView>(CGRect{0, 0, 100, 300});
  stack->setAxis(UILayoutConstraintAxis::Vertical);
  stack->setDistribution(UIStackViewDistribution::FillEqually);
  stack->setSpacing(15);
  for (int i = 0; i < 3; i++) stack->addArrangedSubview(std::make_shared<UIView>());
  stack->layoutIfNeeded();
  // Two gaps of 15 leave 270, or 90 for each view; the third starts at 2 x (90 + 15) = 210.
  EXPECT_EQ(stack->arrangedSubviews()[2]->frame(), (CGRect{0, 210, 100, 90}));
}

struct PageDelegate : UIScrollViewDelegate {
  std::vector<CGFloat> ends;
  void scrollViewDidEndDecelerating(const std::shared_ptr<UIScrollView>& sv) override {
    ends.push_back(sv->contentOffset().x);
  }
};

TEST_F(UIStackViewTest, PagingScrollViewSettlesOnAPageOnTheClock) {
  showWindow(std::make_shared<UIViewController>());
  auto strip = std::make_shared<UIScrollView>(CGRect{0, 100, 300, 200});
  strip->setContentSize({1500, 200});
  strip->setPagingEnabled(true);
  auto delegate = std::make_shared<PageDelegate>();
  strip->setDelegate(delegate);
  window_->rootViewController()->view()->addSubview(strip);
  TestDriver d(window_, time_.get());
  // The finger moves 170 to the left, past half of the 300 wide page, so the nearest page is the
  // one at 300.
  d.drag({250, 200}, {80, 200}, 10, 0.5);  // slow: settles on the nearest page
  EXPECT_TRUE(delegate->ends.empty());
  time_->advance(0.3);
  ASSERT_EQ(delegate->ends.size(), 1u);
  EXPECT_EQ(delegate->ends[0], 300);
  // Only 50 this time, which a slow drag would lose again; the speed carries it from 300 to 600.
  d.drag({250, 200}, {200, 200}, 2, 0);  // a quick flick goes one page on
  time_->advance(0.3);
  EXPECT_EQ(strip->contentOffset().x, 600);
  d.drag({50, 200}, {290, 200}, 10, 0.5);
  d.drag({50, 200}, {290, 200}, 10, 0.5);
  // Three drags of 240 ask for 720 in all, more than the 600 there is to go back.
  d.drag({50, 200}, {290, 200}, 10, 0.5);
  time_->advance(0.3);
  EXPECT_EQ(strip->contentOffset().x, 0);  // never beyond the content
}

}  // namespace
}  // namespace os::ui
