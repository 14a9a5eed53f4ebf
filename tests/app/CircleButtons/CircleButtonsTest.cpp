/*
 * Checks the round controls: three buttons, a digit label and a number field. Controls are loaded
 * from small JSON interfaces built by node, because the circles are created on that path and not
 * when a control is made in code. The first tests compare radii, frames and layer settings with
 * numbers derived from the height, and later ones look at pixels and taps. Circle sizes, ring
 * widths and pixel positions depend on one another, so changing a radius or a border width affects
 * several tests.
 */
#include <gtest/gtest.h>

#include "app/CircleButtons/CircleButtonPasswordVC.h"
#include "app/CircleButtons/CircleButtonSmallVC.h"
#include "app/CircleButtons/CircleButtonVC.h"
#include "app/CircleButtons/CircleLabelPasswordView.h"
#include "app/CircleButtons/CircleNumberField.h"
#include "app/Common/Look.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

using os::ui::CGRect;
using os::ui::UIColor;
using testing::colorNear;

// Pastes its arguments into the JSON without escaping or separators, so extra has to bring its own
// leading comma. For example, node("UIView", "[0, 0, 60, 60]") gives {"root": {"class": "UIView",
// "frame": [0, 0, 60, 60]}}.
std::string node(const std::string& cls, const std::string& frame, const std::string& extra = "") {
  return R"({"root": {"class": ")" + cls + R"(", "frame": )" + frame + extra + "}}";
}

class CircleButtonsTest : public testing::AppTest {};

TEST_F(CircleButtonsTest, GeometryFollowsTheHeightAtLoadTime) {
  struct Case {
    // The inset is the distance from the outer circle's radius to the inner one's. With an outer
    // radius of 30, the four classes expect inner radii of 22, 20, 27 and 27.
    std::string cls;
    double inset;
  };
  for (const auto& c : {Case{"CircleButtonVC", 8}, Case{"CircleButtonSmallVC", 10},
                        Case{"CircleButtonPasswordVC", 3}, Case{"CircleLabelPasswordView", 3}}) {
    // Wider than high: the circles sit against the left edge.
    auto view = loadFromJSON<os::ui::UIView>(node(c.cls, "[5, 7, 90, 60]"));
    // The loader is asked for a plain UIView, so the cast that succeeds decides where the three
    // values are read. A class that matches none of them fails the test instead of passing with
    // zeros.
    double gray = 0, orange = 0;
    os::ui::CGPoint center;
    if (auto b = std::dynamic_pointer_cast<CircleButtonVC>(view))
      gray = b->circleGrayRadius, orange = b->circleOrangeRadius, center = b->centerPoint;
    else if (auto s = std::dynamic_pointer_cast<CircleButtonSmallVC>(view))
      gray = s->circleGrayRadius, orange = s->circleOrangeRadius, center = s->centerPoint;
    else if (auto p = std::dynamic_pointer_cast<CircleButtonPasswordVC>(view))
      gray = p->circleGrayRadius, orange = p->circleOrangeRadius, center = p->centerPoint;
    else if (auto l = std::dynamic_pointer_cast<CircleLabelPasswordView>(view))
      gray = l->circleGrayRadius, orange = l->circleOrangeRadius, center = l->centerPoint;
    else
      FAIL() << c.cls;
    // Half the height of 60. The width would have given 45, so the 90 by 60 frame tells the two
    // apart.
    EXPECT_EQ(gray, 30) << c.cls;
    EXPECT_EQ(orange, 30 - c.inset) << c.cls;
    // The centre is in the control's own coordinates: the frame's origin (5, 7) plays no part, and
    // x is the radius, not half the width.
    EXPECT_EQ(center, (os::ui::CGPoint{30, 30})) << c.cls;
    EXPECT_EQ(view->backgroundColor(), UIColor::clearColor()) << c.cls;
    // The outer circle: the first view added on top of the control's content.
    auto outer = view->subviews().back();
    // In these two classes another view lies above the outer circle, so it is second from the end.
    // In the password classes it is the last subview.
    if (c.cls == "CircleButtonVC" || c.cls == "CircleButtonSmallVC")
      outer = view->subviews()[view->subviews().size() - 2];
    EXPECT_EQ(outer->frame(), CGRect(0, 0, 60, 60)) << c.cls;
    EXPECT_EQ(outer->layer()->cornerRadius(), 30) << c.cls;
    // The circles cover the control. If they accepted touches, a tap would land on them and not on
    // the control, which TapsReachTheControlThroughItsCircles depends on.
    EXPECT_FALSE(outer->isUserInteractionEnabled()) << c.cls;
  }
}

