/*
 * Checks the round digit wheel: its looks, which selections it reports, and the nudge that turns
 * it one row and back. The fixture shows one picker and records its two reporting channels side by
 * side, the subject in sent and the listener in listened, so a test can tell user choices from
 * rows set by the program. Nudge tests advance the time in steps of 0.1 seconds and read the
 * selected row after each step. The drawing test compares two snapshots of a second, smaller
 * wheel.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/CirclePickerView/CirclePickerView.h"
#include "app/Common/Look.h"
#include "os/rx/DisposeBag.h"
#include "tests/app/AppTestSupport.h"

namespace app {
namespace {

using os::ui::UIColor;
using testing::colorNear;

class CirclePickerViewTest : public testing::AppTest {
 protected:
  // The base class is set up first, then the picker is loaded and shown. Recording starts last, so
  // the lists hold what happens during the test itself.
  void SetUp() override {
    AppTest::SetUp();
    picker = loadFromJSON<CirclePickerView>(
        R"({"root": {"class": "CirclePickerView", "frame": [100, 200, 120, 120]}})");
    showView(picker);
    picker->setNumberSubject.subscribe([this](const int& row) { sent.push_back(row); })
        .disposed(bag);
    picker->addSelectionListener([this](long row, long) { listened.push_back(row); });
  }

  std::shared_ptr<CirclePickerView> picker;
  std::vector<int> sent;
  std::vector<long> listened;
  // Declared after sent, so it is destroyed first and the subscription ends while the list it
  // writes to still exists.
  os::rx::DisposeBag bag;
};

TEST_F(CirclePickerViewTest, TenDigitRowsOnADarkDisc) {
  EXPECT_EQ(picker->numberOfComponents(), 1);
  EXPECT_EQ(picker->numberOfRowsInComponent(0), 10);
  EXPECT_EQ(picker->rowHeightForComponent(0), 35);
  for (long row = 0; row < 10; row++) {
    auto label = picker->rowLabel(row);
    EXPECT_EQ(label->text(), std::to_string(row));
    EXPECT_EQ(label->font()->fontName(), "VarelaRound-Regular");
    EXPECT_EQ(label->font()->pointSize(), 45);
    EXPECT_EQ(label->textColor(), UIColor::whiteColor());
    EXPECT_EQ(label->textAlignment(), os::ui::NSTextAlignment::Center);
  }
  EXPECT_NE(picker->rowLabel(3), picker->rowLabel(3)) << "a new label each time";
  EXPECT_EQ(picker->backgroundColor(), backgroundBlack());
  // Half of the 120-point side, which turns the square frame into a disc.
  EXPECT_EQ(picker->layer()->cornerRadius(), 60);
  EXPECT_TRUE(picker->layer()->masksToBounds());
  EXPECT_EQ(picker->layer()->borderColor(), midGrayHalf());
  EXPECT_EQ(picker->layer()->borderWidth(), 1.0);

  driver->savePNG(testing::outputPath("circle_picker.png"));
  // This point is 50 to the left of the centre: inside the radius of 60, but away from the digit
  // in the middle.
  EXPECT_TRUE(colorNear(colorAt({100 + 60 - 50, 200 + 60}), backgroundBlack()))
      << "inside the disc";
  EXPECT_TRUE(colorNear(colorAt({101, 201}), UIColor::blackColor())) << "clipped corner";
  // The selected digit "0" in white around the middle.
  auto middle = picker->viewForRow(0, 0);
  ASSERT_TRUE(middle);
  EXPECT_EQ(std::dynamic_pointer_cast<os::ui::UILabel>(middle)->text(), "0");
}

// At the editor's size (80 points), the selected digit shows whole and
// nothing of its neighbours is drawn over it: the wheel drawn with its
// neighbours matches, over the selected digit, the wheel drawn with the
// selected row alone; the neighbours do show (squeezed) above and below it.
TEST_F(CirclePickerViewTest, TheSelectedDigitIsWholeAndUnobstructed) {
  auto wheel = loadFromJSON<CirclePickerView>(
      R"({"root": {"class": "CirclePickerView", "frame": [240, 200, 80, 80]}})");
  host->view()->addSubview(wheel);
  // Row 4 has neighbours on both sides, so an overlap from above or below would show. Without
  // animation the wheel is in place at once.
  wheel->selectRow(4, 0, false);
  window->layoutIfNeeded();
  const auto all = driver->snapshot();
  // Making the neighbours transparent leaves the selected row where it was, so the two snapshots
  // can be compared pixel by pixel. Rows without a view at the moment answer null and are skipped.
  for (long row = 0; row < 10; row++) {
    if (auto v = wheel->viewForRow(row, 0); v && row != 4) v->setAlpha(0);
  }
  const auto alone = driver->snapshot();
  driver->savePNG(testing::outputPath("circle_picker_selected_alone.png"));
  const double scale = all->scale();
  // Digits are white on a disc whose red part is 10 of 255, so a limit of one half separates ink
  // from background.
  auto bright = [](const UIColor& c) { return c.alpha() > 0.5 && c.red() > 0.5; };
  // The selected digit's ink, in pixels, from the picture of it alone.
  const int x0 = int(240 * scale), y0 = int(200 * scale), side = int(80 * scale);
  // The limits start inside out: the first ink pixel sets them all, and later ones widen them. If
  // no ink is found, bottom stays at -1 and the check on bottom and top fails.
  int top = side, bottom = -1, left = side, right = -1;
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++)
      if (bright(alone->pixelColor(x0 + x, y0 + y))) {
        top = std::min(top, y), bottom = std::max(bottom, y);
        left = std::min(left, x), right = std::max(right, x);
      }
  ASSERT_GE(bottom, top) << "the digit is drawn";
  EXPECT_GT(top, 0) << "not cut at the top";
  EXPECT_LT(bottom, side - 1) << "not cut at the bottom";
  EXPECT_GT((bottom - top) / scale, 25) << "a whole 45-point digit";
  int differing = 0, neighbours = 0;
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) {
      // Widens the digit's box by one pixel, because its smoothed edge can be too dim to count as
      // bright.
      const bool over = y >= top - 1 && y <= bottom + 1 && x >= left - 1 && x <= right + 1;
      const UIColor a = all->pixelColor(x0 + x, y0 + y), b = alone->pixelColor(x0 + x, y0 + y);
      if (over && !colorNear(a, b, 8)) ++differing;
      if (!over && bright(a)) ++neighbours;
    }
  EXPECT_EQ(differing, 0) << "pixels of the selected digit covered by its neighbours";
  // Without this check, a wheel that draws no neighbours at all would pass the comparison above.
  EXPECT_GT(neighbours, 50) << "the neighbouring digits show";
}

TEST_F(CirclePickerViewTest, OnlyUserSelectionsAreSent) {
  driver->pickRow(picker, 4);
  EXPECT_EQ(picker->selectedRowInComponent(0), 4);
  EXPECT_EQ(sent, std::vector<int>{4});
  EXPECT_EQ(listened, std::vector<long>{4});

  // The animated form is used so that neither the start nor the end of the turn may be taken for a
  // user's choice. Half a second later the wheel has arrived, and both lists still hold just the
  // 4.
  picker->selectRow(7, 0, true);
  time.advance(0.5);
  EXPECT_EQ(picker->selectedRowInComponent(0), 7);
  EXPECT_EQ(sent, std::vector<int>{4}) << "rows chosen by the program are not sent";
  EXPECT_EQ(listened, std::vector<long>{4});
}

TEST_F(CirclePickerViewTest, NudgeTurnsOneRowForwardAndBack) {
  picker->selectRow(3, 0, false);
  int completions = 0;
  // The steps from row 3: nothing changes at once, at 0.1 seconds the completion runs and then the
  // wheel goes to row 4, and at 0.2 seconds it returns to row 3.
  picker->nudge([&] {
    EXPECT_EQ(picker->selectedRowInComponent(0), 3) << "the completion runs before the wheel moves";
    completions++;
  });
  EXPECT_EQ(picker->selectedRowInComponent(0), 3) << "nudge returns at once";
  time.advance(0.1);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(picker->selectedRowInComponent(0), 4);
  time.advance(0.1);
  EXPECT_EQ(picker->selectedRowInComponent(0), 3);
  time.advance(1);
  // The selected row changes before the drawn wheel comes to rest, so a further second passes
  // before the displayed position is compared.
  EXPECT_EQ(picker->displayedPosition(0), 3.0);
  EXPECT_TRUE(sent.empty());
}

TEST_F(CirclePickerViewTest, ChainedNudgesMoveOneWheelAfterAnother) {
  auto second = loadFromJSON<CirclePickerView>(
      R"({"root": {"class": "CirclePickerView", "frame": [230, 200, 120, 120]}})");
  host->view()->addSubview(second);
  second->selectRow(5, 0, false);
  // The completion starts the second wheel at 0.1 seconds, so it moves at 0.2, just as the first
  // returns, and is back at 0.3. The lambda holds its own pointer to the second wheel until it has
  // run.
  picker->nudge([second] { second->nudge(); });
  time.advance(0.1);
  EXPECT_EQ(picker->selectedRowInComponent(0), 1);
  EXPECT_EQ(second->selectedRowInComponent(0), 5);
  time.advance(0.1);
  EXPECT_EQ(picker->selectedRowInComponent(0), 0);
  EXPECT_EQ(second->selectedRowInComponent(0), 6);
  time.advance(0.1);
  EXPECT_EQ(second->selectedRowInComponent(0), 5);
}

TEST_F(CirclePickerViewTest, NudgeOnTheLastRowStaysThere) {
  picker->selectRow(9, 0, false);
  picker->nudge();
  // There is no row 10 to turn to. Five steps cover both the forward and the backward move, so a
  // return step that wrongly ended on row 8 would be seen.
  for (int i = 0; i < 5; i++) {
    time.advance(0.1);
    EXPECT_EQ(picker->selectedRowInComponent(0), 9);
  }
}

}  // namespace
}  // namespace app
