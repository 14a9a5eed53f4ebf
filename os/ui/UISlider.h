// UISlider: a value between a minimum and a maximum (32-bit floats), chosen
// by dragging the thumb.
//
// A touch must begin on the thumb (within 10 points of it); dragging moves
// the value with the finger and, while continuous (the default), sends
// ValueChanged on every change; a non-continuous slider sends it once when
// the finger lifts. setValue() by code clamps to the range and sends nothing.
// trackRectForBounds() and thumbRectForBounds() may be overridden; the thumb
// image per state falls back to the Normal state's, then to a white disc of
// 28 points.
#pragma once

#include <map>
#include <optional>

#include "os/ui/UIControl.h"
#include "os/ui/UIImage.h"

namespace os::ui {

class UISlider : public UIControl {
 public:
  explicit UISlider(const CGRect& frame = {});

  float value() const { return value_; }
  void setValue(float v, bool animated = false);
  float minimumValue() const { return min_; }
  void setMinimumValue(float v);
  float maximumValue() const { return max_; }
  void setMaximumValue(float v);
  bool isContinuous() const { return continuous_; }
  void setContinuous(bool c) { continuous_ = c; }

  std::optional<UIColor> minimumTrackTintColor() const { return minTint_; }
  void setMinimumTrackTintColor(std::optional<UIColor> c) { minTint_ = std::move(c); }
  std::optional<UIColor> maximumTrackTintColor() const { return maxTint_; }
  void setMaximumTrackTintColor(std::optional<UIColor> c) { maxTint_ = std::move(c); }
  std::optional<UIColor> thumbTintColor() const { return thumbTint_; }
  void setThumbTintColor(std::optional<UIColor> c) { thumbTint_ = std::move(c); }
  void setThumbImage(UIImagePtr image, unsigned state);
  UIImagePtr thumbImageForState(unsigned state) const;
  UIImagePtr currentThumbImage() const { return thumbImageForState(state()); }

  virtual CGRect trackRectForBounds(const CGRect& bounds) const;
  virtual CGRect thumbRectForBounds(const CGRect& bounds, const CGRect& trackRect,
                                    float value) const;
  // The value whose thumb centre is at x (view coordinates).
  float valueForX(CGFloat x) const;

  bool beginTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent* event) override;
  bool continueTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent* event) override;
  void endTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent* event) override;
  CGSize intrinsicContentSize() const override { return {-1, 31}; }
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;

 private:
  float clamp(float v) const;
  float value_ = 0, min_ = 0, max_ = 1;
  bool continuous_ = true;
  bool dragging_ = false;
  bool changedDuringDrag_ = false;
  CGFloat grabOffset_ = 0;
  std::optional<UIColor> minTint_, maxTint_, thumbTint_;
  std::map<unsigned, UIImagePtr> thumbs_;
};
using UISliderPtr = std::shared_ptr<UISlider>;

}  // namespace os::ui
