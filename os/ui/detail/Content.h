// Internal: where content of a given size goes inside bounds for a content mode.
#pragma once

#include "os/ui/UIView.h"

namespace os::ui::detail {

// Places content of size s in the bounds b: the scaling modes change its size, and the others keep
// it and only choose its position.
inline CGRect contentRect(UIViewContentMode mode, const CGRect& b, CGSize s) {
  // An empty size gives an empty rectangle, which also keeps zero out of the divisions below.
  if (s.width <= 0 || s.height <= 0) return {};
  switch (mode) {
    case UIViewContentMode::ScaleToFill:
    case UIViewContentMode::Redraw:
      return b;
    case UIViewContentMode::ScaleAspectFit:
    case UIViewContentMode::ScaleAspectFill: {
      double sx = b.width() / s.width, sy = b.height() / s.height;
      // Fit takes the smaller factor, Fill the larger. For 50 by 50 content in 100 by 50 bounds,
      // Fit gives k = 1 and x offset 25; Fill gives k = 2 and y offset -25, overflowing evenly.
      double k =
          mode == UIViewContentMode::ScaleAspectFit ? (sx < sy ? sx : sy) : (sx > sy ? sx : sy);
      double w = s.width * k, h = s.height * k;
      return {b.midX() - w / 2, b.midY() - h / 2, w, h};
    }
    default:
      break;
  }
  // Start centred; an edge mode then replaces one coordinate and a corner mode both.
  double x = b.midX() - s.width / 2, y = b.midY() - s.height / 2;
  switch (mode) {
    case UIViewContentMode::Top:
      y = b.minY();
      break;
    case UIViewContentMode::Bottom:
      y = b.maxY() - s.height;
      break;
    case UIViewContentMode::Left:
      x = b.minX();
      break;
    case UIViewContentMode::Right:
      x = b.maxX() - s.width;
      break;
    case UIViewContentMode::TopLeft:
      x = b.minX(), y = b.minY();
      break;
    case UIViewContentMode::TopRight:
      x = b.maxX() - s.width, y = b.minY();
      break;
    case UIViewContentMode::BottomLeft:
      x = b.minX(), y = b.maxY() - s.height;
      break;
    case UIViewContentMode::BottomRight:
      x = b.maxX() - s.width, y = b.maxY() - s.height;
      break;
    default:
      break;
  }
  return {x, y, s.width, s.height};
}

}  // namespace os::ui::detail
