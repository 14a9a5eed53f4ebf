/*
 * Rectangle and affine transform arithmetic, plus short text forms of points, sizes and
 * rectangles. Transforms treat a point as a row vector, so concat applies the left operand first,
 * and inverted relies on the same layout.
 */
#include "os/ui/Geometry.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

namespace os::ui {

CGRect CGRect::intersection(const CGRect& o) const {
  CGFloat x1 = std::max(minX(), o.minX()), y1 = std::max(minY(), o.minY());
  CGFloat x2 = std::min(maxX(), o.maxX()), y2 = std::min(maxY(), o.maxY());
  // Rectangles that merely share an edge do not intersect and yield the default rectangle.
  if (x2 <= x1 || y2 <= y1) return {};
  return {x1, y1, x2 - x1, y2 - y1};
}

CGRect CGRect::unionWith(const CGRect& o) const {
  // An empty rectangle is left out, so its origin cannot stretch the result.
  if (isEmpty()) return o;
  if (o.isEmpty()) return *this;
  CGFloat x1 = std::min(minX(), o.minX()), y1 = std::min(minY(), o.minY());
  CGFloat x2 = std::max(maxX(), o.maxX()), y2 = std::max(maxY(), o.maxY());
  return {x1, y1, x2 - x1, y2 - y1};
}

// The existing translation passes through t as well: moving by 10 and then scaling by 2 moves by
// 20.
CGAffineTransform CGAffineTransform::concat(const CGAffineTransform& t) const {
  return {a * t.a + b * t.c, a * t.b + b * t.d,          c * t.a + d * t.c,
          c * t.b + d * t.d, tx * t.a + ty * t.c + t.tx, tx * t.b + ty * t.d + t.ty};
}

CGAffineTransform CGAffineTransform::inverted() const {
  CGFloat det = a * d - b * c;
  // A transform that flattens the plane has no inverse, so the default transform is returned
  // instead of dividing by a determinant near zero.
  if (std::fabs(det) < 1e-12) return {};
  CGFloat ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
  return {ia, ib, ic, id, -(tx * ia + ty * ic), -(tx * ib + ty * id)};
}

CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t) {
  // Rotation can make any corner the extreme one, so all four are mapped. A 10 by 10 square turned
  // 45 degrees gets a box about 14.14 wide.
  CGPoint p[4] = {t.apply({r.minX(), r.minY()}), t.apply({r.maxX(), r.minY()}),
                  t.apply({r.minX(), r.maxY()}), t.apply({r.maxX(), r.maxY()})};
  CGFloat x1 = p[0].x, x2 = p[0].x, y1 = p[0].y, y2 = p[0].y;
  for (auto& q : p) {
    x1 = std::min(x1, q.x);
    x2 = std::max(x2, q.x);
    y1 = std::min(y1, q.y);
    y2 = std::max(y2, q.y);
  }
  return {x1, y1, x2 - x1, y2 - y1};
}

static std::string num(CGFloat v) {
  char buf[32];
  // %g keeps six significant digits, so 1234567 prints as 1.23457e+06.
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}
// "(a, b, ...)"; built by appending, which GCC 12 does not mistake for an
// overlapping copy as it does `"(" + std::string`.
static std::string tuple(std::initializer_list<CGFloat> values) {
  std::string text(1, '(');
  for (CGFloat v : values) {
    // Text longer than the opening bracket means a value came before, so a separator is due.
    if (text.size() > 1) text += ", ";
    text += num(v);
  }
  text += ')';
  return text;
}
std::string toString(const CGPoint& p) {
  return tuple({p.x, p.y});
}
std::string toString(const CGSize& s) {
  return tuple({s.width, s.height});
}
std::string toString(const CGRect& r) {
  return tuple({r.origin.x, r.origin.y, r.size.width, r.size.height});
}

}  // namespace os::ui
