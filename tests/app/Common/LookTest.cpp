/*
 * Checks the shared look of the app: palette colours, font, numbered label and view styles, colour
 * arithmetic and the delayed volume change. Most tests run a table of cases, in which a row gives
 * an input and the values expected after applying it to fresh views. Style functions take a list
 * of views and change them in place, so the tests also look at what a style leaves alone and where
 * it stops. The volume tests use the app fixture because they need to control time.
 */
#include <gtest/gtest.h>

#include "app/Common/Look.h"
#include "os/device/SystemVolume.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIImage.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

using os::ui::UIColor;
using testing::colorNear;

TEST(PaletteTest, ColoursAreTheTableValuesAndMadeOnce) {
  // The table holds red, green and blue on the 0-255 scale but alpha on 0-1. A row such as 55, 55,
  // 55, 0.3 is therefore divided by 255 in three places and not in the fourth.
  struct Case {
    const UIColor& (*color)();
    double r, g, b, a;
  };
  const Case cases[] = {
      {accentOrange, 245, 166, 35, 1},
      {backgroundBlack, 10, 10, 10, 1},
      {tileGray, 30, 32, 32, 1},
      {darkGray, 55, 55, 55, 1},
      {pressedGray, 55, 55, 55, 0.3},
      {midGray, 130, 130, 130, 1},
      {midGrayHalf, 130, 130, 130, 0.5},
      {textGray, 200, 200, 200, 1},
      {secondaryTextGray, 100, 100, 100, 1},
      {dimTextGray, 60, 60, 60, 1},
  };
  for (const auto& c : cases) {
    const UIColor& color = c.color();
    EXPECT_DOUBLE_EQ(color.red(), c.r / 255);
    EXPECT_DOUBLE_EQ(color.green(), c.g / 255);
    EXPECT_DOUBLE_EQ(color.blue(), c.b / 255);
    EXPECT_DOUBLE_EQ(color.alpha(), c.a);
    // Compares the addresses from two calls, which shows that the function answers a reference to
    // one lasting object and not a new colour.
    EXPECT_EQ(&color, &c.color()) << "one shared constant";
  }
}

TEST(LookTest, AppFontIsTheRoundedFace) {
  auto font = appFont(20);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->fontName(), "VarelaRound-Regular");
  EXPECT_EQ(font->pointSize(), 20);
}

TEST(LookTest, LabelStylesSetColourAndFont) {
  struct Case {
    LabelStyle style;
    UIColor color;
    double size;
  };
  const Case cases[] = {
      {LabelStyle::style0, textGray(), 15},
      {LabelStyle::style1, textGray(), 20},
      {LabelStyle::style2, secondaryTextGray(), 13},
      {LabelStyle::style3, textGray(), 13},
      {LabelStyle::style4, dimTextGray(), 9},
      {LabelStyle::style5, dimTextGray(), 13},
      {LabelStyle::style6, textGray(), 20},
      {LabelStyle::style7, textGray(), 20},
      {LabelStyle::style8, textGray(), 30},
      {LabelStyle::style9, UIColor::whiteColor(), 25},
      {LabelStyle::style10, textGray(), 12},
      {LabelStyle::style11, textGray(), 14},
  };
  for (const auto& c : cases) {
    // Two labels go in together, so a style that reached just the first of the list would fail.
    auto a = std::make_shared<os::ui::UILabel>();
    auto b = std::make_shared<os::ui::UILabel>();
    Look::styleLabel({a, b}, c.style);
    for (auto& label : {a, b}) {
      EXPECT_EQ(label->textColor(), c.color) << int(c.style);
      EXPECT_EQ(label->font()->fontName(), "VarelaRound-Regular");
      EXPECT_EQ(label->font()->pointSize(), c.size) << int(c.style);
    }
  }
}

TEST(LookTest, EmptyListsAndUnknownStylesChangeNothing) {
  Look::styleLabel({}, LabelStyle::style1);
  Look::styleButton({}, ViewStyle::style3);
  auto label = std::make_shared<os::ui::UILabel>();
  // 12 is the first number after style11, and 8 further down is the first after style7. Such
  // values have to fall through without touching the view, so the label keeps its default black
  // text and the view still has no background.
  Look::styleLabel({label}, LabelStyle(12));
  EXPECT_EQ(label->textColor(), UIColor::blackColor());
  auto view = std::make_shared<os::ui::UIView>();
  Look::styleButton({view}, ViewStyle(8));
  EXPECT_FALSE(view->backgroundColor().has_value());
}

