// CGPath and UIBezierPath: vector paths (lines, cubic curves, arcs) as the
// shape layers and custom drawing use them.
//
// Arcs follow the platform: angle 0 points right, `clockwise` sweeps toward
// increasing angles (clockwise on screen); a sweep of more than a full turn
// draws the full circle. fill()/stroke() draw into the current graphics
// context with the path's line width and cap.
#pragma once

#include <memory>
#include <vector>

#include "os/ui/Geometry.h"

namespace os::ui {

enum class CGLineCap { Butt = 0, Round = 1, Square = 2 };
inline constexpr const char* kCALineCapButt = "butt";
inline constexpr const char* kCALineCapRound = "round";
inline constexpr const char* kCALineCapSquare = "square";

struct CGPathElement {
  enum Kind { Move, Line, Curve, Arc, Close } kind;
  CGPoint p[3];  // Move/Line: p[0]; Curve: control 1, control 2, end
  CGPoint center;
  CGFloat radius = 0, startAngle = 0, endAngle = 0;
  bool clockwise = true;
};

struct CGPath {
  std::vector<CGPathElement> elements;
  bool isEmpty() const { return elements.empty(); }
  // Bounding box of the points and arc extremes.
  CGRect boundingBox() const;
};

class UIBezierPath {
 public:
  UIBezierPath() = default;
  static std::shared_ptr<UIBezierPath> bezierPath();
  static std::shared_ptr<UIBezierPath> bezierPathWithRect(const CGRect& rect);
  static std::shared_ptr<UIBezierPath> bezierPathWithOvalInRect(const CGRect& rect);
  static std::shared_ptr<UIBezierPath> bezierPathWithRoundedRect(const CGRect& rect,
                                                                 CGFloat radius);
  static std::shared_ptr<UIBezierPath> bezierPathWithArcCenter(CGPoint center, CGFloat radius,
                                                               CGFloat startAngle, CGFloat endAngle,
                                                               bool clockwise);

  void moveToPoint(CGPoint p);
  void addLineToPoint(CGPoint p);
  void addCurveToPoint(CGPoint end, CGPoint control1, CGPoint control2);
  void addArcWithCenter(CGPoint center, CGFloat radius, CGFloat startAngle, CGFloat endAngle,
                        bool clockwise);
  void closePath();
  void appendPath(const UIBezierPath& other);

  CGFloat lineWidth() const { return lineWidth_; }
  void setLineWidth(CGFloat w) { lineWidth_ = w; }
  CGLineCap lineCapStyle() const { return cap_; }
  void setLineCapStyle(CGLineCap c) { cap_ = c; }

  const ::os::ui::CGPath& CGPath() const { return path_; }
  CGRect bounds() const { return path_.boundingBox(); }
  bool isEmpty() const { return path_.isEmpty(); }

  void fill() const;
  void stroke() const;

 private:
  ::os::ui::CGPath path_;
  CGFloat lineWidth_ = 1;
  CGLineCap cap_ = CGLineCap::Butt;
};

}  // namespace os::ui