TEST_F(CircleButtonsTest, EachControlDrawsItsRing) {
  auto button = loadFromJSON<CircleButtonVC>(node("CircleButtonVC", "[0, 0, 60, 60]"));
  // The inner radius is 30 - 8 = 22, so the frame starts at 30 - 22 = 8 and is 44 wide. The
  // 4-point border is drawn inward and covers radii 18 to 22.
  EXPECT_EQ(button->orangeCircle->frame(), CGRect(8, 8, 44, 44));
  EXPECT_EQ(button->orangeCircle->layer()->borderWidth(), 4);
  // A freshly loaded button has its ring in place but invisible. Selecting it changes the colour
  // and not the view tree.
  EXPECT_EQ(button->orangeCircle->layer()->borderColor(), UIColor::clearColor());
  EXPECT_EQ(button->subviews()[button->subviews().size() - 2]->backgroundColor(),
            backgroundBlack());

  auto small = loadFromJSON<CircleButtonSmallVC>(node("CircleButtonSmallVC", "[0, 0, 60, 60]"));
  auto ring = small->subviews()[small->subviews().size() - 2];
  EXPECT_EQ(ring->frame(), CGRect(0, 0, 60, 60));
  // The border is as thick as the inset, so it fills radii 20 to 30 and leaves a clear hole
  // exactly as large as the 40-point inner circle.
  EXPECT_EQ(ring->layer()->borderWidth(), 10);
  EXPECT_EQ(ring->layer()->borderColor(), backgroundBlack());
  EXPECT_EQ(ring->backgroundColor(), UIColor::clearColor());
  EXPECT_EQ(small->orangeCircle->frame(), CGRect(10, 10, 40, 40));
  EXPECT_EQ(small->orangeCircle->layer()->borderWidth(), 0);

  auto key = loadFromJSON<CircleButtonPasswordVC>(node("CircleButtonPasswordVC", "[0, 0, 60, 60]"));
  EXPECT_EQ(key->subviews().back()->layer()->borderColor(), midGray());
  EXPECT_EQ(key->subviews().back()->layer()->borderWidth(), 2);

  auto place =
      loadFromJSON<CircleLabelPasswordView>(node("CircleLabelPasswordView", "[0, 0, 60, 60]"));
  EXPECT_EQ(place->circle, place->subviews().back()) << "the drawn ring replaces the empty one";
  EXPECT_EQ(place->circle->layer()->borderColor(), accentOrange());
  EXPECT_EQ(place->circle->layer()->borderWidth(), 2);

  auto field = loadFromJSON<CircleNumberField>(node("CircleNumberField", "[0, 0, 80, 50]"));
  // Half the height again: an 80 by 50 field gets rounded ends, and a square one becomes a full
  // circle.
  EXPECT_EQ(field->layer()->cornerRadius(), 25);
  // This is the system orange, unlike the other controls, which use the palette's accentOrange.
  EXPECT_EQ(field->layer()->borderColor(), UIColor::orangeColor());
  EXPECT_EQ(field->layer()->borderWidth(), 4);
  EXPECT_TRUE(field->layer()->masksToBounds());
  EXPECT_EQ(field->backgroundColor(), UIColor::clearColor());
}

TEST_F(CircleButtonsTest, ControlsMadeInCodeDrawNothing) {
  auto button = std::make_shared<CircleButtonVC>(CGRect{0, 0, 60, 60});
  // The inner circle object exists even so, but with an empty frame and no parent. Code that reads
  // orangeCircle can do so on either kind of button.
  EXPECT_EQ(button->circleGrayRadius, 0);
  EXPECT_EQ(button->orangeCircle->frame(), CGRect());
  EXPECT_EQ(button->orangeCircle->superview(), nullptr);
}

TEST_F(CircleButtonsTest, SelectionShowsAndHidesTheOrangeRing) {
  auto button = loadFromJSON<CircleButtonVC>(node("CircleButtonVC", "[0, 0, 60, 60]"));
  // Reads the colour afresh at each call, so the checks see the state after the latest change.
  auto ring = [&] { return button->orangeCircle->layer()->borderColor(); };
  // updateSelection flips the state and answers the new one, while setButtonSelected stores the
  // value it is given. Callers that may repeat a value need the second.
  EXPECT_TRUE(button->updateSelection());
  EXPECT_EQ(ring(), accentOrange());
  EXPECT_FALSE(button->updateSelection());
  EXPECT_EQ(ring(), UIColor::clearColor());
  button->setButtonSelected(true);
  button->setButtonSelected(true);
  EXPECT_TRUE(button->buttonSelected) << "setting does not toggle";
  EXPECT_EQ(ring(), accentOrange());
  button->setButtonSelected(false);
  EXPECT_EQ(ring(), UIColor::clearColor());
}

