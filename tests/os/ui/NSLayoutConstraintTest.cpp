/*
 * Lays out views under a 300 by 500 root and compares the resulting frames with sums done by hand.
 * Constraints come by three routes, visual format strings, edge and axis helpers, and anchors, and
 * their effect is read after root's layoutIfNeeded(). Autoresizing masks need no such call: the
 * child's frame is right as soon as the parent's has been set.
 */
#include "UiTestSupport.h"
#include "os/ui/NSLayoutConstraint.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIView.h"

namespace os::ui {
namespace {

using testing::UiTest;

class NSLayoutConstraintTest : public UiTest {
 protected:
  std::shared_ptr<UIView> root = std::make_shared<UIView>(CGRect{0, 0, 300, 500});
  std::shared_ptr<UIView> add(CGRect f = {}) {
    auto v = std::make_shared<UIView>(f);
    root->addSubview(v);
    return v;
  }
};

TEST_F(NSLayoutConstraintTest, VisualFormatPinsToTheEdges) {
  auto child = add();
  child->setTranslatesAutoresizingMaskIntoConstraints(false);
  std::map<std::string, std::shared_ptr<UIView>> views{{"childView", child}};
  // Each string yields two constraints: a left and a right pin here, a top gap of 20 and a height
  // of 100 in the vertical one.
  auto h = NSLayoutConstraint::constraintsWithVisualFormat("H:|[childView]|", 0, {}, views);
  auto v =
      NSLayoutConstraint::constraintsWithVisualFormat("V:|-(20)-[childView(==100)]", 0, {}, views);
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(v.size(), 2u);
  root->addConstraints(h);
  root->addConstraints(v);
  root->layoutIfNeeded();
  EXPECT_EQ(child->frame(), (CGRect{0, 20, 300, 100}));
  // The pins follow the parent's size.
  root->setFrame({0, 0, 200, 400});
  root->layoutIfNeeded();
  EXPECT_EQ(child->frame(), (CGRect{0, 20, 200, 100}));
}

TEST_F(NSLayoutConstraintTest, PureLayoutPinsToSiblingsAndCentres) {
  auto top = add();
  auto below = add();
  top->autoPinEdgeToSuperviewEdge(ALEdge::Top, 10);
  top->autoPinEdgeToSuperviewEdge(ALEdge::Left, 30);
  // The right pin is an inset from the right edge, so the width becomes 300 - 30 - 30 = 240.
  top->autoPinEdgeToSuperviewEdge(ALEdge::Right, 30);
  top->autoSetDimension(ALDimension::Height, 50);
  // top ends at 10 + 50 = 60, which puts below at y 68; centring gives it x (300 - 100) / 2 = 100.
  below->autoPinEdge(ALEdge::Top, ALEdge::Bottom, top, 8);
  below->autoSetDimensionsToSize({100, 40});
  below->autoAlignAxisToSuperviewAxis(ALAxis::Vertical);
  root->layoutIfNeeded();
  EXPECT_EQ(top->frame(), (CGRect{30, 10, 240, 50}));
  EXPECT_EQ(below->frame(), (CGRect{100, 68, 100, 40}));
}

TEST_F(NSLayoutConstraintTest, AnchorsIntrinsicSizesAndConstantChanges) {
  auto label = std::make_shared<UILabel>();
  label->setText("Hello");
  root->addSubview(label);
  label->setTranslatesAutoresizingMaskIntoConstraints(false);
  label->centerXAnchor().constraintEqualToAnchor(root->centerXAnchor())->setActive(true);
  auto top =
      label->topAnchor().constraintEqualToAnchor(root->safeAreaLayoutGuide()->topAnchor(), 25);
  top->setActive(true);
  root->layoutIfNeeded();
  CGSize s = label->intrinsicContentSize();
  EXPECT_GT(s.width, 0);
  // No constraint gives a size, so width and height come from the text, and x is half that width
  // left of the centre at 150.
  EXPECT_EQ(label->frame(), (CGRect{150 - s.width / 2, 25, s.width, s.height}));
  // An active constraint takes a new constant without being activated again; the next layout moves
  // the label.
  top->setConstant(40);
  root->layoutIfNeeded();
  EXPECT_EQ(label->frame().origin.y, 40);
  top->setActive(false);
  EXPECT_FALSE(top->isActive());
  EXPECT_EQ(top->installedOn(), nullptr);
}

TEST_F(NSLayoutConstraintTest, TransformedViewsKeepTheirSize) {
  auto circle = add();
  circle->autoSetDimensionsToSize({100, 100});
  circle->autoCenterInSuperview();
  circle->setTransform(CGAffineTransformMakeRotation(0.5));
  root->layoutIfNeeded();
  // The size is read from bounds because a frame enclosing the rotated square would measure 100
  // cos 0.5 + 100 sin 0.5, about 136, on each side.
  EXPECT_EQ(circle->bounds().size, (CGSize{100, 100}));
  EXPECT_EQ(circle->center(), (CGPoint{150, 250}));
}

TEST_F(NSLayoutConstraintTest, AutoresizingMasksFollowTheParent) {
  auto bar = add({0, 450, 300, 50});
  // The parent grows by 100 both ways. The bar takes that as width and as space above it, so y
  // goes from 450 to 550 and the height stays 50.
  bar->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleTopMargin);
  root->setFrame({0, 0, 400, 600});
  EXPECT_EQ(bar->frame(), (CGRect{0, 550, 400, 50}));
}

using NSLayoutConstraintDeathTest = NSLayoutConstraintTest;
// gtest runs suites whose names end in DeathTest before the others. The unknown name has to end
// the process with this text on stderr; a thrown exception would fail the test.
TEST_F(NSLayoutConstraintDeathTest, UnknownViewInAVisualFormatStops) {
  EXPECT_DEATH(NSLayoutConstraint::constraintsWithVisualFormat("H:|[nope]|", 0, {}, {}),
               "unknown view nope");
}

}  // namespace
}  // namespace os::ui
