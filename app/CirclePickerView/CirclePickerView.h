// CirclePickerView: the round digit wheel of the alarm editor: one column of
// the digits 0-9 (row r shows r), 35-point rows of large white digits in the
// app font, on a near-black disc with a thin half-grey ring. Each digit's
// figure is centred on its row, so the digits above and below the selection
// lie alike on the drum and are cut alike inside the ring.
//
// A caller may rely on:
// - awakeFromNib() (run when an interface file loads the picker) gives it its
//   look, with the corner radius half the frame height at that moment, and
//   makes it its own data source and delegate.
// - Each row the user selects is sent on `setNumberSubject` (and on the
//   picker's selection listeners); rows selected by the program are not.
// - nudge() turns the wheel one row forward 0.1 s later and back 0.1 s after
//   that, on the main queue, and leaves the selection where it found it; its
//   completion runs just before the wheel moves, so nudges can be chained. On
//   the last row the wheel does not move (there is no row 10).
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/rx/PublishSubject.h"
#include "os/ui/UILabel.h"
#include "os/ui/UIPickerView.h"

namespace app {

class CirclePickerView : public os::ui::UIPickerView,
                         public os::ui::UIPickerViewDataSource,
                         public os::ui::UIPickerViewDelegate {
 public:
  explicit CirclePickerView(const os::ui::CGRect& frame = {});

  std::vector<std::string> pickerData;
  os::rx::PublishSubject<int> setNumberSubject;

  void awakeFromNib() override;

  // Data source and delegate.
  long numberOfComponentsInPickerView(const std::shared_ptr<os::ui::UIPickerView>& picker) override;
  long pickerViewNumberOfRowsInComponent(const std::shared_ptr<os::ui::UIPickerView>& picker,
                                         long component) override;
  std::shared_ptr<os::ui::UIView> pickerViewViewForRow(
      const std::shared_ptr<os::ui::UIPickerView>& picker, long row, long component,
      const std::shared_ptr<os::ui::UIView>& reusingView) override;
  void pickerViewDidSelectRow(const std::shared_ptr<os::ui::UIPickerView>& picker, long row,
                              long component) override;
  os::ui::CGFloat pickerViewRowHeightForComponent(
      const std::shared_ptr<os::ui::UIPickerView>& picker, long component) override;

  // A new label for the row: its digit, centred, white, app font at 45.
  std::shared_ptr<os::ui::UILabel> rowLabel(long row) const;
  void nudge(std::function<void()> completion = nullptr);
};

}  // namespace app
