/*
 * Loads PNG images from the bundle, files or memory, draws them through the current graphics
 * context, and writes them back out as PNG. The loaders all pass a cairo surface to fromSurface,
 * which turns decoding failures into nullptr and successes into a UIImage. Bitmaps are shared as
 * const between images, so changing the rendering mode makes a new UIImage without copying pixels.
 */
#include "os/ui/UIImage.h"

#include <cairo.h>

#include <cstdio>
#include <cstring>

#include "os/foundation/Bundle.h"
#include "os/foundation/Strings.h"
#include "os/ui/UIGraphics.h"
#include "os/ui/detail/Cairo.h"

namespace os::ui {
namespace {

// Read position within the caller's data, which is borrowed and must outlive the decoding.
struct ReadState {
  const os::Data* data;
  size_t pos;
};

cairo_status_t readFromData(void* closure, unsigned char* out, unsigned int length) {
  auto* st = static_cast<ReadState*>(closure);
  // Cairo expects exactly the requested number of bytes, so data that ends early is an error, not
  // a short read.
  if (st->pos + length > st->data->size()) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, st->data->data() + st->pos, length);
  st->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

cairo_status_t writeToData(void* closure, const unsigned char* in, unsigned int length) {
  auto* out = static_cast<os::Data*>(closure);
  out->insert(out->end(), in, in + length);
  return CAIRO_STATUS_SUCCESS;
}

// Takes over the caller's reference to the surface and releases it on both paths. Cairo reports a
// failed load through the surface's status instead of a null pointer, hence the check.
UIImagePtr fromSurface(cairo_surface_t* s, double scale, std::string name) {
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  auto img = detail::imageFromSurface(s, scale);
  cairo_surface_destroy(s);
  // Wraps the same bitmap in a second image, because the name can only be given at construction.
  return std::make_shared<UIImage>(img->bitmap(), scale, UIImageRenderingMode::Automatic,
                                   std::move(name));
}

}  // namespace

UIImage::UIImage() : bitmap_(std::make_shared<Bitmap>()) {}

// A null bitmap becomes an empty one and a scale of zero or less becomes 1, so size() never
// divides by zero.
UIImage::UIImage(std::shared_ptr<const Bitmap> bitmap, double scale, UIImageRenderingMode mode,
                 std::string name)
    : bitmap_(bitmap ? std::move(bitmap) : std::make_shared<Bitmap>()),
      scale_(scale > 0 ? scale : 1),
      mode_(mode),
      name_(std::move(name)) {}

UIImagePtr UIImage::imageNamed(const std::string& name) {
  return imageNamed(name, os::Bundle::mainBundle());
}

UIImagePtr UIImage::imageNamed(const std::string& name, const std::shared_ptr<os::Bundle>& bundle) {
  if (name.empty() || !bundle) return nullptr;
  struct Candidate {
    std::string file;
    double scale;
  };
  const Candidate candidates[] = {
      {name + "@2x.png", 2}, {name + "@3x.png", 3}, {name + ".png", 1}, {name, 1}};
  std::string unreadable;
  // Tries all four file names at the top of the bundle before looking in "images". A file that
  // fails to decode doesn't end the search; the first such path is kept for the error message.
  for (const char* dir : {"", "images"}) {
    for (auto& c : candidates) {
      std::string path = bundle->pathForResource(c.file, "", dir);
      if (path.empty()) continue;
      double scale = c.scale;
      // A name that carries its own "@Nx" marker keeps that scale.
      if (auto at = c.file.rfind('@'); at != std::string::npos && c.scale == 1 &&
                                       at + 2 < c.file.size() && c.file[at + 2] == 'x')
        scale = c.file[at + 1] - '0';
      cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
      if (auto img = fromSurface(s, scale, name)) return img;
      if (unreadable.empty()) unreadable = path;
    }
  }
  // A bundle image the code asks for and the bundle lacks is a packaging
  // fault; say so instead of leaving an empty space on the screen unexplained.
  if (unreadable.empty()) {
    std::fprintf(stderr, "error: no image named \"%s\" in the bundle at %s\n",
                 os::Strings::escapingStrayBytes(name).c_str(),
                 os::Strings::escapingStrayBytes(bundle->bundlePath()).c_str());
  } else {
    std::fprintf(stderr, "error: image \"%s\" at %s is not a readable PNG\n",
                 os::Strings::escapingStrayBytes(name).c_str(),
                 os::Strings::escapingStrayBytes(unreadable).c_str());
  }
  return nullptr;
}

// The file is read once, by cairo: one that is not there or not a PNG
// answers nullptr.
UIImagePtr UIImage::imageWithContentsOfFile(const std::string& path) {
  double scale = path.find("@2x.") != std::string::npos   ? 2
                 : path.find("@3x.") != std::string::npos ? 3
                                                          : 1;
  return fromSurface(cairo_image_surface_create_from_png(path.c_str()), scale, {});
}

UIImagePtr UIImage::imageWithData(const os::Data& data, double scale) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  // Rejects short or non-PNG data before cairo is involved; the length test also keeps memcmp
  // within the data.
  if (data.size() < 8 || std::memcmp(data.data(), sig, 8) != 0) return nullptr;
  ReadState st{&data, 0};
  return fromSurface(cairo_image_surface_create_from_png_stream(readFromData, &st), scale, {});
}

