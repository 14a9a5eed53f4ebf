// UIPickerView: spinning wheels (components) of rows, fed by a data source
// and a delegate (both held weakly; a picker may be its own).
//
// Only the user's choices are reported: a drag that settles on another row,
// or a tap on a row above or below the selection, selects it and calls the
// delegate's didSelectRow and the selection listeners (the Rx stream), once
// the row is chosen. selectRow() by code reports nothing; a row outside the
// component is ignored (the selection stays). Animated selection and drags
// move the wheel on the clock (0.25 s); selectedRowInComponent() answers the
// new row at once.
//
// Row views come from the delegate's pickerViewViewForRow (a view offered
// back for reuse may be ignored by it), else a label with
// pickerViewTitleForRow. Rows are pickerViewRowHeightForComponent apart
// (default 32) along a drum turning behind the wheel, the selection in the
// middle: rows further from it show nearer the middle and squeezed, as on a
// cylinder seen from the front, and those a quarter turn away are hidden.
// A row's view keeps the height its content needs (at least the row's),
// centred on its row, so a digit larger than its row stays whole; the wheel
// clips what reaches beyond it. The data source and delegate
// operations carry the "pickerView" prefix of their selectors so that a
// picker subclass can adopt them without hiding the picker's own
// numberOfRowsInComponent() and the like.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/ui/UIView.h"

namespace os::ui {

class UIPickerView;

class UIPickerViewDataSource {
 public:
  virtual ~UIPickerViewDataSource() = default;
  virtual long numberOfComponentsInPickerView(const std::shared_ptr<UIPickerView>& picker) = 0;
  virtual long pickerViewNumberOfRowsInComponent(const std::shared_ptr<UIPickerView>& picker,
                                                 long component) = 0;
};

class UIPickerViewDelegate {
 public:
  virtual ~UIPickerViewDelegate() = default;
  virtual std::optional<std::string> pickerViewTitleForRow(
      const std::shared_ptr<UIPickerView>& picker, long row, long component) {
    return std::nullopt;
  }
  // nullptr: use titleForRow.
  virtual std::shared_ptr<UIView> pickerViewViewForRow(const std::shared_ptr<UIPickerView>& picker,
                                                       long row, long component,
                                                       const std::shared_ptr<UIView>& reusingView) {
    return nullptr;
  }
  virtual CGFloat pickerViewRowHeightForComponent(const std::shared_ptr<UIPickerView>& picker,
                                                  long component) {
    return 32;
  }
  virtual void pickerViewDidSelectRow(const std::shared_ptr<UIPickerView>& picker, long row,
                                      long component) {}
};

class UIPickerView : public UIView {
 public:
  explicit UIPickerView(const CGRect& frame = {});

  std::weak_ptr<UIPickerViewDataSource> dataSource() const { return dataSource_; }
  void setDataSource(std::weak_ptr<UIPickerViewDataSource> ds);
  std::weak_ptr<UIPickerViewDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<UIPickerViewDelegate> d);

  long numberOfComponents() const;
  long numberOfRowsInComponent(long component) const;
  long selectedRowInComponent(long component) const;
  void selectRow(long row, long component, bool animated);
  void reloadAllComponents();
  void reloadComponent(long component);
  CGFloat rowHeightForComponent(long component) const;
  // The view showing a row now, or nullptr when it is off the wheel.
  std::shared_ptr<UIView> viewForRow(long row, long component) const;
  // The wheel position shown now (a fractional row while it moves).
  double displayedPosition(long component) const;

  uint64_t addSelectionListener(std::function<void(long row, long component)> fn);
  void removeSelectionListener(uint64_t id);

  void layoutSubviews() override;
  void touchesBegan(const UITouchSet& touches, UIEvent* event) override;
  void touchesMoved(const UITouchSet& touches, UIEvent* event) override;
  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  void touchesCancelled(const UITouchSet& touches, UIEvent* event) override;
  std::string debugDescription() const override;

 private:
  struct Wheel {
    long selected = 0;
    double from = 0, to = 0;  // animated position
    uint64_t start = 0, duration = 0;
    bool dragging = false;
    double dragPos = 0;
    std::map<long, std::shared_ptr<UIView>> views;
  };
  Wheel& wheel(long component);
  double position(const Wheel& w) const;
  void moveTo(Wheel& w, double target, bool animated);
  long componentAt(CGPoint p) const;
  CGRect componentRect(long component) const;
  void userChose(long row, long component);
  static CGFloat drumRadius(const CGRect& area, CGFloat rowHeight);
  void placeRow(UIView& v, const CGRect& area, double offset, CGFloat rowHeight) const;

  std::weak_ptr<UIPickerViewDataSource> dataSource_;
  std::weak_ptr<UIPickerViewDelegate> delegate_;
  mutable std::vector<Wheel> wheels_;
  std::map<uint64_t, std::function<void(long, long)>> listeners_;
  uint64_t nextListener_ = 1;
  long touchComponent_ = -1;
  CGPoint touchStart_;
  double touchStartPos_ = 0;
  bool touchMoved_ = false;
};
using UIPickerViewPtr = std::shared_ptr<UIPickerView>;

}  // namespace os::ui
