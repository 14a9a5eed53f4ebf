/*
 * Turns clock times into animated values. CAAnimation maps a time to progress from 0 to 1 and
 * passes it through the timing curve if one is set; interpolate() then blends two AnimValues by
 * that progress. No current position is stored here, so the same clock time gives the same result
 * in whatever order it is asked for.
 */
#include "os/ui/CAAnimation.h"

#include <algorithm>
#include <cmath>

#include "os/dispatch/Dispatch.h"

namespace os::ui {

CAMediaTimingFunction::CAMediaTimingFunction(std::string name, double c1x, double c1y, double c2x,
                                             double c2y)
    : name_(std::move(name)), x1_(c1x), y1_(c1y), x2_(c2x), y2_(c2y) {}

std::shared_ptr<CAMediaTimingFunction> CAMediaTimingFunction::functionWithName(
    const std::string& n) {
  if (n == kCAMediaTimingFunctionEaseIn)
    return std::make_shared<CAMediaTimingFunction>(n, 0.42, 0, 1, 1);
  if (n == kCAMediaTimingFunctionEaseOut)
    return std::make_shared<CAMediaTimingFunction>(n, 0, 0, 0.58, 1);
  if (n == kCAMediaTimingFunctionEaseInEaseOut)
    return std::make_shared<CAMediaTimingFunction>(n, 0.42, 0, 0.58, 1);
  if (n == kCAMediaTimingFunctionDefault)
    return std::make_shared<CAMediaTimingFunction>(n, 0.25, 0.1, 0.25, 1);
  // The stored name is the linear one rather than n, so solve() takes its shortcut for unknown
  // names too.
  return std::make_shared<CAMediaTimingFunction>(kCAMediaTimingFunctionLinear, 0, 0, 1, 1);
}

double CAMediaTimingFunction::solve(double t) const {
  t = std::clamp(t, 0.0, 1.0);
  if (name_ == kCAMediaTimingFunctionLinear) return t;
  auto bx = [&](double s) {
    return 3 * (1 - s) * (1 - s) * s * x1_ + 3 * (1 - s) * s * s * x2_ + s * s * s;
  };
  auto by = [&](double s) {
    return 3 * (1 - s) * (1 - s) * s * y1_ + 3 * (1 - s) * s * s * y2_ + s * s * s;
  };
  // Bisection on x(s) = t: monotone for valid control points, and exact enough.
  double lo = 0, hi = 1, s = t;
  // Forty halvings narrow s to about 1e-12. For easeIn at t = 0.5, s settles near 0.374 and by(s)
  // gives about 0.315.
  for (int i = 0; i < 40; i++) {
    s = (lo + hi) / 2;
    if (bx(s) < t)
      lo = s;
    else
      hi = s;
  }
  return by(s);
}

namespace {

struct Decomposed {
  double tx, ty, rot, sx, sy;
};
Decomposed decompose(const CGAffineTransform& m) {
  double sx = std::hypot(m.a, m.b);
  double rot = std::atan2(m.b, m.a);
  double det = m.a * m.d - m.b * m.c;
  // Taking sy from the determinant keeps its sign, so a mirrored matrix survives the round trip: a
  // = 2, d = -3 gives det -6, sx 2 and sy -3. When sx is zero the division is avoided by using the
  // length of (c, d).
  double sy = sx != 0 ? det / sx : std::hypot(m.c, m.d);
  return {m.tx, m.ty, rot, sx, sy};
}
CGAffineTransform compose(const Decomposed& d) {
  double c = std::cos(d.rot), s = std::sin(d.rot);
  return {c * d.sx, s * d.sx, -s * d.sy, c * d.sy, d.tx, d.ty};
}
double lerp(double a, double b, double t) {
  return a + (b - a) * t;
}

}  // namespace

AnimValue interpolate(const AnimValue& from, const AnimValue& to, double t) {
  if (from.index() != to.index()) return to;
  if (auto* a = std::get_if<double>(&from)) return lerp(*a, std::get<double>(to), t);
  if (auto* a = std::get_if<CGPoint>(&from)) {
    auto& b = std::get<CGPoint>(to);
    return CGPoint{lerp(a->x, b.x, t), lerp(a->y, b.y, t)};
  }
  if (auto* a = std::get_if<CGSize>(&from)) {
    auto& b = std::get<CGSize>(to);
    return CGSize{lerp(a->width, b.width, t), lerp(a->height, b.height, t)};
  }
  if (auto* a = std::get_if<CGRect>(&from)) {
    auto& b = std::get<CGRect>(to);
    return CGRect{lerp(a->origin.x, b.origin.x, t), lerp(a->origin.y, b.origin.y, t),
                  lerp(a->size.width, b.size.width, t), lerp(a->size.height, b.size.height, t)};
  }
  if (auto* a = std::get_if<UIColor>(&from)) {
    auto& b = std::get<UIColor>(to);
    // Patterns are not blended; the colour switches once t reaches 1.
    if (a->isPattern() || b.isPattern()) return t < 1 ? from : to;
    return UIColor(lerp(a->red(), b.red(), t), lerp(a->green(), b.green(), t),
                   lerp(a->blue(), b.blue(), t), lerp(a->alpha(), b.alpha(), t));
  }
  if (auto* a = std::get_if<CGAffineTransform>(&from)) {
    // Blending the parts instead of the matrix entries keeps a turn rigid: from 0 to 90 degrees, t
    // = 0.5 gives 45 degrees at full scale, where averaged entries would shrink it to about 0.71.
    auto da = decompose(*a), db = decompose(std::get<CGAffineTransform>(to));
    return compose({lerp(da.tx, db.tx, t), lerp(da.ty, db.ty, t), lerp(da.rot, db.rot, t),
                    lerp(da.sx, db.sx, t), lerp(da.sy, db.sy, t)});
  }
  return to;
}

uint64_t CAAnimation::durationNanos() const {
  return os::dispatch::secondsToNanos(duration_);
}

double CAAnimation::progressAt(uint64_t now) const {
  uint64_t begin = startNanos_ + os::dispatch::secondsToNanos(beginTime_);
  // Returning here also keeps the unsigned subtraction below from wrapping.
  if (now <= begin) return 0;
  uint64_t d = durationNanos();
  if (d == 0) return 1;
  // With a duration of 0.25 s, 0.1 s after begin gives t = 0.4 before easing.
  double t = double(now - begin) / double(d);
  if (t >= 1) return 1;
  return timing_ ? timing_->solve(t) : t;
}

bool CAAnimation::isFinishedAt(uint64_t now) const {
  return now >= startNanos_ + os::dispatch::secondsToNanos(beginTime_) + durationNanos();
}

std::shared_ptr<CABasicAnimation> CABasicAnimation::animationWithKeyPath(std::string keyPath) {
  auto a = std::make_shared<CABasicAnimation>();
  a->setKeyPath(std::move(keyPath));
  return a;
}

}  // namespace os::ui