TEST_F(CircleButtonsTest, DrawnRingsAndDiscs) {
  // The 60-point frames put the centres at x = 50, 130, 210 and 290 on the row y = 130, and at x =
  // 50 and 130 on the row y = 230. The colour checks below write their points as offsets from
  // these centres.
  auto selected = loadFromJSON<CircleButtonVC>(node("CircleButtonVC", "[20, 100, 60, 60]"));
  auto plain = loadFromJSON<CircleButtonVC>(node("CircleButtonVC", "[100, 100, 60, 60]"));
  auto small = loadFromJSON<CircleButtonSmallVC>(node("CircleButtonSmallVC", "[180, 100, 60, 60]"));
  auto key = loadFromJSON<CircleButtonPasswordVC>(node(
      "CircleButtonPasswordVC", "[260, 100, 60, 60]", R"(, "title": "7", "titleColor": "black")"));
  auto place = loadFromJSON<CircleLabelPasswordView>(
      node("CircleLabelPasswordView", "[20, 200, 60, 60]",
           R"(, "text": "4", "textColor": "black", "textAlignment": "center")"));
  auto field = loadFromJSON<CircleNumberField>(node("CircleNumberField", "[100, 200, 60, 60]"));
  // Goes first because it sets up the host view that the other controls are then added to.
  showView(selected);
  for (auto& v : std::vector<std::shared_ptr<os::ui::UIView>>{plain, small, key, place, field})
    host->view()->addSubview(v);
  // The background of the test screen, to tell clear from drawn.
  host->view()->setBackgroundColor(UIColor::whiteColor());
  selected->setButtonSelected(true);
  driver->savePNG(testing::outputPath("circle_controls.png"));

  // Selected: disc, orange ring 18-22 points from the centre, disc again.
  EXPECT_TRUE(colorNear(colorAt({50, 130}), backgroundBlack()));
  // The ring covers radii 18 to 22, so 20 is its middle. The check at 25 falls between the ring
  // and the disc's edge at 30.
  EXPECT_TRUE(colorNear(colorAt({50 + 20, 130}), accentOrange()));
  EXPECT_TRUE(colorNear(colorAt({50, 130 - 20}), accentOrange()));
  EXPECT_TRUE(colorNear(colorAt({50 + 25, 130}), backgroundBlack()));
  // Both offsets from the centre are 29, which makes about 41 points in a straight line, well
  // outside the radius of 30.
  EXPECT_TRUE(colorNear(colorAt({21, 101}), UIColor::whiteColor())) << "outside the circle";
  // Unselected: the plain disc.
  EXPECT_TRUE(colorNear(colorAt({130 + 20, 130}), backgroundBlack()));
  // Small: a thick dark ring, open in the middle.
  EXPECT_TRUE(colorNear(colorAt({210 + 25, 130}), backgroundBlack()));
  EXPECT_TRUE(colorNear(colorAt({210, 130}), UIColor::whiteColor()));
  // PIN key: a thin grey ring around its title.
  EXPECT_TRUE(colorNear(colorAt({290 + 29, 130}), midGray(), 12));
  // A radius of 20 is clear of the centred title and inside the ring, which covers 28 to 30. White
  // there shows that the key has no filled disc.
  EXPECT_TRUE(colorNear(colorAt({290 + 20, 130}), UIColor::whiteColor()));
  // Digit place: a thin orange ring.
  EXPECT_TRUE(colorNear(colorAt({50 + 29, 230}), accentOrange(), 12));
  // Number field: a system-orange circle border, clipped at the corners.
  EXPECT_TRUE(colorNear(colorAt({130 + 28, 230}), UIColor::orangeColor(), 12));
  EXPECT_TRUE(colorNear(colorAt({101, 201}), UIColor::whiteColor()));
}

TEST_F(CircleButtonsTest, TapsReachTheControlThroughItsCircles) {
  auto button = loadFromJSON<CircleButtonVC>(node("CircleButtonVC", "[100, 100, 60, 60]"));
  showView(button);
  bool selected = false;
  // The action does the toggling. If the button also flipped itself on a tap, updateSelection
  // would flip it back and the first check would see false.
  button->addAction(
      [&](const std::shared_ptr<os::ui::UIControl>&) { selected = button->updateSelection(); },
      os::ui::UIControlEventTouchUpInside);
  driver->tap(button);
  EXPECT_TRUE(selected);
  EXPECT_TRUE(colorNear(colorAt({130 + 20, 130}), accentOrange()));
  driver->tap(button);
  EXPECT_FALSE(selected);
  EXPECT_TRUE(colorNear(colorAt({130 + 20, 130}), backgroundBlack()));
}

}  // namespace
}  // namespace app
