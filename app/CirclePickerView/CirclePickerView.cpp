/*
 * Runs a one-column digit wheel that supplies its own rows and hears its own selections.
 * awakeFromNib() connects it as data source and delegate; from then on the picker asks it for
 * labels, and a chosen row goes out through setNumberSubject. nudge() moves the wheel by two timed
 * steps.
 */
#include "app/CirclePickerView/CirclePickerView.h"

#include "app/Common/Look.h"
#include "os/dispatch/Dispatch.h"

namespace app {

namespace {
constexpr os::ui::CGFloat kRowHeight = 35.0;
constexpr os::ui::CGFloat kDigitSize = 45;
constexpr double kNudgeStep = 0.1;

// A row's digit, drawn with its figure (a capital's height above the
// baseline) centred on the row rather than its line of text, whose room
// below the baseline would lift the figure: the drum then shows the digits
// above and below the selection alike.
class DigitLabel : public os::ui::UILabel {
 public:
  void drawRect(os::ui::CGContext& ctx, const os::ui::CGRect& rect) override {
    os::ui::CGFloat lift = 0;
    // The descender is negative in UIKit, so with ascender 40, descender -12 and capital height 32
    // the shift is (32 - 40 + 12) / 2 = 2 points down.
    if (auto f = font()) lift = (f->capHeight() - f->ascender() - f->descender()) / 2;
    UILabel::drawRect(ctx, rect.offsetBy(0, lift));
  }
};
}  // namespace

CirclePickerView::CirclePickerView(const os::ui::CGRect& frame)
    : UIPickerView(frame), pickerData{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"} {}

void CirclePickerView::awakeFromNib() {
  setBackgroundColor(backgroundBlack());
  auto& layer = *this->layer();
  layer.setCornerRadius(frame().height() / 2);
  layer.setMasksToBounds(true);
  layer.setBorderColor(midGrayHalf());
  layer.setBorderWidth(1.0);
  auto self = sharedAs<CirclePickerView>();
  setDelegate(std::static_pointer_cast<os::ui::UIPickerViewDelegate>(self));
  setDataSource(std::static_pointer_cast<os::ui::UIPickerViewDataSource>(self));
}

long CirclePickerView::numberOfComponentsInPickerView(
    const std::shared_ptr<os::ui::UIPickerView>&) {
  return 1;
}

long CirclePickerView::pickerViewNumberOfRowsInComponent(
    const std::shared_ptr<os::ui::UIPickerView>&, long) {
  return static_cast<long>(pickerData.size());
}

std::shared_ptr<os::ui::UIView> CirclePickerView::pickerViewViewForRow(
    const std::shared_ptr<os::ui::UIPickerView>&, long row, long,
    const std::shared_ptr<os::ui::UIView>&) {
  return rowLabel(row);
}

void CirclePickerView::pickerViewDidSelectRow(const std::shared_ptr<os::ui::UIPickerView>&,
                                              long row, long) {
  // The row number itself is sent, not the text, which works because row r of pickerData holds the
  // digit r.
  setNumberSubject.onNext(static_cast<int>(row));
}

os::ui::CGFloat CirclePickerView::pickerViewRowHeightForComponent(
    const std::shared_ptr<os::ui::UIPickerView>&, long) {
  return kRowHeight;
}

std::shared_ptr<os::ui::UILabel> CirclePickerView::rowLabel(long row) const {
  auto label = std::make_shared<DigitLabel>();
  // A row outside the data yields a blank label instead of reading past the vector.
  if (row >= 0 && row < static_cast<long>(pickerData.size())) label->setText(pickerData[row]);
  label->setTextAlignment(os::ui::NSTextAlignment::Center);
  label->setFont(appFont(kDigitSize));
  label->setTextColor(os::ui::UIColor::whiteColor());
  return label;
}

void CirclePickerView::nudge(std::function<void()> completion) {
  // The row is read at the call, so the second step returns to the row selected at that moment.
  const long row = selectedRowInComponent(0);
  auto self = sharedAs<CirclePickerView>();
  // Capturing `self` keeps the picker alive until both steps have run. With a call at 0 s, the
  // completion and forward turn come at about 0.1 s and the return at 0.2 s; a nudge started by
  // the completion on another wheel turns that one forward as this one returns.
  os::dispatch::afterMain(kNudgeStep, [self, row, completion] {
    if (completion) completion();
    self->selectRow(row + 1, 0, true);
    os::dispatch::afterMain(kNudgeStep, [self, row] { self->selectRow(row, 0, true); });
  });
}

}  // namespace app
