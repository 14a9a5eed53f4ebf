/*
 * Draws a centred row of dots and turns a tap beside the current dot into a step of one page. The
 * setters keep the current page within the page count, and drawing, sizing and tap handling all
 * work from these two values and the same dot and gap sizes.
 */
#include "os/ui/UIPageControl.h"

#include <algorithm>

#include "os/ui/UIGraphics.h"
#include "os/ui/UINib.h"

namespace os::ui {

namespace {
constexpr CGFloat kDot = 7, kGap = 9;
}

UIPageControl::UIPageControl(const CGRect& frame) : UIControl(frame) {
  setOpaque(false);
}

void UIPageControl::setNumberOfPages(long n) {
  pages_ = std::max<long>(0, n);
  // Shrinking pulls the current page along: at page 4, a new count of 3 moves it to 2. With no
  // pages it rests at 0.
  current_ = std::clamp<long>(current_, 0, std::max<long>(0, pages_ - 1));
}

void UIPageControl::setCurrentPage(long p) {
  current_ = std::clamp<long>(p, 0, std::max<long>(0, pages_ - 1));
}

void UIPageControl::endTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent*) {
  if (!isTouchInside() || pages_ < 2) return;
  CGPoint p = touch->locationInView(sharedAs<UIView>());
  CGFloat width = pages_ * kDot + (pages_ - 1) * kGap;
  // Centre of the current dot: 3 pages are 39 wide, so dot 1 lies at -19.5 + 16 + 3.5, exactly the
  // middle.
  CGFloat currentX = bounds().midX() - width / 2 + current_ * (kDot + kGap) + kDot / 2;
  long next = std::clamp<long>(current_ + (p.x > currentX ? 1 : -1), 0, pages_ - 1);
  // At either end the clamp leaves the page unchanged, and no event goes out.
  if (next != current_) {
    current_ = next;
    sendActionsForControlEvents(UIControlEventValueChanged);
  }
}

CGSize UIPageControl::intrinsicContentSize() const {
  return {pages_ * kDot + std::max<long>(0, pages_ - 1) * kGap + 16, 37};
}

void UIPageControl::drawRect(CGContext& ctx, const CGRect& rect) {
  if (pages_ == 0 || (hidesSingle_ && pages_ == 1)) return;
  CGFloat width = pages_ * kDot + (pages_ - 1) * kGap;
  CGFloat x = rect.midX() - width / 2, y = rect.midY() - kDot / 2;
  for (long i = 0; i < pages_; i++) {
    UIColor c = i == current_ ? (currentTint_ ? *currentTint_ : UIColor::whiteColor())
                              : (dotTint_ ? *dotTint_ : UIColor(1, 1, 1, 0.3));
    ctx.setFillColor(c);
    ctx.fillEllipseInRect({x + i * (kDot + kGap), y, kDot, kDot});
  }
}

void UIPageControl::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIControl::applyInterfaceAttributes(a, ctx);
  // The count comes first because setCurrentPage clamps against it.
  if (auto* v = attr(a, "numberOfPages")) setNumberOfPages(long(v->asInt64()));
  if (auto* v = attr(a, "currentPage")) setCurrentPage(long(v->asInt64()));
  if (auto* v = attr(a, "pageIndicatorTintColor")) setPageIndicatorTintColor(ctx.color(*v));
  if (auto* v = attr(a, "currentPageIndicatorTintColor"))
    setCurrentPageIndicatorTintColor(ctx.color(*v));
}

std::string UIPageControl::debugDescription() const {
  return UIControl::debugDescription() + " page=" + std::to_string(current_) + "/" +
         std::to_string(pages_);
}

}  // namespace os::ui