struct ViewLook {
  // Empty when the view has never been given a background, which is different from a clear one.
  std::optional<UIColor> background;
  double cornerRadius;
  double borderWidth;
  double shadowOpacity;
  double shadowRadius;
};

ViewLook lookOf(const os::ui::UIView& v) {
  auto& l = *v.layer();
  return {v.backgroundColor(), l.cornerRadius(), l.borderWidth(), l.shadowOpacity(),
          l.shadowRadius()};
}

TEST(LookTest, ViewStylesOnButtons) {
  struct Case {
    ViewStyle style;
    // The same idea holds for the corner radius: the 7 in the style0 row is the value the test
    // sets beforehand, so that style does not touch corners. A shadow radius of 3 is the layer's
    // default.
    std::optional<UIColor> background;  // nullopt: left as it was (red)
    double cornerRadius, borderWidth, shadowOpacity, shadowRadius;
  };
  const Case cases[] = {
      {ViewStyle::style0, backgroundBlack(), 7, 0, 0, 3},
      {ViewStyle::style1, tileGray(), 20, 0, 0, 3},
      {ViewStyle::style2, tileGray(), 15, 0, 0, 3},
      {ViewStyle::style3, accentOrange(), 10, 0, 0.2, 10},
      {ViewStyle::style4, tileGray(), 10, 0, 0, 3},
      {ViewStyle::style5, darkGray(), 20, 0, 0, 3},
      {ViewStyle::style6, std::nullopt, 15, 1.5, 0, 3},
      {ViewStyle::style7, tileGray(), 15, 0, 0.5, 5},
  };
  for (const auto& c : cases) {
    auto button = std::make_shared<os::ui::UIButton>();
    // Red and 7 are used by no style, so finding them afterwards means that the style left the
    // property alone.
    button->setBackgroundColor(UIColor::redColor());
    button->layer()->setCornerRadius(7);
    Look::styleButton({button}, c.style);
    auto look = lookOf(*button);
    EXPECT_EQ(look.background, c.background.value_or(UIColor::redColor())) << int(c.style);
    EXPECT_EQ(look.cornerRadius, c.cornerRadius) << int(c.style);
    EXPECT_EQ(look.borderWidth, c.borderWidth) << int(c.style);
    EXPECT_EQ(look.shadowOpacity, c.shadowOpacity) << int(c.style);
    EXPECT_EQ(look.shadowRadius, c.shadowRadius) << int(c.style);
  }
}

TEST(LookTest, ButtonStylesSetTitleColourAndFont) {
  auto active = std::make_shared<os::ui::UIButton>();
  active->setTitle("Launch", os::ui::UIControlStateNormal);
  Look::styleButton({active}, ViewStyle::style3);
  EXPECT_EQ(active->titleColorForState(os::ui::UIControlStateNormal), UIColor::whiteColor());
  EXPECT_EQ(active->titleLabel()->font()->fontName(), "VarelaRound-Regular");
  EXPECT_EQ(active->titleLabel()->font()->pointSize(), 17);
  // A shadow with no offset spreads evenly around the button.
  EXPECT_EQ(active->layer()->shadowColor(), UIColor::blackColor());
  EXPECT_EQ(active->layer()->shadowOffset(), (os::ui::CGSize{0, 0}));

  auto inactive = std::make_shared<os::ui::UIButton>();
  Look::styleButton({inactive}, ViewStyle::style4);
  EXPECT_EQ(inactive->titleColorForState(os::ui::UIControlStateNormal), textGray());

  // A plain view is enough here: style6 sets a border and needs nothing that belongs to buttons.
  auto bordered = std::make_shared<os::ui::UIView>();
  Look::styleButton({bordered}, ViewStyle::style6);
  EXPECT_EQ(bordered->layer()->borderColor(), secondaryTextGray());
  EXPECT_FALSE(bordered->backgroundColor().has_value());
}

TEST(LookTest, ButtonOnlyStyleStopsAtTheFirstOtherView) {
  // These two styles set a title colour, which a plain view lacks. They end at the first view that
  // is not a button instead of skipping it, so the order of the list matters.
  for (auto style : {ViewStyle::style3, ViewStyle::style4}) {
    auto first = std::make_shared<os::ui::UIButton>();
    auto plain = std::make_shared<os::ui::UIView>();
    auto last = std::make_shared<os::ui::UIButton>();
    Look::styleButton({first, plain, last}, style);
    EXPECT_EQ(first->layer()->cornerRadius(), 10);
    EXPECT_EQ(plain->layer()->cornerRadius(), 0);
    EXPECT_FALSE(plain->backgroundColor().has_value());
    EXPECT_EQ(last->layer()->cornerRadius(), 0) << "views after the non-button stay unstyled";
  }
}

