/*
 * Shows a number as a row of partly filled stars and turns touches back into that number. Touches
 * began and moved go through touchAt to ratingForX, which stores the result in rating_ and reports
 * it. Drawing takes rating_ through displayedRating and gives each star its share of the fill.
 * Both directions start from origin() and use the same star size and margin, so a change to the
 * layout must be made in both or touches will miss the stars drawn.
 */
#include "os/ui/CosmosView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "os/ui/UIGraphics.h"
#include "os/ui/UINib.h"

namespace os::ui {

CosmosView::CosmosView(const CGRect& frame) : UIView(frame) {
  // drawRect paints only the stars, so whatever lies behind has to show through the gaps.
  setOpaque(false);
}

CGSize CosmosView::intrinsicContentSize() const {
  // A negative star count is treated as zero. There is one margin fewer than stars: 5 stars of 20
  // with margins of 5 give 5 * 20 + 4 * 5 = 120 wide.
  int n = std::max(0, settings_.totalStars);
  return {n * settings_.starSize + std::max(0, n - 1) * settings_.starMargin, settings_.starSize};
}

CGPoint CosmosView::origin() const {
  CGRect b = bounds();
  if (contentMode() != UIViewContentMode::Center) return b.origin;
  CGSize s = intrinsicContentSize();
  return {b.midX() - s.width / 2, b.midY() - s.height / 2};
}

// Rounds for display only and leaves rating_ as it is: 2.718 shows as 3 in Full, as round(5.436) /
// 2 = 2.5 in Half, and unrounded in Precise.
double CosmosView::displayedRating() const {
  switch (settings_.fillMode) {
    case StarFillMode::Full:
      return std::round(rating_);
    case StarFillMode::Half:
      return std::round(rating_ * 2) / 2;
    default:
      return rating_;
  }
}

// With stars of 20, margins of 5 and the row starting at 0, x = 30 falls in star 1 (counted from
// 0), a quarter of the way across. Full gives 2, Half 1.5 and Precise 1.25.
double CosmosView::ratingForX(CGFloat x) const {
  double step = settings_.starSize + settings_.starMargin;
  double local = x - origin().x;
  double r = 0;
  if (local > 0) {
    int star = int(local / step);
    // The cap at 1 makes a touch in the margin count as the whole star to its left.
    double within = std::min(1.0, (local - star * step) / settings_.starSize);
    switch (settings_.fillMode) {
      case StarFillMode::Full:
        r = star + 1;
        break;
      case StarFillMode::Half:
        r = star + (within > 0.5 ? 1.0 : 0.5);
        break;
      default:
        r = star + within;
        break;
    }
  }
  // Left of the row r is still 0 and is raised to minTouchRating; past the last star it is held at
  // totalStars. std::clamp requires the lower bound not to exceed the upper.
  return std::clamp(r, settings_.minTouchRating, double(settings_.totalStars));
}

void CosmosView::touchAt(const UITouchSet& touches) {
  if (touches.empty() || !settings_.updateOnTouch) return;
  double r = ratingForX(touches.front()->locationInView(sharedAs<UIView>()).x);
  // Stored before the callback runs, so a handler that reads rating() sees the new value.
  rating_ = r;
  if (didTouchCosmos) didTouchCosmos(r);
}

void CosmosView::touchesBegan(const UITouchSet& touches, UIEvent*) {
  touchAt(touches);
}
void CosmosView::touchesMoved(const UITouchSet& touches, UIEvent*) {
  touchAt(touches);
}
void CosmosView::touchesEnded(const UITouchSet& touches, UIEvent*) {
  // The lift position is not evaluated; the value reported is the one already in rating_.
  if (settings_.updateOnTouch && didFinishTouchingCosmos) didFinishTouchingCosmos(rating_);
}

namespace {
// A five-pointed star in a square.
CGPath starPath(const CGRect& r) {
  UIBezierPath p;
  CGPoint c{r.midX(), r.midY()};
  double outer = r.width() / 2, inner = outer * 0.4;
  for (int i = 0; i < 10; i++) {
    // Ten corners, 36 degrees apart, alternate between the outer and inner radius. Starting at -90
    // degrees puts the first tip at the top, as y grows downwards.
    double a = -kPi / 2 + i * kPi / 5;
    double rad = i % 2 ? inner : outer;
    CGPoint q{c.x + rad * std::cos(a), c.y + rad * std::sin(a)};
    if (i == 0)
      p.moveToPoint(q);
    else
      p.addLineToPoint(q);
  }
  p.closePath();
  return p.CGPath();
}
}  // namespace

void CosmosView::drawRect(CGContext& ctx, const CGRect&) {
  CGPoint o = origin();
  double shown = displayedRating();
  double size = settings_.starSize;
  for (int i = 0; i < settings_.totalStars; i++) {
    CGRect r{o.x + i * (size + settings_.starMargin), o.y, size, size};
    // A shown rating of 2.5 gives fills of 1, 1, 0.5, 0 and 0.
    double fill = std::clamp(shown - i, 0.0, 1.0);
    // Empty star first, then the filled part clipped to the fraction.
    if (settings_.emptyImage) {
      ctx.drawImage(*settings_.emptyImage, r);
    } else {
      auto path = starPath(r);
      ctx.setFillColor(settings_.emptyColor);
      ctx.fillPath(path);
      ctx.saveGState();
      ctx.setStrokeColor(settings_.emptyBorderColor);
      ctx.setLineWidth(settings_.emptyBorderWidth);
      ctx.strokePath(path);
      ctx.restoreGState();
    }
    // Leaving before saveGState keeps saves and restores paired.
    if (fill <= 0) continue;
    ctx.saveGState();
    // Only the clip is narrowed; the star is still drawn at full size, so a partial one is cut off
    // and not squeezed. Without the restore below, this clip would also hide the stars that
    // follow.
    ctx.clipToRect({r.minX(), r.minY(), r.width() * fill, r.height()});
    if (settings_.filledImage) {
      ctx.drawImage(*settings_.filledImage, r);
    } else {
      auto path = starPath(r);
      ctx.setFillColor(settings_.filledColor);
      ctx.fillPath(path);
      ctx.setStrokeColor(settings_.filledBorderColor);
      ctx.setLineWidth(settings_.filledBorderWidth);
      ctx.strokePath(path);
    }
    ctx.restoreGState();
  }
}

void CosmosView::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  // An attribute that is absent leaves its setting unchanged.
  UIView::applyInterfaceAttributes(a, ctx);
  if (auto* v = attr(a, "rating")) setRating(ctx.number(*v, "rating"));
  if (auto* v = attr(a, "totalStars")) settings_.totalStars = int(v->asInt64(5));
  if (auto* v = attr(a, "starSize")) settings_.starSize = ctx.number(*v, "starSize");
  if (auto* v = attr(a, "starMargin")) settings_.starMargin = ctx.number(*v, "starMargin");
  if (auto* v = attr(a, "filledImage")) settings_.filledImage = ctx.image(*v);
  if (auto* v = attr(a, "emptyImage")) settings_.emptyImage = ctx.image(*v);
}

std::string CosmosView::debugDescription() const {
  char buf[48];
  // Prints the stored rating, not the rounded one on display.
  std::snprintf(buf, sizeof buf, " rating=%g", rating_);
  return UIView::debugDescription() + buf;
}

}  // namespace os::ui
