/*
 * Fills the layer's bounds with a linear cairo gradient, whose start and end points are fractions
 * of the bounds and so follow any resize.
 */
#include <cairo.h>

#include "os/ui/CALayer.h"
#include "os/ui/UIGraphics.h"

namespace os::ui {

void CAGradientLayer::drawInContext(CGContext& ctx, const LayerState& s) {
  if (colors_.empty()) return;
  auto* cr = static_cast<cairo_t*>(ctx.native());
  CGRect b = s.bounds;
  cairo_pattern_t* p =
      cairo_pattern_create_linear(b.minX() + start_.x * b.width(), b.minY() + start_.y * b.height(),
                                  b.minX() + end_.x * b.width(), b.minY() + end_.y * b.height());
  size_t n = colors_.size();
  for (size_t i = 0; i < n; i++) {
    // Colours without a location are spread evenly by index: three give 0, 0.5 and 1. A single
    // colour sits at 0, which avoids dividing by zero.
    double at = i < locations_.size() ? locations_[i] : (n == 1 ? 0 : double(i) / (n - 1));
    auto& c = colors_[i];
    cairo_pattern_add_color_stop_rgba(p, at, c.red(), c.green(), c.blue(), c.alpha() * ctx.alpha());
  }
  cairo_save(cr);
  cairo_set_source(cr, p);
  cairo_rectangle(cr, b.minX(), b.minY(), b.width(), b.height());
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_pattern_destroy(p);
}

}  // namespace os::ui
