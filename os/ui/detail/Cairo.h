// Internal: cairo helpers shared by the image code, the graphics contexts and
// the renderer.
#pragma once

#include <cairo.h>

#include <memory>

#include "os/ui/UIBezierPath.h"
#include "os/ui/UIColor.h"
#include "os/ui/UIImage.h"

namespace os::ui::detail {

void appendPath(cairo_t* cr, const CGPath& path);
void roundedRectPath(cairo_t* cr, const CGRect& r, CGFloat radius);
void setSourceColor(cairo_t* cr, const UIColor& c, double alpha = 1.0);
// A cairo surface over the image's pixels (no copy; the image must outlive it).
cairo_surface_t* surfaceForImage(const UIImage& image);
// Copies a surface's pixels into a new image.
UIImagePtr imageFromSurface(cairo_surface_t* surface, double scale);
// Paints `image` into rect; template images (or any with a tint) paint their
// alpha in `tint`.
void paintImage(cairo_t* cr, const UIImage& image, const CGRect& rect, const UIColor* tint,
                double alpha);

}  // namespace os::ui::detail
