/*
 * Maps a value to a thumb position and back, and follows a finger that grabs the thumb. Drawing
 * and touch handling share trackRectForBounds() and thumbRectForBounds(), so an override of either
 * changes both. A drag runs through begin, continue and end tracking, which share the drag flags
 * and the grab offset. Setters and drags alike keep the value inside the range.
 */
#include "os/ui/UISlider.h"

#include <algorithm>
#include <cstdio>

#include "os/ui/UIGraphics.h"
#include "os/ui/UINib.h"

namespace os::ui {

UISlider::UISlider(const CGRect& frame) : UIControl(frame) {
  setOpaque(false);
}

// The inner max keeps the upper limit from falling below the lower, which std::clamp doesn't
// allow.
float UISlider::clamp(float v) const {
  return std::clamp(v, min_, std::max(min_, max_));
}

void UISlider::setValue(float v, bool) {
  value_ = clamp(v);
}

// A minimum above the maximum pulls the maximum up with it: on a 0 to 1 slider, 5 leaves the range
// 5 to 5 and the value 5. setMaximumValue() mirrors this downwards.
void UISlider::setMinimumValue(float v) {
  min_ = v;
  if (max_ < min_) max_ = min_;
  value_ = clamp(value_);
}

void UISlider::setMaximumValue(float v) {
  max_ = v;
  if (min_ > max_) min_ = max_;
  value_ = clamp(value_);
}

void UISlider::setThumbImage(UIImagePtr image, unsigned state) {
  thumbs_[state] = std::move(image);
}

// The state is matched as a whole, so a combination of flags doesn't find an image stored for one
// of them. A null image stored for another state also falls back to Normal.
UIImagePtr UISlider::thumbImageForState(unsigned state) const {
  if (auto it = thumbs_.find(state); it != thumbs_.end() && it->second) return it->second;
  if (auto it = thumbs_.find(UIControlStateNormal); it != thumbs_.end()) return it->second;
  return nullptr;
}

CGRect UISlider::trackRectForBounds(const CGRect& b) const {
  return {b.minX(), b.midY() - 1, b.width(), 2};
}

CGRect UISlider::thumbRectForBounds(const CGRect& b, const CGRect& track, float value) const {
  auto img = currentThumbImage();
  CGSize s = img ? img->size() : CGSize{28, 28};
  // An empty range puts the thumb at the start instead of dividing by zero.
  double t = max_ > min_ ? (value - min_) / double(max_ - min_) : 0;
  // The thumb travels the track width less its own, so it stays within the track. At half range, a
  // 300-point track and a 28-point thumb give x = 136 and centre 150.
  CGFloat x = track.minX() + t * (track.width() - s.width);
  return {x, track.midY() - s.height / 2, s.width, s.height};
}

// Inverse of thumbRectForBounds(): in that example x = 150 gives (150 - 14) / 272 = 0.5. Positions
// past either end clamp to the limits.
float UISlider::valueForX(CGFloat x) const {
  CGRect track = trackRectForBounds(bounds());
  CGSize s = thumbRectForBounds(bounds(), track, min_).size;
  CGFloat usable = track.width() - s.width;
  if (usable <= 0 || max_ <= min_) return min_;
  double t = (x - s.width / 2 - track.minX()) / usable;
  return clamp(float(min_ + t * (max_ - min_)));
}

bool UISlider::beginTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent*) {
  CGPoint p = touch->locationInView(sharedAs<UIView>());
  CGRect track = trackRectForBounds(bounds());
  CGRect thumb = thumbRectForBounds(bounds(), track, value_);
  dragging_ = thumb.insetBy(-10, -10).contains(p);
  changedDuringDrag_ = false;
  // Remembers how far from the thumb's centre the finger landed, so the thumb doesn't jump on the
  // first move. Grabbed at 158 with the centre at 150, a finger at 185 is read as 177.
  grabOffset_ = p.x - thumb.midX();
  return dragging_;
}

bool UISlider::continueTrackingWithTouch(const std::shared_ptr<UITouch>& touch, UIEvent*) {
  if (!dragging_) return false;
  CGPoint p = touch->locationInView(sharedAs<UIView>());
  float v = valueForX(p.x - grabOffset_);
  // A finger moving past the end of the track keeps giving the same clamped value, so no further
  // actions are sent.
  if (v != value_) {
    value_ = v;
    changedDuringDrag_ = true;
    if (continuous_) sendActionsForControlEvents(UIControlEventValueChanged);
  }
  return true;
}

void UISlider::endTrackingWithTouch(const std::shared_ptr<UITouch>&, UIEvent*) {
  if (dragging_ && !continuous_ && changedDuringDrag_)
    sendActionsForControlEvents(UIControlEventValueChanged);
  dragging_ = false;
}

void UISlider::drawRect(CGContext& ctx, const CGRect& rect) {
  CGRect track = trackRectForBounds(rect);
  CGRect thumb = thumbRectForBounds(rect, track, value_);
  CGFloat split = thumb.midX();
  CGFloat r = track.height() / 2;
  ctx.setFillColor(minTint_ ? *minTint_ : tintColor());
  ctx.fillPath(UIBezierPath::bezierPathWithRoundedRect(
                   {track.minX(), track.minY(), split - track.minX(), track.height()}, r)
                   ->CGPath());
  ctx.setFillColor(maxTint_ ? *maxTint_ : UIColor(0.71, 0.71, 0.71, 1));
  ctx.fillPath(UIBezierPath::bezierPathWithRoundedRect(
                   {split, track.minY(), track.maxX() - split, track.height()}, r)
                   ->CGPath());
  if (auto img = currentThumbImage()) {
    ctx.drawImage(*img, thumb);
  } else {
    ctx.setFillColor(UIColor(0, 0, 0, 0.15));
    ctx.fillEllipseInRect(thumb.offsetBy(0, 1));
    ctx.setFillColor(thumbTint_ ? *thumbTint_ : UIColor::whiteColor());
    ctx.fillEllipseInRect(thumb);
  }
}

void UISlider::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIControl::applyInterfaceAttributes(a, ctx);
  // The limits are applied before the value, because setValue() clamps to the current range: 50
  // set before a maximum of 100 would be cut to the default 1.
  if (auto* v = attr(a, "minimumValue")) setMinimumValue(float(ctx.number(*v, "minimumValue")));
  if (auto* v = attr(a, "maximumValue")) setMaximumValue(float(ctx.number(*v, "maximumValue")));
  if (auto* v = attr(a, "value")) setValue(float(ctx.number(*v, "value")));
  if (auto* v = attr(a, "continuous")) setContinuous(v->asBool(true));
  if (auto* v = attr(a, "minimumTrackTintColor")) setMinimumTrackTintColor(ctx.color(*v));
  if (auto* v = attr(a, "maximumTrackTintColor")) setMaximumTrackTintColor(ctx.color(*v));
  if (auto* v = attr(a, "thumbTintColor")) setThumbTintColor(ctx.color(*v));
  if (auto* v = attr(a, "thumbImage")) setThumbImage(ctx.image(*v), UIControlStateNormal);
}

std::string UISlider::debugDescription() const {
  char buf[96];
  std::snprintf(buf, sizeof buf, " value=%g range=[%g,%g]", value_, min_, max_);
  return UIControl::debugDescription() + buf;
}

}  // namespace os::ui
