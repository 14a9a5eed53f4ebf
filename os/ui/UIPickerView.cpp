/*
 * Shows columns of rows as turning drums and lets the user pick a row in each by dragging or
 * tapping. Each wheel stores its selected row apart from its motion: moveTo records a start, a
 * target and a time, position() works out the fractional row for the present moment, and
 * layoutSubviews places the row views from it. Touch handlers pass from began through moved to
 * ended or cancelled, sharing the touched component and the starting position. Counts, heights and
 * content are asked of the weakly held data source and delegate when needed, not stored.
 */
#include "os/ui/UIPickerView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "os/ui/UILabel.h"
#include "os/ui/detail/Animator.h"

namespace os::ui {

UIPickerView::UIPickerView(const CGRect& frame) : UIView(frame) {
  setClipsToBounds(true);
}

void UIPickerView::setDataSource(std::weak_ptr<UIPickerViewDataSource> ds) {
  dataSource_ = std::move(ds);
  reloadAllComponents();
}

void UIPickerView::setDelegate(std::weak_ptr<UIPickerViewDelegate> d) {
  delegate_ = std::move(d);
  // Reloading drops the cached row views, so none built from the previous delegate stays on a
  // wheel.
  reloadAllComponents();
}

long UIPickerView::numberOfComponents() const {
  auto ds = dataSource_.lock();
  auto self = std::const_pointer_cast<UIPickerView>(sharedAs<UIPickerView>());
  // Without a data source the picker has no components, so layout and touch handling find nothing
  // to work on.
  return ds && self ? ds->numberOfComponentsInPickerView(self) : 0;
}

long UIPickerView::numberOfRowsInComponent(long c) const {
  auto ds = dataSource_.lock();
  auto self = std::const_pointer_cast<UIPickerView>(sharedAs<UIPickerView>());
  return ds && self ? ds->pickerViewNumberOfRowsInComponent(self, c) : 0;
}

UIPickerView::Wheel& UIPickerView::wheel(long c) {
  // Growing may move the wheels in memory, so a reference from an earlier call must not be used
  // after a larger component is asked for. The index must not be negative.
  if (c >= long(wheels_.size())) wheels_.resize(c + 1);
  return wheels_[c];
}

long UIPickerView::selectedRowInComponent(long c) const {
  // A component that exists but has no wheel yet answers row 0; one that doesn't exist answers -1.
  if (c < 0 || c >= long(wheels_.size())) return c >= 0 && c < numberOfComponents() ? 0 : -1;
  return wheels_[c].selected;
}

double UIPickerView::position(const Wheel& w) const {
  if (w.dragging) return w.dragPos;
  uint64_t now = detail::nowNanos();
  if (w.duration == 0 || now >= w.start + w.duration) return w.to;
  double t = double(now - w.start) / double(w.duration);
  // A quarter of the way through, t becomes 0.0625 * 2.5 = 0.156, so a move from row 2 to row 6
  // shows 2.625.
  t = t * t * (3 - 2 * t);  // ease in and out
  return w.from + (w.to - w.from) * t;
}

double UIPickerView::displayedPosition(long c) const {
  if (c < 0 || c >= long(wheels_.size())) return 0;
  return position(wheels_[c]);
}

void UIPickerView::moveTo(Wheel& w, double target, bool animated) {
  // Read before the fields below change, so a released drag or a redirected animation goes on from
  // where the wheel is shown.
  double cur = position(w);
  w.dragging = false;
  w.from = cur;
  w.to = target;
  w.start = detail::nowNanos();
  w.duration = animated ? os::dispatch::secondsToNanos(0.25) : 0;
  setNeedsLayout();
}

void UIPickerView::selectRow(long row, long c, bool animated) {
  // Both checks come before wheel(), which would otherwise grow the list for a component that
  // isn't there.
  if (c < 0 || c >= numberOfComponents()) return;
  if (row < 0 || row >= numberOfRowsInComponent(c)) return;
  auto& w = wheel(c);
  w.selected = row;
  moveTo(w, double(row), animated);
}

void UIPickerView::reloadAllComponents() {
  // Views leave the picker before the resize below discards surplus wheels, since those maps are
  // how the picker finds them.
  for (auto& w : wheels_) {
    for (auto& [r, v] : w.views) v->removeFromSuperview();
    w.views.clear();
  }
  long n = numberOfComponents();
  if (long(wheels_.size()) > n) wheels_.resize(std::max<long>(n, 0));
  for (long c = 0; c < n; c++) {
    auto& w = wheel(c);
    long rows = numberOfRowsInComponent(c);
    // A selection that still exists is kept. Row 9 of a component cut to 4 rows becomes row 3, and
    // an empty component rests at 0.
    if (w.selected >= rows) {
      w.selected = std::max<long>(0, rows - 1);
      moveTo(w, double(w.selected), false);
    }
  }
  setNeedsLayout();
}

void UIPickerView::reloadComponent(long) {
  reloadAllComponents();
}

CGFloat UIPickerView::rowHeightForComponent(long c) const {
  auto d = delegate_.lock();
  auto self = std::const_pointer_cast<UIPickerView>(sharedAs<UIPickerView>());
  return d && self ? d->pickerViewRowHeightForComponent(self, c) : 32;
}

CGRect UIPickerView::componentRect(long c) const {
  // At least 1, so the width division holds with no components.
  long n = std::max<long>(1, numberOfComponents());
  CGFloat w = bounds().width() / n;
  return {bounds().minX() + w * c, bounds().minY(), w, bounds().height()};
}

long UIPickerView::componentAt(CGPoint p) const {
  long n = numberOfComponents();
  for (long c = 0; c < n; c++)
    if (componentRect(c).contains(p)) return c;
  return -1;
}

std::shared_ptr<UIView> UIPickerView::viewForRow(long row, long c) const {
  if (c < 0 || c >= long(wheels_.size())) return nullptr;
  auto it = wheels_[c].views.find(row);
  return it == wheels_[c].views.end() ? nullptr : it->second;
}

void UIPickerView::layoutSubviews() {
  auto self = sharedAs<UIPickerView>();
  auto d = delegate_.lock();
  long n = numberOfComponents();
  bool moving = false;
  for (long c = 0; c < n; c++) {
    auto& w = wheel(c);
    long rows = numberOfRowsInComponent(c);
    CGFloat h = rowHeightForComponent(c);
    CGRect area = componentRect(c);
    double pos = position(w);
    if (!w.dragging && w.duration && detail::nowNanos() < w.start + w.duration) moving = true;
    // Rows to each side that may be in front of the drum, plus one spare. With height 216 and rows
    // of 32, the radius is 108 and a quarter turn is 5.3 rows, giving 6 + 1 = 7.
    long reach = long(std::ceil(M_PI / 2 * drumRadius(area, h) / h)) + 1;
    // An empty component gives last = -1, so its remaining views are removed and no row is made.
    long first = std::max<long>(0, long(std::floor(pos)) - reach),
         last = std::min(rows - 1, long(std::ceil(pos)) + reach);
    // Views of rows that left the wheel go.
    for (auto it = w.views.begin(); it != w.views.end();) {
      if (it->first < first || it->first > last) {
        it->second->removeFromSuperview();
        it = w.views.erase(it);
      } else {
        ++it;
      }
    }
    for (long r = first; r <= last; r++) {
      // The entry is filled once and kept while the row stays in range, so the delegate is asked
      // for a view only when a row comes in or after a reload.
      auto& v = w.views[r];
      if (!v) {
        if (d) v = d->pickerViewViewForRow(self, r, c, nullptr);
        if (!v) {
          auto label = std::make_shared<UILabel>();
          label->setTextAlignment(NSTextAlignment::Center);
          label->setFont(UIFont::systemFontOfSize(21));
          if (d) label->setText(d->pickerViewTitleForRow(self, r, c));
          v = label;
        }
        // Row views take no touches themselves, leaving taps and drags to the picker's own
        // handlers.
        v->setUserInteractionEnabled(false);
        addSubview(v);
      }
      placeRow(*v, area, r - pos, h);
    }
  }
  // Keep laying out while a wheel turns, so each frame shows it moved on.
  if (moving) setNeedsLayout();
}

// The rows lie on a drum whose radius is half the wheel's height (at least a
// row): a row `offset` rows from the selection sits at the angle
// offset * h / radius, seen from the front, so it shows nearer the middle
// and squeezed by the cosine of that angle; rows a quarter turn or more away
// are behind the drum. Each row keeps its content's own height (a digit
// larger than its row stays whole), centred on the row, and the rows do not
// reach into one another at the middle.
CGFloat UIPickerView::drumRadius(const CGRect& area, CGFloat rowHeight) {
  // With the radius at least one row, the next row is at most one radian away, short of the
  // quarter turn where rows are hidden.
  return std::max(rowHeight, area.height() / 2);
}

void UIPickerView::placeRow(UIView& v, const CGRect& area, double offset, CGFloat h) const {
  const CGFloat radius = drumRadius(area, h);
  // With radius 108 and rows of 32, a row 2 away has an angle of 0.593: its centre sits 60.3 below
  // the middle instead of 64, and its height shrinks to 0.83.
  const double angle = offset * h / radius;
  // The view still carries the squeeze from the last layout, which is cleared before it is
  // measured and placed again.
  v.setTransform(CGAffineTransform::identity());
  if (std::fabs(angle) >= M_PI / 2) {
    v.setHidden(true);
    return;
  }
  v.setHidden(false);
  const CGFloat contentHeight = std::max(h, v.sizeThatFits({area.width(), 0}).height);
  v.setBounds({0, 0, area.width(), contentHeight});
  v.setCenter({area.midX(), area.midY() + radius * std::sin(angle)});
  v.setTransform(CGAffineTransform::makeScale(1, std::cos(angle)));
}

// A point `dy` below the middle of the wheel shows what lies this many rows
// from the selection (the drum seen from the front, undone).
static double rowsAt(CGFloat dy, CGFloat radius, CGFloat h) {
  // The inverse of placeRow: 60.3 below the middle at radius 108 gives back 2 rows. The clamp
  // keeps asin within its domain for points beyond the drum.
  return std::asin(std::clamp(dy / radius, -1.0, 1.0)) * radius / h;
}

void UIPickerView::touchesBegan(const UITouchSet& touches, UIEvent*) {
  if (touches.empty()) return;
  touchStart_ = touches.front()->locationInView(sharedAs<UIView>());
  touchComponent_ = componentAt(touchStart_);
  touchMoved_ = false;
  if (touchComponent_ < 0) return;
  auto& w = wheel(touchComponent_);
  // Taken from the position shown, so a drag begun during an animation starts from there.
  touchStartPos_ = position(w);
}

void UIPickerView::touchesMoved(const UITouchSet& touches, UIEvent*) {
  if (touchComponent_ < 0 || touches.empty()) return;
  CGPoint p = touches.front()->locationInView(sharedAs<UIView>());
  // Under 5 points the touch still counts as a tap; once past that it remains a drag, even if the
  // finger returns.
  if (!touchMoved_ && std::fabs(p.y - touchStart_.y) < 5) return;
  touchMoved_ = true;
  auto& w = wheel(touchComponent_);
  long rows = numberOfRowsInComponent(touchComponent_);
  double h = rowHeightForComponent(touchComponent_);
  w.dragging = true;
  // Dragging down goes to earlier rows: from row 4, 48 points at height 32 gives 2.5. The wheel
  // may pass either end by half a row.
  w.dragPos = std::clamp(touchStartPos_ - (p.y - touchStart_.y) / h, -0.5, rows - 0.5);
  setNeedsLayout();
}

void UIPickerView::touchesEnded(const UITouchSet& touches, UIEvent*) {
  if (touchComponent_ < 0 || touches.empty()) return;
  long c = touchComponent_;
  touchComponent_ = -1;
  auto& w = wheel(c);
  long rows = numberOfRowsInComponent(c);
  if (rows <= 0) return;
  long target;
  if (touchMoved_) {
    // The clamp is needed for that half row: -0.5 rounds to -1 and is brought back to 0.
    target = std::clamp<long>(long(std::lround(w.dragPos)), 0, rows - 1);
  } else {
    CGPoint p = touches.front()->locationInView(sharedAs<UIView>());
    double h = rowHeightForComponent(c);
    const CGRect area = componentRect(c);
    double offset = rowsAt(p.y - area.midY(), drumRadius(area, h), h);
    target = std::clamp<long>(long(std::lround(position(w) + offset)), 0, rows - 1);
  }
  // Runs even when the row is unchanged, so a short drag settles back onto it.
  moveTo(w, double(target), true);
  if (target != w.selected) {
    // Stored before the report, so a callback asking for the selection gets the new row. The wheel
    // reference isn't used afterwards, as a callback may reload the picker.
    w.selected = target;
    userChose(target, c);
  }
}

void UIPickerView::touchesCancelled(const UITouchSet&, UIEvent*) {
  if (touchComponent_ < 0) return;
  auto& w = wheel(touchComponent_);
  touchComponent_ = -1;
  // Dragging never alters the selected row, so returning to it undoes the drag with nothing to
  // report.
  moveTo(w, double(w.selected), true);
}

void UIPickerView::userChose(long row, long c) {
  auto self = sharedAs<UIPickerView>();
  if (auto d = delegate_.lock()) d->pickerViewDidSelectRow(self, row, c);
  // Iterating over a copy lets a listener add or remove listeners; one removed during the round
  // may still be called in it.
  auto ls = listeners_;
  for (auto& [id, fn] : ls) fn(row, c);
}

uint64_t UIPickerView::addSelectionListener(std::function<void(long, long)> fn) {
  // Ids count up and the map is ordered by id, so listeners run in the order they were added.
  uint64_t id = nextListener_++;
  listeners_[id] = std::move(fn);
  return id;
}

void UIPickerView::removeSelectionListener(uint64_t id) {
  listeners_.erase(id);
}

std::string UIPickerView::debugDescription() const {
  std::string s = UIView::debugDescription() + " selected=[";
  for (size_t i = 0; i < wheels_.size(); i++) {
    if (i) s += ',';
    s += std::to_string(wheels_[i].selected);
  }
  return s + "]";
}

}  // namespace os::ui
