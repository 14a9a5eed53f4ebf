/*
 * Drives real controls in a shown window and checks what their reactive wrappers emit. A test
 * subscribes first, then acts as the user through TestDriver or as the program through the control
 * or wrapper, and compares the recorded values. Subscriptions end by an explicit dispose() or by a
 * local DisposeBag. The lambdas write into locals by reference, so those locals are declared
 * before the bag and outlive it.
 */
#include "UiTestSupport.h"
#include "os/ui/RxControls.h"
#include "os/ui/RxTableView.h"
#include "os/ui/TestDriver.h"

namespace os::ui {
namespace {

using os::rx::DisposeBag;
using os::rx::Unit;
using testing::UiTest;

class RxControlsTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The window has to be shown first, because root is read from its root view controller.
    showWindow(std::make_shared<UIViewController>());
    root = window_->rootViewController()->view();
  }
  std::shared_ptr<UIView> root;
};

TEST_F(RxControlsTest, ButtonTapsStopWhenDisposed) {
  auto button = std::make_shared<UIButton>(CGRect{0, 100, 100, 50});
  root->addSubview(button);
  int taps = 0;
  auto sub = rxTap(button).subscribe([&](const Unit&) { taps++; });
  TestDriver d(window_);
  d.tap(button);
  d.tap(button);
  sub.dispose();
  d.tap(button);
  EXPECT_EQ(taps, 2);
  // Disposing takes the action off the button; it doesn't merely silence the subscriber.
  EXPECT_EQ(button->actionCount(UIControlEventTouchUpInside), 0u);
}

TEST_F(RxControlsTest, TextFieldTextStartsWithTheCurrentTextAndFollowsTyping) {
  auto field = std::make_shared<UITextField>(CGRect{0, 100, 300, 40});
  field->setText("ab");
  root->addSubview(field);
  std::vector<std::string> seen;
  DisposeBag bag;
  rxText(field).orEmpty().subscribe([&](const std::string& s) { seen.push_back(s); }).disposed(bag);
  TestDriver(window_).typeText(field, "c");
  // A write through the wrapper changes the field but emits nothing, which is why this text is
  // missing from seen.
  rxText(field).onNext(std::string("set by code"));
  // The tap that starts editing sends the text again, as the platform does.
  EXPECT_EQ(seen, (std::vector<std::string>{"ab", "ab", "abc"}));
  EXPECT_EQ(field->text(), "set by code");
}

TEST_F(RxControlsTest, SliderValueAndGestureEvents) {
  auto slider = std::make_shared<UISlider>(CGRect{20, 100, 300, 40});
  slider->setMaximumValue(10);
  root->addSubview(slider);
  std::vector<float> values;
  DisposeBag bag;
  rxValue(slider).subscribe([&](const float& v) { values.push_back(v); }).disposed(bag);
  TestDriver d(window_);
  d.slide(slider, 5);
  // An ASSERT, because front() and back() below must not run on an empty vector. The first value
  // is the slider's starting 0, sent on subscribing.
  ASSERT_GE(values.size(), 2u);
  EXPECT_EQ(values.front(), 0);
  EXPECT_NEAR(values.back(), 5, 0.1);

  auto area = std::make_shared<UIView>(CGRect{0, 300, 100, 100});
  root->addSubview(area);
  auto tap = std::make_shared<UITapGestureRecognizer>();
  area->addGestureRecognizer(tap);
  int events = 0;
  // The event carries the recognizer itself. After dispose() the second tap on the area no longer
  // reaches this lambda, so the count stays at 1.
  auto sub = rxEvent(tap).subscribe([&](const std::shared_ptr<UIGestureRecognizer>& g) {
    EXPECT_EQ(g, tap);
    events++;
  });
  d.tap(area);
  sub.dispose();
  d.tap(area);
  EXPECT_EQ(events, 1);
}

// A cell class of its own shows that the binding hands back the registered type and not just a
// plain table cell.
class RowCell : public UITableViewCell {
 public:
  using UITableViewCell::UITableViewCell;
};

TEST_F(RxControlsTest, TableItemsAndSelection) {
  auto table = std::make_shared<UITableView>(CGRect{0, 0, 375, 600});
  table->registerClass([] { return std::make_shared<RowCell>(CGRect{0, 0, 375, 44}); }, "cell");
  root->addSubview(table);
  // Holds its latest value, so the table gets its two rows on binding, before anything else is
  // sent.
  os::rx::BehaviorSubject<std::vector<std::string>> names(std::vector<std::string>{"a", "b"});
  DisposeBag bag;
  rxBindItems<RowCell, std::string>(
      names, table, "cell",
      [](long row, const std::string& name, const std::shared_ptr<RowCell>& cell) {
        cell->textLabel()->setText(std::to_string(row) + name);
      })
      .disposed(bag);
  std::vector<long> picked;
  rxItemSelected(table)
      .subscribe([&](const NSIndexPath& ip) { picked.push_back(ip.row); })
      .disposed(bag);
  window_->layoutIfNeeded();
  EXPECT_EQ(table->numberOfRowsInSection(0), 2);
  // A new list replaces the old rows. The last cell then reads "2z", its row number followed by
  // its name.
  names.onNext({"x", "y", "z"});
  EXPECT_EQ(table->numberOfRowsInSection(0), 3);
  EXPECT_EQ(
      std::dynamic_pointer_cast<RowCell>(table->cellForRowAtIndexPath({0, 2}))->textLabel()->text(),
      "2z");
  // Rows are 44 high, so y 66 is the middle of row 1.
  TestDriver(window_).tapAt({100, 44 + 22});
  EXPECT_EQ(picked, std::vector<long>{1});
}

// A picker that is its own data source, with one component of ten rows.
class Wheel : public UIPickerView, public UIPickerViewDataSource {
 public:
  using UIPickerView::UIPickerView;
  long numberOfComponentsInPickerView(const std::shared_ptr<UIPickerView>&) override { return 1; }
  long pickerViewNumberOfRowsInComponent(const std::shared_ptr<UIPickerView>&, long) override {
    return 10;
  }
};

TEST_F(RxControlsTest, PickerItemSelectedOnlyFromTheUser) {
  auto wheel = std::make_shared<Wheel>(CGRect{100, 100, 100, 100});
  wheel->setDataSource(wheel);
  root->addSubview(wheel);
  std::vector<std::pair<long, long>> seen;
  DisposeBag bag;
  rxItemSelected(std::static_pointer_cast<UIPickerView>(wheel))
      .subscribe([&](const std::pair<long, long>& p) { seen.push_back(p); })
      .disposed(bag);
  // A selection made by code emits nothing, even when animated. Only the driver's pick arrives, as
  // row 5 in component 0.
  wheel->selectRow(3, 0, true);
  TestDriver(window_).pickRow(wheel, 5);
  EXPECT_EQ(seen, (std::vector<std::pair<long, long>>{{5, 0}}));
}

}  // namespace
}  // namespace os::ui
