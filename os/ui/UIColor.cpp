/*
 * Implements a colour value that can be parsed from hex, compared, printed and installed in the
 * current graphics context. A colour with a pattern image is treated as a pattern, whatever its
 * components hold.
 */
#include "os/ui/UIColor.h"

#include <cmath>
#include <cstdio>

#include "os/ui/UIGraphics.h"
#include "os/ui/UIImage.h"

namespace os::ui {

// Components are stored as given, without clamping to 0-1.
UIColor::UIColor(double r, double g, double b, double a) : r_(r), g_(g), b_(b), a_(a) {}

UIColor UIColor::rgb(double r, double g, double b, double a) {
  return {r / 255.0, g / 255.0, b / 255.0, a};
}

std::optional<UIColor> UIColor::fromHex(std::string_view hex) {
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  if (hex.size() != 6 && hex.size() != 8) return std::nullopt;
  // Alpha starts at 255, so six digits give an opaque colour. "F5" becomes 15 * 16 + 5 = 245.
  unsigned v[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < hex.size() / 2; i++) {
    unsigned byte = 0;
    for (int k = 0; k < 2; k++) {
      char c = hex[i * 2 + k];
      unsigned d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return std::nullopt;
      byte = byte * 16 + d;
    }
    v[i] = byte;
  }
  return UIColor(v[0] / 255.0, v[1] / 255.0, v[2] / 255.0, v[3] / 255.0);
}

UIColor UIColor::colorWithPatternImage(std::shared_ptr<UIImage> image) {
  // The components are only placeholders under a pattern, but a null image leaves plain opaque
  // black.
  UIColor c(0, 0, 0, 1);
  c.pattern_ = std::move(image);
  return c;
}

bool UIColor::getRed(double* r, double* g, double* b, double* a) const {
  // The outputs stay untouched for a pattern; otherwise null pointers are skipped.
  if (pattern_) return false;
  if (r) *r = r_;
  if (g) *g = g_;
  if (b) *b = b_;
  if (a) *a = a_;
  return true;
}

UIColor UIColor::colorWithAlphaComponent(double alpha) const {
  UIColor c = *this;
  c.a_ = alpha;
  return c;
}

void UIColor::set() const {
  if (auto* ctx = UIGraphicsGetCurrentContext()) {
    ctx->setFillColor(*this);
    ctx->setStrokeColor(*this);
  }
}
void UIColor::setFill() const {
  if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->setFillColor(*this);
}
void UIColor::setStroke() const {
  if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->setStrokeColor(*this);
}

bool UIColor::operator==(const UIColor& o) const {
  // Patterns match by image pointer, not by pixels.
  return r_ == o.r_ && g_ == o.g_ && b_ == o.b_ && a_ == o.a_ && pattern_ == o.pattern_;
}

bool UIColor::isApproximately(const UIColor& o) const {
  // Less than one 0-255 step (about 0.0039), so neighbouring values stay distinct; the tiny extra
  // absorbs floating-point error.
  const double eps = 1.0 / 512 + 1e-9;
  return std::fabs(r_ - o.r_) <= eps && std::fabs(g_ - o.g_) <= eps &&
         std::fabs(b_ - o.b_) <= eps && std::fabs(a_ - o.a_) <= eps && pattern_ == o.pattern_;
}

std::string UIColor::description() const {
  if (pattern_) return "pattern(" + pattern_->name() + ")";
  char buf[96];
  // Rounds colours to hundredths and alpha to thousandths, and %g drops trailing zeros: 0.5 prints
  // as 127.5, an alpha of 128/255 as 0.502.
  std::snprintf(buf, sizeof buf, "rgba(%g,%g,%g,%g)", std::round(r_ * 255 * 100) / 100,
                std::round(g_ * 255 * 100) / 100, std::round(b_ * 255 * 100) / 100,
                std::round(a_ * 1000) / 1000);
  return buf;
}

}  // namespace os::ui