TEST(ColorTest, AdjustedDarkensByTenPerStepUpToTheLimit) {
  const UIColor grey(0.25472257, 0.25472257, 0.25472257, 1);  // 64.95 on the 0-255 scale
  struct Case {
    int step;
    int expected;
  };
  // The grey is 64.95 on the 0-255 scale and loses its fraction: step 0 gives 64, step 1 gives 54
  // and step 4 gives 24. The limit passed is 4, so steps 5 and 9 stay at 24.
  for (auto c : {Case{0, 64}, Case{1, 54}, Case{2, 44}, Case{3, 34}, Case{4, 24}, Case{5, 24},
                 Case{9, 24}}) {
    UIColor out = adjusted(grey, 4, c.step);
    EXPECT_DOUBLE_EQ(out.red(), c.expected / 255.0) << c.step;
    EXPECT_DOUBLE_EQ(out.green(), c.expected / 255.0);
    EXPECT_DOUBLE_EQ(out.blue(), c.expected / 255.0);
    EXPECT_EQ(out.alpha(), 1.0);
  }
  // The receiver's alpha is not kept.
  EXPECT_EQ(adjusted(UIColor(0.5, 0.5, 0.5, 0.4), 4, 1).alpha(), 1.0);
}

TEST(ColorTest, AdjustedOutOfRangeAnswersTheColourItself) {
  const UIColor translucentBlack(0, 0, 0, 0.5);
  EXPECT_EQ(adjusted(UIColor::blackColor(), 4, 0), UIColor::blackColor());
  EXPECT_EQ(adjusted(UIColor::whiteColor(), 4, 0), UIColor::whiteColor());
  // One step down from 0 would be -10, so the colour comes back untouched. Its alpha of 0.5 proves
  // that, because a computed result would have alpha 1.
  EXPECT_EQ(adjusted(translucentBlack, 4, 1), translucentBlack);
  UIColor white1 = adjusted(UIColor::whiteColor(), 4, 1);
  // 255 - 10 = 245 is within range, so white can be darkened although it sits at the top of the
  // scale.
  EXPECT_EQ(white1, UIColor::rgb(245, 245, 245, 1));
  // A pattern colour has no components: they count as 0, out of range.
  auto pattern = UIColor::colorWithPatternImage(std::make_shared<os::ui::UIImage>());
  EXPECT_EQ(adjusted(pattern, 4, 1), pattern);
}

TEST(ColorTest, ComponentsOnThe255Scale) {
  auto white = components(UIColor::whiteColor());
  ASSERT_TRUE(white);
  // Alpha is scaled like the other three, so opaque is 255 here and not 1.
  EXPECT_EQ(*white, (std::array<double, 4>{255, 255, 255, 255}));
  // A pattern colour gives no value at all, so callers have to test the result before using it.
  EXPECT_FALSE(components(UIColor::colorWithPatternImage(std::make_shared<os::ui::UIImage>())));
}

class VolumeTest : public testing::AppTest {};

TEST_F(VolumeTest, SetsTheSystemVolumeATenthOfASecondLater) {
  // Gives a known starting value that differs from the requested one, so the moment of the change
  // can be seen.
  os::device::SystemVolume::setHardwareVolume(0.2f);
  setVolume(1.0f);
  // Stops just short of the delay: the old volume must still hold at 0.09 seconds, and the further
  // 0.01 completes the tenth.
  time.advance(0.09);
  EXPECT_FLOAT_EQ(os::device::SystemVolume::volume(), 0.2f);
  time.advance(0.01);
  EXPECT_FLOAT_EQ(os::device::SystemVolume::volume(), 1.0f);

  // Both changes are pending at the same time. The later call does not cancel the earlier one; it
  // wins because it is carried out second.
  setVolume(0.5f);
  setVolume(0.7f);
  time.advance(0.1);
  EXPECT_FLOAT_EQ(os::device::SystemVolume::volume(), 0.7f)
      << "each call schedules its own change, in order";

  setVolume(1.0f);
  setVolume(1.0f);
  time.advance(0.1);
  EXPECT_FLOAT_EQ(os::device::SystemVolume::volume(), 1.0f);
}

}  // namespace
}  // namespace app
