// Geometry of the UI toolkit: points, sizes, rectangles, edge insets and affine
// transforms, in points (1 point = 2 pixels on the 2x screen).
//
// Coordinates grow right and down; angles are radians and grow clockwise on
// screen, as on the phone. All types are plain values.
#pragma once

#include <cmath>
#include <string>

namespace os::ui {

using CGFloat = double;

struct CGPoint {
  CGFloat x = 0, y = 0;
  bool operator==(const CGPoint&) const = default;
  CGPoint operator+(const CGPoint& o) const { return {x + o.x, y + o.y}; }
  CGPoint operator-(const CGPoint& o) const { return {x - o.x, y - o.y}; }
};

struct CGSize {
  CGFloat width = 0, height = 0;
  bool operator==(const CGSize&) const = default;
};

struct CGRect {
  CGPoint origin;
  CGSize size;

  CGRect() = default;
  CGRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) : origin{x, y}, size{w, h} {}
  CGRect(CGPoint o, CGSize s) : origin(o), size(s) {}
  bool operator==(const CGRect&) const = default;

  CGFloat minX() const { return origin.x; }
  CGFloat minY() const { return origin.y; }
  CGFloat maxX() const { return origin.x + size.width; }
  CGFloat maxY() const { return origin.y + size.height; }
  CGFloat midX() const { return origin.x + size.width / 2; }
  CGFloat midY() const { return origin.y + size.height / 2; }
  CGFloat width() const { return size.width; }
  CGFloat height() const { return size.height; }
  bool isEmpty() const { return size.width <= 0 || size.height <= 0; }
  // Half-open on the far edges, as the platform's hit tests are.
  bool contains(CGPoint p) const {
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  CGRect insetBy(CGFloat dx, CGFloat dy) const {
    return {origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy};
  }
  CGRect offsetBy(CGFloat dx, CGFloat dy) const {
    return {origin.x + dx, origin.y + dy, size.width, size.height};
  }
  CGRect intersection(const CGRect& o) const;
  CGRect unionWith(const CGRect& o) const;
  bool intersects(const CGRect& o) const { return !intersection(o).isEmpty(); }
};

inline constexpr CGFloat kPi = 3.14159265358979323846;

inline CGPoint CGPointMake(CGFloat x, CGFloat y) {
  return {x, y};
}
inline CGSize CGSizeMake(CGFloat w, CGFloat h) {
  return {w, h};
}
inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  return {x, y, w, h};
}
inline const CGRect CGRectZero{};

struct UIEdgeInsets {
  CGFloat top = 0, left = 0, bottom = 0, right = 0;
  bool operator==(const UIEdgeInsets&) const = default;
};
inline CGRect UIEdgeInsetsInsetRect(const CGRect& r, const UIEdgeInsets& i) {
  return {r.origin.x + i.left, r.origin.y + i.top, r.size.width - i.left - i.right,
          r.size.height - i.top - i.bottom};
}

// x' = a*x + c*y + tx ; y' = b*x + d*y + ty
struct CGAffineTransform {
  CGFloat a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const CGAffineTransform&) const = default;

  static CGAffineTransform identity() { return {}; }
  static CGAffineTransform makeRotation(CGFloat angle) {
    CGFloat s = std::sin(angle), co = std::cos(angle);
    return {co, s, -s, co, 0, 0};
  }
  static CGAffineTransform makeScale(CGFloat sx, CGFloat sy) { return {sx, 0, 0, sy, 0, 0}; }
  static CGAffineTransform makeTranslation(CGFloat tx, CGFloat ty) { return {1, 0, 0, 1, tx, ty}; }

  bool isIdentity() const { return *this == CGAffineTransform{}; }
  // this followed by t.
  CGAffineTransform concat(const CGAffineTransform& t) const;
  CGAffineTransform rotated(CGFloat angle) const { return makeRotation(angle).concat(*this); }
  CGAffineTransform scaled(CGFloat sx, CGFloat sy) const { return makeScale(sx, sy).concat(*this); }
  CGAffineTransform translated(CGFloat x, CGFloat y) const {
    return makeTranslation(x, y).concat(*this);
  }
  CGAffineTransform inverted() const;  // identity when not invertible
  CGPoint apply(CGPoint p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  // Rotation angle of the transform (atan2(b, a)).
  CGFloat rotationAngle() const { return std::atan2(b, a); }
};

inline CGAffineTransform CGAffineTransformMakeRotation(CGFloat angle) {
  return CGAffineTransform::makeRotation(angle);
}
inline CGAffineTransform CGAffineTransformMakeScale(CGFloat sx, CGFloat sy) {
  return CGAffineTransform::makeScale(sx, sy);
}
inline CGAffineTransform CGAffineTransformMakeTranslation(CGFloat x, CGFloat y) {
  return CGAffineTransform::makeTranslation(x, y);
}
inline const CGAffineTransform CGAffineTransformIdentity{};

// Bounding box of a rectangle under a transform.
CGRect CGRectApplyAffineTransform(const CGRect& r, const CGAffineTransform& t);

std::string toString(const CGPoint& p);
std::string toString(const CGSize& s);
std::string toString(const CGRect& r);

}  // namespace os::ui
