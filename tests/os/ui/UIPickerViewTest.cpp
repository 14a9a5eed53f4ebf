/*
 * Drives a one-wheel picker with ten rows, by code and by touch, and checks which selections are
 * reported. Digits supplies its own rows and records what the delegate hears, while the fixture
 * adds a listener as a second, separate channel. Selections by code reach neither; those by the
 * user reach both. Wheel movement follows the test clock.
 */
#include "UiTestSupport.h"
#include "os/ui/TestDriver.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIPickerView.h"

namespace os::ui {
namespace {

using testing::UiTest;

// A digit wheel that is its own data source and delegate.
class Digits : public UIPickerView, public UIPickerViewDataSource, public UIPickerViewDelegate {
 public:
  explicit Digits(const CGRect& f) : UIPickerView(f) {}
  // Called after make_shared has finished, because the object needs a shared owner before it can
  // hand out shared pointers to itself; in the constructor there is none yet.
  void adopt() {
    setDataSource(sharedAs<Digits>());
    setDelegate(sharedAs<Digits>());
  }
  std::vector<long> chosen;
  long numberOfComponentsInPickerView(const std::shared_ptr<UIPickerView>&) override { return 1; }
  long pickerViewNumberOfRowsInComponent(const std::shared_ptr<UIPickerView>&, long) override {
    return 10;
  }
  CGFloat pickerViewRowHeightForComponent(const std::shared_ptr<UIPickerView>&, long) override {
    return 35;
  }
  std::shared_ptr<UIView> pickerViewViewForRow(const std::shared_ptr<UIPickerView>&, long row, long,
                                               const std::shared_ptr<UIView>&) override {
    auto l = std::make_shared<UILabel>();
    l->setText(std::to_string(row));
    return l;
  }
  void pickerViewDidSelectRow(const std::shared_ptr<UIPickerView>&, long row, long) override {
    chosen.push_back(row);
  }
};

class UIPickerViewTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    showWindow(std::make_shared<UIViewController>());
    picker = std::make_shared<Digits>(CGRect{100, 200, 100, 100});
    picker->adopt();
    window_->rootViewController()->view()->addSubview(picker);
    // The returned handle is kept because removing the listener later needs it.
    listener = picker->addSelectionListener([this](long row, long) { heard.push_back(row); });
  }
  std::shared_ptr<Digits> picker;
  std::vector<long> heard;
  uint64_t listener = 0;
};

TEST_F(UIPickerViewTest, SelectionsByCodeAreNotReported) {
  picker->selectRow(4, 0, true);
  EXPECT_EQ(picker->selectedRowInComponent(0), 4);
  picker->selectRow(10, 0, true);  // beyond the last row: ignored
  picker->selectRow(-1, 0, false);
  EXPECT_EQ(picker->selectedRowInComponent(0), 4);
  // Lets the animated selection finish first, so a report sent only at its end would be caught as
  // well.
  time_->advance(1);
  EXPECT_TRUE(picker->chosen.empty());
  EXPECT_TRUE(heard.empty());
}

TEST_F(UIPickerViewTest, UserDragReportsTheRowOnce) {
  TestDriver d(window_, time_.get());
  d.pickRow(picker, 4);
  EXPECT_EQ(picker->selectedRowInComponent(0), 4);
  EXPECT_EQ(picker->chosen, std::vector<long>{4});
  EXPECT_EQ(heard, std::vector<long>{4});
  // Dragging back onto the same row reports nothing new.
  d.pickRow(picker, 4);
  EXPECT_EQ(picker->chosen.size(), 1u);
  picker->removeSelectionListener(listener);
  d.pickRow(picker, 2);
  // With the listener removed, the delegate still hears of row 2 while the listener's list stays
  // at one entry.
  EXPECT_EQ(picker->chosen, (std::vector<long>{4, 2}));
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(UIPickerViewTest, TapOnTheNextRowSelectsIt) {
  picker->selectRow(3, 0, false);
  // The wheel is laid out at row 3 first, so that the view of row 4 is in place and its position
  // on screen can be read.
  window_->layoutIfNeeded();
  auto next = picker->viewForRow(4, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(std::dynamic_pointer_cast<UILabel>(next)->text(), "4");
  // About the middle of a row that is 100 wide and 35 high, converted to window coordinates for
  // the tap.
  CGPoint p = next->convertPointToView({50, 17}, nullptr);
  TestDriver(window_).tapAt(p);
  EXPECT_EQ(picker->chosen, std::vector<long>{4});
}

TEST_F(UIPickerViewTest, AnimatedSelectionMovesTheWheelOnTheClock) {
  picker->selectRow(3, 0, false);
  picker->selectRow(4, 0, true);
  EXPECT_DOUBLE_EQ(picker->displayedPosition(0), 3);
  time_->advance(0.125);
  // Halfway through the move from 3 to 4 after 0.125 s. The next step makes 0.325 s in all, past
  // the end, and the wheel rests exactly on 4.
  EXPECT_NEAR(picker->displayedPosition(0), 3.5, 1e-9);
  time_->advance(0.2);
  EXPECT_DOUBLE_EQ(picker->displayedPosition(0), 4);
}

}  // namespace
}  // namespace os::ui
