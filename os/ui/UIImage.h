// UIImage: an immutable bitmap with a scale (pixels per point) and a rendering
// mode. size() is in points (pixels / scale).
//
// imageNamed() looks in the main bundle (os::Bundle) for, in order,
// "<name>@2x.png", "<name>@3x.png", "<name>.png", "<name>" (when the name
// carries its own extension), also under the bundle's "images/" folder; a
// "@Nx" file gets scale N. It answers nullptr when nothing is found or the
// file is not a PNG, and then writes an error line naming the image to
// standard error (an empty name answers nullptr silently). Images loaded by
// name remember the name (dumps, tests).
// A template image (AlwaysTemplate, or Automatic where the platform treats it
// so: bar items, tinted image views) draws only its alpha, in the tint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/foundation/Value.h"
#include "os/ui/Geometry.h"
#include "os/ui/UIColor.h"

namespace os {
class Bundle;
}

namespace os::ui {

enum class UIImageRenderingMode { Automatic = 0, AlwaysOriginal = 1, AlwaysTemplate = 2 };

// Premultiplied ARGB, one uint32_t per pixel in native byte order, rows packed.
struct Bitmap {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

class UIImage;
using UIImagePtr = std::shared_ptr<UIImage>;

class UIImage {
 public:
  UIImage();  // an empty image (size 0 x 0)
  UIImage(std::shared_ptr<const Bitmap> bitmap, double scale,
          UIImageRenderingMode mode = UIImageRenderingMode::Automatic, std::string name = {});

  static UIImagePtr imageNamed(const std::string& name);
  static UIImagePtr imageNamed(const std::string& name, const std::shared_ptr<os::Bundle>& bundle);
  static UIImagePtr imageWithContentsOfFile(const std::string& path);
  // Decodes PNG data; nullptr when it is not a PNG image.
  static UIImagePtr imageWithData(const os::Data& data, double scale = 1.0);

  CGSize size() const;
  double scale() const { return scale_; }
  UIImageRenderingMode renderingMode() const { return mode_; }
  UIImagePtr imageWithRenderingMode(UIImageRenderingMode mode) const;
  const std::string& name() const { return name_; }
  bool isEmpty() const { return !bitmap_ || bitmap_->width == 0 || bitmap_->height == 0; }

  // Draws into the current graphics context (nothing when there is none). A
  // template image is painted in the context's fill colour.
  void drawInRect(const CGRect& rect) const;
  void drawAtPoint(const CGPoint& point) const;

  int pixelWidth() const { return bitmap_ ? bitmap_->width : 0; }
  int pixelHeight() const { return bitmap_ ? bitmap_->height : 0; }
  // The pixel at (x, y) in pixels, un-premultiplied; clear outside the image.
  UIColor pixelColor(int x, int y) const;
  // The pixel under a point (in points).
  UIColor colorAtPoint(const CGPoint& p) const {
    return pixelColor(int(p.x * scale_), int(p.y * scale_));
  }
  const std::shared_ptr<const Bitmap>& bitmap() const { return bitmap_; }

 private:
  std::shared_ptr<const Bitmap> bitmap_;
  double scale_ = 1;
  UIImageRenderingMode mode_ = UIImageRenderingMode::Automatic;
  std::string name_;
};

// PNG encoding of the image's pixels; empty for an empty image.
os::Data UIImagePNGRepresentation(const UIImagePtr& image);
bool UIImageWritePNG(const UIImagePtr& image, const std::string& path);
// JPEG encoding of the image's pixels (baseline, libjpeg-turbo) at
// `compressionQuality` from 0 (smallest) to 1 (best), clamped to that range.
// JPEG has no alpha: a translucent pixel keeps its premultiplied colour, as if
// drawn on black. Empty for an empty image, a NaN quality, or a failed encode.
os::Data UIImageJPEGRepresentation(const UIImagePtr& image, double compressionQuality);

}  // namespace os::ui
