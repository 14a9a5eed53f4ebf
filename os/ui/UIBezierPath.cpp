/*
 * Records vector paths as a flat list of elements and passes that list to the current graphics
 * context for filling or stroking. The shape factories build on the same move, line, curve, arc
 * and close calls that callers use, and each call appends one element without checking what came
 * before. Curves and arcs stay unflattened, so code reading the list must handle each kind itself,
 * as the bounding box does.
 */
#include "os/ui/UIBezierPath.h"

#include <algorithm>
#include <cmath>

#include "os/ui/UIGraphics.h"

namespace os::ui {

CGRect CGPath::boundingBox() const {
  bool any = false;
  CGFloat x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  // The first point seeds both corners, so a path far from the origin does not get (0, 0) pulled
  // into its box.
  auto add = [&](CGPoint p) {
    if (!any) {
      x1 = x2 = p.x;
      y1 = y2 = p.y;
      any = true;
    }
    x1 = std::min(x1, p.x);
    x2 = std::max(x2, p.x);
    y1 = std::min(y1, p.y);
    y2 = std::max(y2, p.y);
  };
  for (auto& e : elements) {
    switch (e.kind) {
      case CGPathElement::Move:
      case CGPathElement::Line:
        add(e.p[0]);
        break;
      case CGPathElement::Curve:
        // Control points count too, so the box encloses the curve but may be larger: from (0,0) to
        // (10,0) with both controls at y = 8, the curve peaks at 6 and the box reaches 8.
        add(e.p[0]), add(e.p[1]), add(e.p[2]);
        break;
      case CGPathElement::Arc: {
        // Sample the arc; exact extremes are not worth the code here.
        CGFloat span = e.endAngle - e.startAngle;
        // Takes 33 samples, both ends included. A turn from 0 to 2π hits the quarter turns at i =
        // 8, 16 and 24.
        for (int i = 0; i <= 32; i++) {
          CGFloat a = e.startAngle + span * i / 32;
          add({e.center.x + e.radius * std::cos(a), e.center.y + e.radius * std::sin(a)});
        }
        break;
      }
      case CGPathElement::Close:
        break;
    }
  }
  if (!any) return {};
  return {x1, y1, x2 - x1, y2 - y1};
}

std::shared_ptr<UIBezierPath> UIBezierPath::bezierPath() {
  return std::make_shared<UIBezierPath>();
}

std::shared_ptr<UIBezierPath> UIBezierPath::bezierPathWithRect(const CGRect& r) {
  auto p = bezierPath();
  p->moveToPoint({r.minX(), r.minY()});
  p->addLineToPoint({r.maxX(), r.minY()});
  p->addLineToPoint({r.maxX(), r.maxY()});
  p->addLineToPoint({r.minX(), r.maxY()});
  p->closePath();
  return p;
}

std::shared_ptr<UIBezierPath> UIBezierPath::bezierPathWithOvalInRect(const CGRect& r) {
  // An ellipse as four cubic quarter curves.
  const CGFloat k = 0.5522847498;
  CGFloat cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
  auto p = bezierPath();
  p->moveToPoint({cx + rx, cy});
  // For a 100 by 60 rect at the origin this runs from (100,30) to (50,60) with controls
  // (100,46.57) and (77.61,60). Controls lie on the end tangents, so the quarters join without a
  // corner.
  p->addCurveToPoint({cx, cy + ry}, {cx + rx, cy + k * ry}, {cx + k * rx, cy + ry});
  p->addCurveToPoint({cx - rx, cy}, {cx - k * rx, cy + ry}, {cx - rx, cy + k * ry});
  p->addCurveToPoint({cx, cy - ry}, {cx - rx, cy - k * ry}, {cx - k * rx, cy - ry});
  p->addCurveToPoint({cx + rx, cy}, {cx + k * rx, cy - ry}, {cx + rx, cy - k * ry});
  p->closePath();
  return p;
}

std::shared_ptr<UIBezierPath> UIBezierPath::bezierPathWithRoundedRect(const CGRect& r,
                                                                      CGFloat radius) {
  // At most half the shorter side, or the straight edges would run backwards: 100 by 40 with
  // radius 30 gives 20. A negative radius becomes 0 and yields a plain rect.
  radius = std::max<CGFloat>(0, std::min(radius, std::min(r.width(), r.height()) / 2));
  if (radius == 0) return bezierPathWithRect(r);
  auto p = bezierPath();
  p->moveToPoint({r.minX() + radius, r.minY()});
  p->addLineToPoint({r.maxX() - radius, r.minY()});
  p->addArcWithCenter({r.maxX() - radius, r.minY() + radius}, radius, -kPi / 2, 0, true);
  p->addLineToPoint({r.maxX(), r.maxY() - radius});
  p->addArcWithCenter({r.maxX() - radius, r.maxY() - radius}, radius, 0, kPi / 2, true);
  p->addLineToPoint({r.minX() + radius, r.maxY()});
  p->addArcWithCenter({r.minX() + radius, r.maxY() - radius}, radius, kPi / 2, kPi, true);
  p->addLineToPoint({r.minX(), r.minY() + radius});
  // Ends at 3π/2, not -π/2, because boundingBox() samples end minus start and would otherwise walk
  // three quarters of a turn backwards.
  p->addArcWithCenter({r.minX() + radius, r.minY() + radius}, radius, kPi, 3 * kPi / 2, true);
  p->closePath();
  return p;
}

std::shared_ptr<UIBezierPath> UIBezierPath::bezierPathWithArcCenter(CGPoint center, CGFloat radius,
                                                                    CGFloat startAngle,
                                                                    CGFloat endAngle,
                                                                    bool clockwise) {
  auto p = bezierPath();
  p->addArcWithCenter(center, radius, startAngle, endAngle, clockwise);
  return p;
}

void UIBezierPath::moveToPoint(CGPoint p) {
  CGPathElement e{CGPathElement::Move, {p}, {}, 0, 0, 0, true};
  path_.elements.push_back(e);
}

void UIBezierPath::addLineToPoint(CGPoint p) {
  CGPathElement e{CGPathElement::Line, {p}, {}, 0, 0, 0, true};
  path_.elements.push_back(e);
}

// The end point comes first in the call but is stored last, after both controls.
void UIBezierPath::addCurveToPoint(CGPoint end, CGPoint c1, CGPoint c2) {
  CGPathElement e{CGPathElement::Curve, {c1, c2, end}, {}, 0, 0, 0, true};
  path_.elements.push_back(e);
}

void UIBezierPath::addArcWithCenter(CGPoint center, CGFloat radius, CGFloat startAngle,
                                    CGFloat endAngle, bool clockwise) {
  CGPathElement e{CGPathElement::Arc, {}, center, radius, startAngle, endAngle, clockwise};
  path_.elements.push_back(e);
}

void UIBezierPath::closePath() {
  CGPathElement e{CGPathElement::Close, {}, {}, 0, 0, 0, true};
  path_.elements.push_back(e);
}

// Copies elements only; this path keeps its own line width and cap.
void UIBezierPath::appendPath(const UIBezierPath& other) {
  path_.elements.insert(path_.elements.end(), other.path_.elements.begin(),
                        other.path_.elements.end());
}

void UIBezierPath::fill() const {
  if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->fillPath(path_);
}

void UIBezierPath::stroke() const {
  auto* ctx = UIGraphicsGetCurrentContext();
  if (!ctx) return;
  // Saving and restoring keeps this path's width and cap from leaking into later strokes on the
  // same context.
  ctx->saveGState();
  ctx->setLineWidth(lineWidth_);
  ctx->setLineCap(cap_);
  ctx->strokePath(path_);
  ctx->restoreGState();
}

}  // namespace os::ui
