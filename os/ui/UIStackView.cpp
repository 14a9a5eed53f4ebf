/*
 * Lays out an ordered list of arranged views in a row or column by setting their frames. Each
 * layout pass adopts views that aren't subviews yet, drops hidden ones, measures the rest with
 * preferredSize(), shares out the length along the axis and then aligns across it.
 * intrinsicContentSize() uses the same measurement, so a stack nested in another reports a size
 * its parent can use. The arranged list is kept apart from the subviews: a subview need not be
 * arranged.
 */
#include "os/ui/UIStackView.h"

#include <algorithm>

#include "os/ui/NSLayoutConstraint.h"
#include "os/ui/UINib.h"

namespace os::ui {

UIStackView::UIStackView(const CGRect& frame) : UIView(frame) {}

UIStackView::UIStackView(const std::vector<std::shared_ptr<UIView>>& arranged) : UIView(CGRect{}) {
  arranged_ = arranged;  // added as subviews on first layout (needs the shared owner)
}

void UIStackView::addArrangedSubview(const std::shared_ptr<UIView>& v) {
  insertArrangedSubview(v, arranged_.size());
}

void UIStackView::insertArrangedSubview(const std::shared_ptr<UIView>& v, size_t index) {
  if (!v) return;
  // Removing the view first keeps it from being listed twice and turns a repeated insert into a
  // move. The index then counts in the shortened list: adding A to A, B, C passes 3, which is cut
  // to 2 and gives B, C, A.
  arranged_.erase(std::remove(arranged_.begin(), arranged_.end(), v), arranged_.end());
  index = std::min(index, arranged_.size());
  arranged_.insert(arranged_.begin() + index, v);
  if (v->superview().get() != this) addSubview(v);
  setNeedsLayout();
}

// The view stays a subview and keeps its last frame; it only stops being arranged.
void UIStackView::removeArrangedSubview(const std::shared_ptr<UIView>& v) {
  arranged_.erase(std::remove(arranged_.begin(), arranged_.end(), v), arranged_.end());
  setNeedsLayout();
}

// Without this, layoutSubviews() would find the removed view still listed and add it back.
void UIStackView::willRemoveSubview(const std::shared_ptr<UIView>& v) {
  arranged_.erase(std::remove(arranged_.begin(), arranged_.end(), v), arranged_.end());
  setNeedsLayout();
}

// Later sources override earlier ones: current bounds, then intrinsic size, then fixed width or
// height constraints. A negative intrinsic dimension means none, so a 200 x 40 slider, whose
// intrinsic size is -1 x 31, measures 200 x 31.
CGSize UIStackView::preferredSize(const UIView& v) {
  CGSize s = v.bounds().size;
  CGSize intrinsic = v.intrinsicContentSize();
  if (intrinsic.width >= 0) s.width = intrinsic.width;
  if (intrinsic.height >= 0) s.height = intrinsic.height;
  for (auto& c : v.constraintsAffectingLayout()) {
    // Only "equals a constant" constraints on the view itself fix a size; those tied to a second
    // item or giving just a limit are skipped.
    if (c->firstItem().get() != &v || c->secondItem() || c->relation() != NSLayoutRelation::Equal)
      continue;
    if (c->firstAttribute() == NSLayoutAttribute::Width) s.width = c->constant();
    if (c->firstAttribute() == NSLayoutAttribute::Height) s.height = c->constant();
  }
  return s;
}

std::vector<std::shared_ptr<UIView>> UIStackView::visibleArranged() const {
  std::vector<std::shared_ptr<UIView>> out;
  for (auto& v : arranged_)
    if (!v->isHidden()) out.push_back(v);
  return out;
}

void UIStackView::layoutSubviews() {
  for (auto& v : arranged_)
    if (v->superview().get() != this) addSubview(v);
  auto views = visibleArranged();
  // The arithmetic below needs at least one view: n - 1 is unsigned and would wrap, and
  // sizes.back() needs an element.
  if (views.empty()) return;
  bool vertical = axis_ == UILayoutConstraintAxis::Vertical;
  CGRect b = bounds();
  CGFloat length = vertical ? b.height() : b.width();
  CGFloat cross = vertical ? b.width() : b.height();
  size_t n = views.size();
  std::vector<CGFloat> sizes(n), crossSizes(n);
  for (size_t i = 0; i < n; i++) {
    CGSize s = preferredSize(*views[i]);
    sizes[i] = vertical ? s.height : s.width;
    crossSizes[i] = vertical ? s.width : s.height;
  }
  CGFloat gap = spacing_;
  CGFloat total = 0;
  for (auto s : sizes) total += s;
  switch (distribution_) {
    case UIStackViewDistribution::FillEqually: {
      // Length 320 with spacing 10 and three views gives (320 - 20) / 3 = 100 each.
      CGFloat each = std::max<CGFloat>(0, (length - spacing_ * (n - 1)) / n);
      std::fill(sizes.begin(), sizes.end(), each);
      break;
    }
    case UIStackViewDistribution::FillProportionally: {
      CGFloat avail = length - spacing_ * (n - 1);
      // Sizes 50 and 100 in 310 with spacing 10 share 300 as 100 and 200. If all sizes are zero,
      // the views get equal shares.
      for (auto& s : sizes) s = total > 0 ? s * avail / total : avail / n;
      break;
    }
    case UIStackViewDistribution::EqualSpacing:
    case UIStackViewDistribution::EqualCentering:
      // Sizes stay as measured and the gap grows: three views of 60 in 300 get gaps of 60. The
      // spacing is the minimum, so views that don't fit run past the end.
      if (n > 1) gap = std::max(spacing_, (length - total) / (n - 1));
      break;
    default: {
      // The last view takes up all the difference: three of 80 in 300 with spacing 10 leave 40,
      // making it 120. When space is short it shrinks, down to zero.
      CGFloat extra = length - total - spacing_ * (n - 1);
      sizes.back() = std::max<CGFloat>(0, sizes.back() + extra);
      break;
    }
  }
  CGFloat pos = vertical ? b.minY() : b.minX();
  for (size_t i = 0; i < n; i++) {
    CGFloat c = cross, off = 0;
    if (alignment_ != UIStackViewAlignment::Fill) {
      // The measured size is used but never exceeds the stack's. With 40 in 100, Center offsets by
      // 30 and Trailing by 60; other alignments stay at the leading edge.
      c = std::min(crossSizes[i], cross);
      if (alignment_ == UIStackViewAlignment::Center)
        off = (cross - c) / 2;
      else if (alignment_ == UIStackViewAlignment::Trailing)
        off = cross - c;
    }
    CGRect f = vertical ? CGRect{b.minX() + off, pos, c, sizes[i]}
                        : CGRect{pos, b.minY() + off, sizes[i], c};
    views[i]->setFrame(f);
    pos += sizes[i] + gap;
  }
}

// False for arranged views, whose frames come from layoutSubviews(); true for other subviews.
bool UIStackView::constraintsPlaceSubview(const UIView& v) const {
  return std::none_of(arranged_.begin(), arranged_.end(), [&](auto& a) { return a.get() == &v; });
}

CGSize UIStackView::sizeThatFits(CGSize) const {
  return intrinsicContentSize();
}

CGSize UIStackView::intrinsicContentSize() const {
  auto views = visibleArranged();
  bool vertical = axis_ == UILayoutConstraintAxis::Vertical;
  CGFloat along = 0, cross = 0;
  for (auto& v : views) {
    CGSize s = preferredSize(*v);
    along += vertical ? s.height : s.width;
    cross = std::max(cross, vertical ? s.width : s.height);
  }
  // Hidden views add neither length nor a gap. A column of 100 x 20 and 80 x 30 with spacing 5
  // measures 100 x 55.
  if (views.size() > 1) along += spacing_ * (views.size() - 1);
  return vertical ? CGSize{cross, along} : CGSize{along, cross};
}

// Absent attributes leave the current setting alone. Unrecognized words select a horizontal axis,
// or Fill for distribution and alignment.
void UIStackView::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIView::applyInterfaceAttributes(a, ctx);
  if (auto* v = attr(a, "axis"))
    setAxis(v->asString() == "vertical" ? UILayoutConstraintAxis::Vertical
                                        : UILayoutConstraintAxis::Horizontal);
  if (auto* v = attr(a, "spacing")) setSpacing(ctx.number(*v, "spacing"));
  if (auto* v = attr(a, "distribution")) {
    std::string s = v->asString();
    setDistribution(s == "fillEqually"          ? UIStackViewDistribution::FillEqually
                    : s == "fillProportionally" ? UIStackViewDistribution::FillProportionally
                    : s == "equalSpacing"       ? UIStackViewDistribution::EqualSpacing
                    : s == "equalCentering"     ? UIStackViewDistribution::EqualCentering
                                                : UIStackViewDistribution::Fill);
  }
  if (auto* v = attr(a, "alignment")) {
    std::string s = v->asString();
    setAlignment(s == "center"                        ? UIStackViewAlignment::Center
                 : (s == "leading" || s == "top")     ? UIStackViewAlignment::Leading
                 : (s == "trailing" || s == "bottom") ? UIStackViewAlignment::Trailing
                                                      : UIStackViewAlignment::Fill);
  }
}

}  // namespace os::ui
