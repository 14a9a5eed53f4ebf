// UIPageControl: a row of page dots. A tap right of the current dot goes one
// page on, left of it one back, and sends ValueChanged; setting currentPage
// by code sends nothing.
#pragma once

#include "os/ui/UIControl.h"

namespace os::ui {

class UIPageControl : public UIControl {
 public:
  explicit UIPageControl(const CGRect& frame = {});

  long numberOfPages() const { return pages_; }
  void setNumberOfPages(long n);
  long currentPage() const { return current_; }
  void setCurrentPage(long p);
  bool hidesForSinglePage() const { return hidesSingle_; }
  void setHidesForSinglePage(bool h) { hidesSingle_ = h; }
  std::optional<UIColor> pageIndicatorTintColor() const { return dotTint_; }
  void setPageIndicatorTintColor(std::optional<UIColor> c) { dotTint_ = std::move(c); }
  std::optional<UIColor> currentPageIndicatorTintColor() const { return currentTint_; }
  void setCurrentPageIndicatorTintColor(std::optional<UIColor> c) { currentTint_ = std::move(c); }

  void endTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent* event) override;
  CGSize intrinsicContentSize() const override;
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;

 private:
  long pages_ = 0, current_ = 0;
  bool hidesSingle_ = false;
  std::optional<UIColor> dotTint_, currentTint_;
};
using UIPageControlPtr = std::shared_ptr<UIPageControl>;

}  // namespace os::ui