CGSize UIImage::size() const {
  if (!bitmap_) return {};
  // Converts pixels to points: 100 pixels at scale 2 is 50 points.
  return {bitmap_->width / scale_, bitmap_->height / scale_};
}

UIImagePtr UIImage::imageWithRenderingMode(UIImageRenderingMode mode) const {
  return std::make_shared<UIImage>(bitmap_, scale_, mode, name_);
}

void UIImage::drawInRect(const CGRect& rect) const {
  // Passes no tint, so a template image takes the context's fill colour.
  if (auto* ctx = UIGraphicsGetCurrentContext()) ctx->drawImage(*this, rect);
}

void UIImage::drawAtPoint(const CGPoint& point) const {
  drawInRect(CGRect{point, size()});
}

UIColor UIImage::pixelColor(int x, int y) const {
  if (!bitmap_ || x < 0 || y < 0 || x >= bitmap_->width || y >= bitmap_->height) return {};
  uint32_t p = bitmap_->pixels[size_t(y) * bitmap_->width + x];
  double a = ((p >> 24) & 0xff) / 255.0;
  // A fully transparent pixel holds no colour to recover, and dividing by its alpha would be a
  // division by zero.
  if (a == 0) return {0, 0, 0, 0};
  // Undoes the premultiplication: a stored red of 64 with alpha 128 gives 0.5. The clamp below
  // covers channels larger than their alpha, which would exceed 1.
  double r = ((p >> 16) & 0xff) / 255.0 / a, g = ((p >> 8) & 0xff) / 255.0 / a,
         b = (p & 0xff) / 255.0 / a;
  auto clamp1 = [](double v) { return v > 1 ? 1.0 : v; };
  return {clamp1(r), clamp1(g), clamp1(b), a};
}

os::Data UIImagePNGRepresentation(const UIImagePtr& image) {
  os::Data out;
  if (!image || image->isEmpty()) return out;
  cairo_surface_t* s = detail::surfaceForImage(*image);
  cairo_surface_write_to_png_stream(s, writeToData, &out);
  cairo_surface_destroy(s);
  return out;
}

bool UIImageWritePNG(const UIImagePtr& image, const std::string& path) {
  if (!image || image->isEmpty()) return false;
  cairo_surface_t* s = detail::surfaceForImage(*image);
  // Write beside the target and rename, so a reader never sees half a file.
  std::string tmp = path + ".tmp";
  bool ok = cairo_surface_write_to_png(s, tmp.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  // The rename happens only after a complete write. If either step fails, the temporary file is
  // removed and the target keeps its earlier content.
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) std::remove(tmp.c_str());
  return ok;
}

}  // namespace os::ui
