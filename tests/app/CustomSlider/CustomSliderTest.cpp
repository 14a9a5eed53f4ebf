/*
 * Exercises a slider in two setups: decoded from JSON, with its look set and publishing wired up,
 * and made directly in code, where neither happens. load() gives the first kind a range of 0 to 10
 * and records what its sliderValue sends in `sent`. The tests then fire the value-changed event by
 * hand or drag the thumb of a shown slider, and compare those rounded numbers with the raw value
 * the control keeps. The last test samples drawn pixels instead.
 */
#include <gtest/gtest.h>

#include "app/Common/Look.h"
#include "app/CustomSlider/CustomSlider.h"
#include "os/rx/DisposeBag.h"
#include "os/ui/RxControls.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

using os::ui::CGRect;
using os::ui::UIColor;
using testing::colorNear;

class CustomSliderTest : public testing::AppTest {
 protected:
  std::shared_ptr<CustomSlider> load() {
    auto slider = loadFromJSON<CustomSlider>(
        R"({"root": {"class": "CustomSlider", "frame": [40, 300, 295, 31],
                     "minimumValue": 0, "maximumValue": 10, "value": 5}})");
    // Subscribing must deliver nothing by itself: a later test expects `sent` to be still empty
    // after load() and a setValue.
    slider->sliderValue.subscribe([this](const float& v) { sent.push_back(v); }).disposed(bag);
    return slider;
  }
  std::vector<float> sent;
  // Declared after `sent`, so it is destroyed first and the subscription ends before the vector it
  // fills is gone.
  os::rx::DisposeBag bag;
};

TEST_F(CustomSliderTest, LookOnceWoken) {
  auto slider = load();
  EXPECT_EQ(slider->thumbTintColor(), darkGray());
  EXPECT_EQ(slider->maximumTrackTintColor(), darkGray());
  EXPECT_EQ(slider->minimumTrackTintColor(), accentOrange());
  auto thumb = slider->thumbImageForState(os::ui::UIControlStateNormal);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->name(), "kolkoM");
  for (unsigned state : {os::ui::UIControlStateSelected, os::ui::UIControlStateFocused,
                         os::ui::UIControlStateHighlighted, os::ui::UIControlStateDisabled})
    EXPECT_EQ(slider->thumbImageForState(state), thumb) << state;
  slider->setEnabled(false);
  EXPECT_EQ(slider->currentThumbImage(), thumb) << "the thumb does not change when disabled";
}

TEST_F(CustomSliderTest, TrackIsFourPointsHighAtTheBoundsOrigin) {
  CustomSlider slider;
  // The track is neither centred nor clamped: bounds (5, 7, 100, 60) give (5, 7, 100, 4), and
  // bounds only 2 points high still get 4.
  for (CGRect bounds : {CGRect(0, 0, 295, 31), CGRect(5, 7, 100, 60), CGRect(0, 0, 10, 2)}) {
    EXPECT_EQ(slider.trackRectForBounds(bounds),
              CGRect(bounds.minX(), bounds.minY(), bounds.width(), 4));
  }
}

TEST_F(CustomSliderTest, ValuesAreSentRoundedHalvesAwayFromZero) {
  auto slider = load();
  // The loaded range starts at 0, so -2.5 needs a lower minimum.
  slider->setMinimumValue(-10);
  struct Case {
    float value, rounded;
  };
  // 2.5 to 3 rules out rounding halves to even, and -2.5 to -3 rules out rounding them upward.
  for (auto c : {Case{3.49f, 3}, Case{3.5f, 4}, Case{2.5f, 3}, Case{-2.5f, -3}, Case{0.2f, 0},
                 Case{10, 10}}) {
    slider->setValue(c.value);
    // Cleared after setValue, so the one-element comparison counts only what the event sends.
    sent.clear();
    slider->sendActionsForControlEvents(os::ui::UIControlEventValueChanged);
    EXPECT_EQ(sent, std::vector<float>{c.rounded}) << c.value;
  }
}

TEST_F(CustomSliderTest, DraggingTheThumbPublishesWholeNumbers) {
  auto slider = load();
  showView(slider);
  driver->slide(slider, 8.3f);
  ASSERT_FALSE(sent.empty());
  // Anything within 0.1 of 8.3 rounds to 8, so the drag's small error cannot change the published
  // number.
  EXPECT_NEAR(slider->value(), 8.3f, 0.1f);
  EXPECT_EQ(sent.back(), 8.0f);
  for (float v : sent) EXPECT_EQ(v, std::round(v));
  driver->slide(slider, 1.7f);
  EXPECT_EQ(sent.back(), 2.0f);
}

TEST_F(CustomSliderTest, ScreensSeeTheValueThroughTheReactiveValueToo) {
  auto slider = load();
  showView(slider);
  std::vector<float> values;
  os::ui::rxValue(slider).subscribe([&](const float& v) { values.push_back(v); }).disposed(bag);
  ASSERT_EQ(values, std::vector<float>{5}) << "the current value first";
  driver->slide(slider, 6.6f);
  // Without a second value, back() would still be the initial 5.
  ASSERT_GT(values.size(), 1u);
  EXPECT_NEAR(values.back(), 6.6f, 0.1f) << "the raw value, not rounded";
  EXPECT_EQ(sent.back(), 7.0f);
}

TEST_F(CustomSliderTest, SetByTheProgramOrMadeInCodeSendsNothing) {
  auto slider = load();
  slider->setValue(7);
  EXPECT_TRUE(sent.empty());

  auto plain = std::make_shared<CustomSlider>(CGRect{40, 300, 295, 31});
  plain->setMaximumValue(10);
  std::vector<float> plainSent;
  plain->sliderValue.subscribe([&](const float& v) { plainSent.push_back(v); }).disposed(bag);
  showView(plain);
  driver->slide(plain, 0.5f);
  EXPECT_TRUE(plainSent.empty()) << "without awakeFromNib nothing is published";
  EXPECT_FALSE(plain->minimumTrackTintColor().has_value());
}

TEST_F(CustomSliderTest, DrawsAnOrangeFilledTrackAndTheRoundThumb) {
  auto slider = load();
  showView(slider);
  driver->savePNG(testing::outputPath("custom_slider.png"));
  const double trackY = 300 + 2;  // the 4-point track at the top of the bounds
  // The frame spans x 40 to 335, so the value 5 puts the thumb near the middle, clear of both 60
  // and 310.
  EXPECT_TRUE(colorNear(colorAt({60, trackY}), accentOrange())) << "filled part";
  EXPECT_TRUE(colorNear(colorAt({310, trackY}), darkGray())) << "unfilled part";
  EXPECT_TRUE(colorNear(colorAt({60, 300 + 20}), UIColor::blackColor())) << "below the track";
  // The thumb's own image: an orange ring around a dark middle, at the value 5.
  auto thumb =
      slider->thumbRectForBounds(slider->bounds(), slider->trackRectForBounds(slider->bounds()), 5);
  // The thumb's rectangle is in the slider's own coordinates; adding the frame's origin (40, 300)
  // gives the point to sample.
  const double cx = 40 + thumb.midX(), cy = 300 + thumb.midY();
  EXPECT_TRUE(colorNear(colorAt({cx, cy}), accentOrange())) << "the thumb's dot";
  EXPECT_TRUE(colorNear(colorAt({cx + 6, cy}), backgroundBlack()));
  EXPECT_TRUE(colorNear(colorAt({cx + 10, cy}), accentOrange(), 20)) << "the thumb's ring";
}

}  // namespace
}  // namespace app
