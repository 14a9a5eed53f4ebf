/*
 * Turns paths, colours and bitmaps into calls on a cairo context, and a finished surface back into
 * an image. Painting borrows the image's own pixels through surfaceForImage(), so they must stay
 * put while a context or pattern refers to them, while imageFromSurface() copies. The path
 * functions only add to the current path and leave filling, stroking or clipping to the caller.
 */
#include "os/ui/detail/Cairo.h"

#include <cmath>
#include <cstring>

namespace os::ui::detail {

void appendPath(cairo_t* cr, const CGPath& path) {
  for (auto& e : path.elements) {
    switch (e.kind) {
      case CGPathElement::Move:
        cairo_move_to(cr, e.p[0].x, e.p[0].y);
        break;
      case CGPathElement::Line:
        cairo_line_to(cr, e.p[0].x, e.p[0].y);
        break;
      case CGPathElement::Curve:
        cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
        break;
      case CGPathElement::Arc: {
        double a1 = e.startAngle, a2 = e.endAngle;
        // More than a full turn draws the full circle, as the platform does.
        if (e.clockwise && a2 - a1 > 2 * kPi) a2 = a1 + 2 * kPi;
        // For example, a counterclockwise arc from 0 to -3 pi spans more than a full turn, so it
        // ends at -2 pi.
        if (!e.clockwise && a1 - a2 > 2 * kPi) a2 = a1 - 2 * kPi;
        // cairo_arc() runs towards growing angles, which is clockwise where y points down.
        if (e.clockwise)
          cairo_arc(cr, e.center.x, e.center.y, e.radius, a1, a2);
        else
          cairo_arc_negative(cr, e.center.x, e.center.y, e.radius, a1, a2);
        break;
      }
      case CGPathElement::Close:
        cairo_close_path(cr);
        break;
    }
  }
}

void roundedRectPath(cairo_t* cr, const CGRect& r, CGFloat radius) {
  // Half the shorter side is the largest radius that fits: a 100 by 20 rectangle asked for 30 gets
  // 10.
  radius = std::min(radius, std::min(r.width(), r.height()) / 2);
  if (radius <= 0) {
    cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
    return;
  }
  // Without a new subpath cairo would join the current point to the first arc. Between the arcs,
  // those joining lines form the straight sides.
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.maxX() - radius, r.minY() + radius, radius, -kPi / 2, 0);
  cairo_arc(cr, r.maxX() - radius, r.maxY() - radius, radius, 0, kPi / 2);
  cairo_arc(cr, r.minX() + radius, r.maxY() - radius, radius, kPi / 2, kPi);
  cairo_arc(cr, r.minX() + radius, r.minY() + radius, radius, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

void setSourceColor(cairo_t* cr, const UIColor& c, double alpha) {
  if (c.isPattern() && c.patternImage() && !c.patternImage()->isEmpty()) {
    auto& img = *c.patternImage();
    cairo_surface_t* s = surfaceForImage(img);
    cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
    cairo_pattern_set_extend(p, CAIRO_EXTEND_REPEAT);
    cairo_matrix_t m;
    // The matrix maps user space to image pixels, so at scale 2 a 20-pixel tile repeats every 10
    // units.
    cairo_matrix_init_scale(&m, img.scale(), img.scale());
    cairo_pattern_set_matrix(p, &m);
    cairo_set_source(cr, p);
    // The context holds a reference to the pattern, and the pattern one to the surface, so both
    // local references can go.
    cairo_pattern_destroy(p);
    cairo_surface_destroy(s);
    return;
  }
  cairo_set_source_rgba(cr, c.red(), c.green(), c.blue(), c.alpha() * alpha);
}

cairo_surface_t* surfaceForImage(const UIImage& image) {
  auto& bm = *image.bitmap();
  return cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(bm.pixels.data())),
      CAIRO_FORMAT_ARGB32, bm.width, bm.height, bm.width * 4);
}

UIImagePtr imageFromSurface(cairo_surface_t* surface, double scale) {
  // Pending drawing must reach memory before the pixels are read directly.
  cairo_surface_flush(surface);
  auto bm = std::make_shared<Bitmap>();
  bm->width = cairo_image_surface_get_width(surface);
  bm->height = cairo_image_surface_get_height(surface);
  bm->pixels.resize(size_t(bm->width) * bm->height);
  int stride = cairo_image_surface_get_stride(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  cairo_format_t fmt = cairo_image_surface_get_format(surface);
  // Rows are copied one by one because the stride may be larger than the packed width of the
  // bitmap.
  for (int y = 0; y < bm->height; y++) {
    auto* row = reinterpret_cast<const uint32_t*>(data + size_t(y) * stride);
    uint32_t* out = bm->pixels.data() + size_t(y) * bm->width;
    // RGB24 leaves the top byte undefined, so it is set to opaque: 0x00123456 becomes 0xff123456.
    if (fmt == CAIRO_FORMAT_RGB24) {
      for (int x = 0; x < bm->width; x++) out[x] = row[x] | 0xff000000u;
    } else {
      std::memcpy(out, row, size_t(bm->width) * 4);
    }
  }
  return std::make_shared<UIImage>(bm, scale);
}

void paintImage(cairo_t* cr, const UIImage& image, const CGRect& rect, const UIColor* tint,
                double alpha) {
  if (image.isEmpty() || rect.isEmpty()) return;
  cairo_surface_t* s = surfaceForImage(image);
  cairo_save(cr);
  cairo_translate(cr, rect.minX(), rect.minY());
  // From here one unit is one image pixel. The early return above keeps empty sizes out of these
  // divisions.
  cairo_scale(cr, rect.width() / image.pixelWidth(), rect.height() / image.pixelHeight());
  cairo_pattern_t* p = cairo_pattern_create_for_surface(s);
  cairo_pattern_set_filter(p, CAIRO_FILTER_GOOD);
  if (tint) {
    cairo_set_source_rgba(cr, tint->red(), tint->green(), tint->blue(), tint->alpha() * alpha);
    // The mask takes only the image's alpha; the colour comes from the tint.
    cairo_mask(cr, p);
  } else {
    cairo_set_source(cr, p);
    cairo_rectangle(cr, 0, 0, image.pixelWidth(), image.pixelHeight());
    cairo_clip(cr);
    cairo_paint_with_alpha(cr, alpha);
  }
  cairo_pattern_destroy(p);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

}  // namespace os::ui::detail
