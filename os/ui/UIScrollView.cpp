/*
 * Scrolls by moving the bounds origin and turns pan gestures into offsets. A drag records its
 * starting offset, each later move is computed from that start, and the end of the drag either
 * stops there or animates to a page. Drags, animations and calls from code all go through
 * setContentOffset(CGPoint), which is where the delegate hears of a change.
 */
#include "os/ui/UIScrollView.h"

#include <algorithm>
#include <cmath>

#include "os/ui/UINib.h"

namespace os::ui {

UIScrollView::UIScrollView(const CGRect& frame) : UIView(frame) {
  setClipsToBounds(true);
}

// Created on demand because the handler needs a weak reference to this view, which a constructor
// can't supply. It returns null until the view has a shared owner; layoutSubviews() and
// didMoveToSuperview() both try again. The view owns the recognizer, so a strong capture would
// form a cycle and neither would be freed.
std::shared_ptr<UIPanGestureRecognizer> UIScrollView::panGestureRecognizer() {
  if (!pan_) {
    auto self = sharedAs<UIScrollView>();
    if (!self) return nullptr;
    std::weak_ptr<UIScrollView> weak = self;
    pan_ = std::make_shared<UIPanGestureRecognizer>(
        [weak](const std::shared_ptr<UIGestureRecognizer>& g) {
          if (auto sv = weak.lock()) sv->handlePan(static_cast<UIPanGestureRecognizer&>(*g));
        });
    // Touches on the content keep going to it until the drag really starts.
    pan_->setEnabled(scrollEnabled_);
    addGestureRecognizer(pan_);
  }
  return pan_;
}

// Before the recognizer exists only the flag is stored; panGestureRecognizer() applies it on
// creation.
void UIScrollView::setScrollEnabled(bool e) {
  scrollEnabled_ = e;
  if (pan_) pan_->setEnabled(e);
}

void UIScrollView::layoutSubviews() {
  panGestureRecognizer();
}

// Measures the travel on each axis, insets included, and is never negative. Content 1000 high with
// a top inset of 20 in a view 480 high gives 540.
CGPoint UIScrollView::maximumContentOffset() const {
  CGSize b = bounds().size;
  return {
      std::max<CGFloat>(0, contentSize_.width + contentInset_.left + contentInset_.right - b.width),
      std::max<CGFloat>(0,
                        contentSize_.height + contentInset_.top + contentInset_.bottom - b.height)};
}

// Shifts that travel by the leading inset: 540 with a top inset of 20 allows y from -20 to 520.
// Since the travel is at least 0, the lower limit never exceeds the upper, as std::clamp requires.
CGPoint UIScrollView::clampOffset(CGPoint p) const {
  CGPoint max = maximumContentOffset();
  return {std::clamp<CGFloat>(p.x, -contentInset_.left, max.x - contentInset_.left),
          std::clamp<CGFloat>(p.y, -contentInset_.top, max.y - contentInset_.top)};
}

void UIScrollView::notifyDidScroll() {
  if (auto d = scrollDelegate()) d->scrollViewDidScroll(sharedAs<UIScrollView>());
}

void UIScrollView::setContentOffset(CGPoint p) {
  CGRect b = bounds();
  // An unchanged offset reports nothing, so a delegate that sets the same offset again from
  // scrollViewDidScroll doesn't recurse. The offset isn't clamped here; handlePan() clamps its
  // own.
  if (b.origin == p) return;
  setBounds({p, b.size});
  notifyDidScroll();
}

void UIScrollView::setContentOffset(CGPoint p, bool animated) {
  if (!animated) {
    setContentOffset(p);
    return;
  }
  std::weak_ptr<UIScrollView> weak = sharedAs<UIScrollView>();
  UIView::animateWithDuration(
      0.3, [&] { setContentOffset(p); },
      [weak](bool) {
        if (auto sv = weak.lock())
          if (auto d = sv->scrollDelegate()) d->scrollViewDidEndScrollingAnimation(sv);
      });
}

void UIScrollView::handlePan(UIPanGestureRecognizer& pan) {
  auto self = sharedAs<UIScrollView>();
  auto state = pan.state();
  CGSize b = bounds().size;
  bool canX = contentSize_.width > b.width || bounceH_;
  bool canY = contentSize_.height > b.height || bounceV_;
  if (state == UIGestureRecognizerState::Began) {
    dragging_ = true;
    dragStart_ = contentOffset();
    if (auto d = scrollDelegate()) d->scrollViewWillBeginDragging(self);
  }
  if (state == UIGestureRecognizerState::Began || state == UIGestureRecognizerState::Changed) {
    // The translation is subtracted from the offset at the start of the drag, not the current one,
    // so moves don't add up twice. From 100, a translation of -30 gives 130.
    CGPoint t = pan.translationInView(nullptr);
    CGPoint p{canX ? dragStart_.x - t.x : dragStart_.x, canY ? dragStart_.y - t.y : dragStart_.y};
    setContentOffset(clampOffset(p));
    return;
  }
  if (state != UIGestureRecognizerState::Ended && state != UIGestureRecognizerState::Cancelled)
    return;
  dragging_ = false;
  if (!paging_ || state == UIGestureRecognizerState::Cancelled) {
    if (auto d = scrollDelegate()) d->scrollViewDidEndDragging(self, false);
    return;
  }
  CGPoint v = pan.velocityInView(nullptr);
  // Picks the page to rest on. With pages of 320 and a start at 320, a velocity of -500 gives page
  // 2, offset 640, however far the finger went. A slow release at 470 rounds 1.47 to page 1 and
  // returns to 320. The clamp keeps a partly filled last page within the content.
  auto settle = [&](CGFloat offset, CGFloat start, CGFloat page, CGFloat velocity, CGFloat max) {
    if (page <= 0) return offset;
    CGFloat startPage = std::round(start / page);
    CGFloat target;
    if (velocity < -300)
      target = startPage + 1;  // finger moved left/up: next page
    else if (velocity > 300)
      target = startPage - 1;
    else
      target = std::round(offset / page);
    return std::clamp<CGFloat>(target * page, 0, max);
  };
  CGPoint max = maximumContentOffset();
  CGPoint cur = contentOffset();
  CGPoint target{canX ? settle(cur.x, dragStart_.x, b.width, v.x, max.x) : cur.x,
                 canY ? settle(cur.y, dragStart_.y, b.height, v.y, max.y) : cur.y};
  if (auto d = scrollDelegate()) d->scrollViewDidEndDragging(self, true);
  decelerating_ = true;
  std::weak_ptr<UIScrollView> weak = self;
  UIView::animateWithDuration(
      0.3, [&] { setContentOffset(target); },
      [weak](bool) {
        auto sv = weak.lock();
        if (!sv) return;
        // Cleared before the delegate is called, so isDecelerating() is already false in that
        // callback.
        sv->decelerating_ = false;
        if (auto d = sv->scrollDelegate()) d->scrollViewDidEndDecelerating(sv);
      });
}

void UIScrollView::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIView::applyInterfaceAttributes(a, ctx);
  if (auto* v = attr(a, "contentSize")) setContentSize(ctx.size(*v));
  if (auto* v = attr(a, "pagingEnabled")) setPagingEnabled(v->asBool());
  if (auto* v = attr(a, "scrollEnabled")) setScrollEnabled(v->asBool(true));
  if (auto* v = attr(a, "showsHorizontalScrollIndicator"))
    setShowsHorizontalScrollIndicator(v->asBool(true));
  if (auto* v = attr(a, "showsVerticalScrollIndicator"))
    setShowsVerticalScrollIndicator(v->asBool(true));
  if (auto* v = attr(a, "alwaysBounceVertical")) setAlwaysBounceVertical(v->asBool());
}

std::string UIScrollView::debugDescription() const {
  return UIView::debugDescription() + " contentSize=" + toString(contentSize_) +
         " offset=" + toString(contentOffset());
}

}  // namespace os::ui
