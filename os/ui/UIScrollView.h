// UIScrollView: shows part of a larger content area; the content offset is
// the bounds origin, so subviews placed in content coordinates scroll.
//
// Dragging (its own pan recognizer, panGestureRecognizer()) moves the offset
// along each axis whose content is larger than the view (or that bounces
// always), clamped to the content. Without paging a drag stops where the
// finger leaves (no momentum). With paging the offset settles on a page (one
// page onward when the finger leaves with more than 300 points/s, else the
// nearest) in a 0.3-second animation on the clock, then the delegate gets
// scrollViewDidEndDecelerating. setContentOffset(animated) reports
// scrollViewDidEndScrollingAnimation instead. Every offset change reports
// scrollViewDidScroll.
#pragma once

#include <memory>

#include "os/ui/UIGestureRecognizer.h"
#include "os/ui/UIView.h"

namespace os::ui {

class UIScrollView;

class UIScrollViewDelegate {
 public:
  virtual ~UIScrollViewDelegate() = default;
  virtual void scrollViewDidScroll(const std::shared_ptr<UIScrollView>& sv) {}
  virtual void scrollViewWillBeginDragging(const std::shared_ptr<UIScrollView>& sv) {}
  virtual void scrollViewDidEndDragging(const std::shared_ptr<UIScrollView>& sv,
                                        bool willDecelerate) {}
  virtual void scrollViewDidEndDecelerating(const std::shared_ptr<UIScrollView>& sv) {}
  virtual void scrollViewDidEndScrollingAnimation(const std::shared_ptr<UIScrollView>& sv) {}
};

class UIScrollView : public UIView {
 public:
  explicit UIScrollView(const CGRect& frame = {});

  CGSize contentSize() const { return contentSize_; }
  void setContentSize(CGSize s) { contentSize_ = s; }
  CGPoint contentOffset() const { return bounds().origin; }
  void setContentOffset(CGPoint p);
  void setContentOffset(CGPoint p, bool animated);
  UIEdgeInsets contentInset() const { return contentInset_; }
  void setContentInset(UIEdgeInsets i) { contentInset_ = i; }
  bool isPagingEnabled() const { return paging_; }
  void setPagingEnabled(bool p) { paging_ = p; }
  bool isScrollEnabled() const { return scrollEnabled_; }
  void setScrollEnabled(bool e);
  bool bounces() const { return bounces_; }
  void setBounces(bool b) { bounces_ = b; }
  bool alwaysBounceVertical() const { return bounceV_; }
  void setAlwaysBounceVertical(bool b) { bounceV_ = b; }
  bool alwaysBounceHorizontal() const { return bounceH_; }
  void setAlwaysBounceHorizontal(bool b) { bounceH_ = b; }
  bool showsHorizontalScrollIndicator() const { return showsH_; }
  void setShowsHorizontalScrollIndicator(bool s) { showsH_ = s; }
  bool showsVerticalScrollIndicator() const { return showsV_; }
  void setShowsVerticalScrollIndicator(bool s) { showsV_ = s; }
  std::weak_ptr<UIScrollViewDelegate> delegate() const { return delegate_; }
  void setDelegate(std::weak_ptr<UIScrollViewDelegate> d) { delegate_ = std::move(d); }
  bool isDragging() const { return dragging_; }
  bool isDecelerating() const { return decelerating_; }
  std::shared_ptr<UIPanGestureRecognizer> panGestureRecognizer();

  // The largest offset the content allows.
  CGPoint maximumContentOffset() const;

  void layoutSubviews() override;
  void didMoveToSuperview() override { panGestureRecognizer(); }
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;

 protected:
  virtual void handlePan(UIPanGestureRecognizer& pan);
  // The delegate for scroll callbacks (a table's delegate is also one).
  virtual std::shared_ptr<UIScrollViewDelegate> scrollDelegate() const { return delegate_.lock(); }
  void notifyDidScroll();

 private:
  CGPoint clampOffset(CGPoint p) const;
  CGSize contentSize_;
  UIEdgeInsets contentInset_;
  bool paging_ = false, scrollEnabled_ = true, bounces_ = true, bounceV_ = false, bounceH_ = false;
  bool showsH_ = true, showsV_ = true;
  bool dragging_ = false, decelerating_ = false;
  CGPoint dragStart_;
  std::weak_ptr<UIScrollViewDelegate> delegate_;
  std::shared_ptr<UIPanGestureRecognizer> pan_;
};
using UIScrollViewPtr = std::shared_ptr<UIScrollView>;

}  // namespace os::ui
