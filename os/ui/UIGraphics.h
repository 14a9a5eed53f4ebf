// Drawing: CGContext (a drawing surface with a current transform, fill and
// stroke colours), the image contexts (draw into an image, as
// UIGraphicsBeginImageContextWithOptions does) and UIGraphicsImageRenderer.
//
// Image contexts form a stack on the calling thread; the top one is the
// "current context" that UIColor::set(), UIImage::drawInRect() and
// UIBezierPath::fill() draw into. The renderer also makes a view's context
// current while the view draws itself. A scale of 0 means the screen's (2).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "os/ui/Geometry.h"
#include "os/ui/NSAttributedString.h"
#include "os/ui/UIBezierPath.h"
#include "os/ui/UIColor.h"

namespace os::ui {

class UIImage;

class CGContext {
 public:
  // Wraps a native drawing state (a cairo_t*); the context does not own it.
  explicit CGContext(void* nativeCairo);
  ~CGContext();
  CGContext(const CGContext&) = delete;
  CGContext& operator=(const CGContext&) = delete;

  void saveGState();
  void restoreGState();
  void translateCTM(CGFloat x, CGFloat y);
  void scaleCTM(CGFloat sx, CGFloat sy);
  void rotateCTM(CGFloat angle);
  void concatCTM(const CGAffineTransform& t);

  void setFillColor(const UIColor& c) { fill_ = c; }
  void setStrokeColor(const UIColor& c) { stroke_ = c; }
  const UIColor& fillColor() const { return fill_; }
  const UIColor& strokeColor() const { return stroke_; }
  void setLineWidth(CGFloat w) { lineWidth_ = w; }
  void setLineCap(CGLineCap cap) { cap_ = cap; }
  // Multiplies every drawing's alpha.
  void setAlpha(CGFloat a) { alpha_ = a; }
  CGFloat alpha() const { return alpha_; }

  void fillRect(const CGRect& r);
  void strokeRect(const CGRect& r);
  void clearRect(const CGRect& r);
  void fillEllipseInRect(const CGRect& r);
  void fillPath(const CGPath& path);
  // Strokes the part of the path between the fractions `from` and `to` of its
  // length (0 and 1: the whole path).
  void strokePath(const CGPath& path, CGFloat from = 0, CGFloat to = 1);
  void clipToRect(const CGRect& r);
  void clipToRoundedRect(const CGRect& r, CGFloat radius);
  // Draws an image scaled into `rect`. Template images (and any image when
  // `tint` is given) paint their alpha in `tint`, else in the fill colour.
  void drawImage(const UIImage& image, const CGRect& rect, std::optional<UIColor> tint = {});
  // Lays out and draws text inside `rect`, vertically centred.
  void drawText(const std::string& text, const UIFontPtr& font, const UIColor& color,
                const CGRect& rect, NSTextAlignment alignment, int numberOfLines);
  void drawAttributedText(const NSAttributedString& text, const CGRect& rect,
                          NSTextAlignment alignment, int numberOfLines);

  void* native() const { return cr_; }

 private:
  struct State;
  void* cr_;
  std::unique_ptr<std::vector<State>> saved_;
  UIColor fill_ = UIColor::blackColor();
  UIColor stroke_ = UIColor::blackColor();
  CGFloat lineWidth_ = 1;
  CGLineCap cap_ = CGLineCap::Butt;
  CGFloat alpha_ = 1;
};

void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale);
void UIGraphicsBeginImageContext(CGSize size);
CGContext* UIGraphicsGetCurrentContext();
// The current image context's content; nullptr when there is no image context.
std::shared_ptr<UIImage> UIGraphicsGetImageFromCurrentImageContext();
void UIGraphicsEndImageContext();
// Makes `ctx` current for the duration of a block (used by the renderer).
void UIGraphicsPushContext(CGContext* ctx);
void UIGraphicsPopContext();

class UIGraphicsImageRendererContext {
 public:
  explicit UIGraphicsImageRendererContext(CGContext& ctx) : ctx_(ctx) {}
  CGContext& cgContext() { return ctx_; }

 private:
  CGContext& ctx_;
};

// Draws into a new non-opaque image of `size` points at the screen's scale.
class UIGraphicsImageRenderer {
 public:
  explicit UIGraphicsImageRenderer(CGSize size, CGFloat scale = 0) : size_(size), scale_(scale) {}
  std::shared_ptr<UIImage> image(
      const std::function<void(UIGraphicsImageRendererContext&)>& actions);

 private:
  CGSize size_;
  CGFloat scale_;
};

}  // namespace os::ui
