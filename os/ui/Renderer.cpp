/*
 * Paints a layer tree recursively with cairo: drawLayer() places a layer and applies its opacity,
 * then drawBody() paints background, content and border and calls drawLayer() again for the
 * sublayers. A layer in transition goes through drawTransition(), which combines a snapshot of the
 * old content with a live drawBody() of the new. The public entry points differ in whether views
 * are laid out first, whether the status bar is added and who supplies the pixels. Transition
 * snapshots come from the same drawing path, through snapshotLayer().
 */
#include "os/ui/Renderer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "os/ui/UIApplication.h"
#include "os/ui/UIGraphics.h"
#include "os/ui/detail/Animator.h"
#include "os/ui/detail/Cairo.h"
#include "os/ui/detail/Text.h"

namespace os::ui {

namespace {

void drawLayer(cairo_t* cr, CALayer& layer, bool root);

// Imitates a blur by stacking translucent fills. With a radius of 8 the copies grow by 8, 6, 4 and
// 2 points and the last keeps the plain shape, each at a fifth of the shadow opacity, so the
// shadow gets denser toward the middle. A background with no alpha casts none.
void drawShadow(cairo_t* cr, const LayerState& s, const CGRect& local) {
  if (s.shadowOpacity <= 0 || !s.shadowColor || !s.backgroundColor ||
      s.backgroundColor->alpha() <= 0)
    return;
  // A soft edge from a few widening, faint copies of the shape.
  const int steps = 4;
  CGRect base = local.offsetBy(s.shadowOffset.width, s.shadowOffset.height);
  for (int i = steps; i >= 1; i--) {
    CGFloat grow = s.shadowRadius * i / steps;
    cairo_new_path(cr);
    detail::roundedRectPath(cr, base.insetBy(-grow, -grow), s.cornerRadius + grow);
    detail::setSourceColor(cr, *s.shadowColor, s.shadowOpacity / (steps + 1));
    cairo_fill(cr);
  }
  cairo_new_path(cr);
  detail::roundedRectPath(cr, base, s.cornerRadius);
  detail::setSourceColor(cr, *s.shadowColor, s.shadowOpacity / (steps + 1));
  cairo_fill(cr);
}

// Background, content and sublayers in the layer's own (0,0,w,h) space.
void drawBody(cairo_t* cr, CALayer& layer, const LayerState& s) {
  CGRect local{0, 0, s.bounds.size.width, s.bounds.size.height};
  if (s.backgroundColor && (s.backgroundColor->alpha() > 0 || s.backgroundColor->isPattern())) {
    cairo_new_path(cr);
    detail::roundedRectPath(cr, local, s.cornerRadius);
    detail::setSourceColor(cr, *s.backgroundColor);
    cairo_fill(cr);
  }
  cairo_save(cr);
  if (s.masksToBounds) {
    // Content stays inside the border, which is drawn over it: a translucent
    // border (a ring) shows the background beneath, never the content.
    const CGFloat inset = s.borderWidth > 0 && s.borderColor.alpha() > 0
                              ? std::min(s.borderWidth, local.width() / 2)
                              : 0;
    cairo_new_path(cr);
    detail::roundedRectPath(cr, local.insetBy(inset, inset),
                            std::max<CGFloat>(0, s.cornerRadius - inset));
    cairo_clip(cr);
  }
  // Content and sublayers are placed in bounds coordinates, so a bounds origin of (0, 50) moves
  // them up by 50 while the background and border stay put.
  cairo_translate(cr, -s.bounds.origin.x, -s.bounds.origin.y);
  if (auto& img = layer.contents()) detail::paintImage(cr, *img, s.bounds, nullptr, 1);
  {
    CGContext ctx(cr);
    UIGraphicsPushContext(&ctx);
    layer.drawInContext(ctx, s);
    UIGraphicsPopContext();
  }
  auto subs = layer.sublayers();
  for (auto& sub : subs) drawLayer(cr, *sub, false);
  // Drops the clip and the bounds shift, so the border is stroked over the sublayers in the
  // layer's own space.
  cairo_restore(cr);
  if (s.borderWidth > 0 && s.borderColor.alpha() > 0) {
    cairo_new_path(cr);
    // Cairo centres a stroke on its path; insetting by half the width keeps a border of width 2
    // between 0 and 2 points inside the edge.
    CGFloat half = s.borderWidth / 2;
    detail::roundedRectPath(cr, local.insetBy(half, half),
                            std::max<CGFloat>(0, s.cornerRadius - half));
    detail::setSourceColor(cr, s.borderColor);
    cairo_set_line_width(cr, s.borderWidth);
    cairo_stroke(cr);
  }
}

// dx and dy point to the side the new content enters from. Entering from the right with width 320
// and p = 0.25, a push puts the old image at x = -80 and the new body at x = 240, so the two stay
// edge to edge. A type not named below takes the last branch, where the old image fades out over
// the new body.
void drawTransition(cairo_t* cr, CALayer& layer, const LayerState& s, const CATransition& t,
                    const UIImage& old) {
  double p = t.progressAt(detail::nowNanos());
  CGFloat w = s.bounds.size.width, h = s.bounds.size.height;
  CGFloat dx = 0, dy = 0;
  const std::string& sub = t.subtype();
  if (sub == kCATransitionFromLeft)
    dx = -1;
  else if (sub == kCATransitionFromTop)
    dy = -1;
  else if (sub == kCATransitionFromBottom)
    dy = 1;
  else
    dx = 1;  // from the right
  CGRect local{0, 0, w, h};
  auto drawNew = [&](CGFloat ox, CGFloat oy) {
    cairo_save(cr);
    cairo_translate(cr, ox, oy);
    drawBody(cr, layer, s);
    cairo_restore(cr);
  };
  auto drawOld = [&](CGFloat ox, CGFloat oy, double alpha) {
    detail::paintImage(cr, old, local.offsetBy(ox, oy), nullptr, alpha);
  };
  const std::string& type = t.type();
  cairo_save(cr);
  // Without this clip the shifted content would spill outside the layer while it slides.
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_clip(cr);
  if (type == kCATransitionMoveIn) {
    drawOld(0, 0, 1);
    drawNew(dx * w * (1 - p), dy * h * (1 - p));
  } else if (type == kCATransitionReveal) {
    drawNew(0, 0);
    drawOld(-dx * w * p, -dy * h * p, 1);
  } else if (type == kCATransitionPush) {
    drawOld(-dx * w * p, -dy * h * p, 1);
    drawNew(dx * w * (1 - p), dy * h * (1 - p));
  } else {
    drawNew(0, 0);
    drawOld(0, 0, 1 - p);
  }
  cairo_restore(cr);
}

void drawLayer(cairo_t* cr, CALayer& layer, bool root) {
  LayerState s = layer.presentationState();
  // Returning here skips the sublayers too, so a hidden or almost transparent layer hides its
  // whole subtree.
  if (s.hidden || s.opacity <= 0.001) return;
  cairo_save(cr);
  // The root's position, transform and anchor are ignored, so it is drawn from (0, 0) wherever it
  // sits in its parent.
  if (!root) {
    cairo_translate(cr, s.position.x, s.position.y);
    if (!s.transform.isIdentity()) {
      cairo_matrix_t m;
      cairo_matrix_init(&m, s.transform.a, s.transform.b, s.transform.c, s.transform.d,
                        s.transform.tx, s.transform.ty);
      cairo_transform(cr, &m);
    }
    // The position says where the anchor point lands: a 100 x 40 layer at (50, 20) with anchor
    // (0.5, 0.5) starts at (0, 0). This shift comes after the transform, so rotation and scale
    // work about the anchor.
    cairo_translate(cr, -s.anchorPoint.x * s.bounds.size.width,
                    -s.anchorPoint.y * s.bounds.size.height);
  }
  // Fading the finished group instead of each piece keeps overlapping sublayers from showing
  // through one another.
  bool group = s.opacity < 0.999;
  if (group) cairo_push_group(cr);
  // Comes before the clips of the transition and of masksToBounds, which would cut the shadow off
  // at the layer's edge.
  drawShadow(cr, s, {0, 0, s.bounds.size.width, s.bounds.size.height});
  auto transition = layer.activeTransition();
  auto snapshot = transition ? layer.transitionSnapshot() : nullptr;
  if (transition && snapshot)
    drawTransition(cr, layer, s, *transition, *snapshot);
  else
    drawBody(cr, layer, s);
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, s.opacity);
  }
  cairo_restore(cr);
}

void drawStatusBar(cairo_t* cr, CGFloat width) {
  auto app = UIApplication::sharedApplication();
  if (app->isStatusBarHidden()) return;
  UIColor c = app->statusBarStyle() == UIStatusBarStyle::LightContent ? UIColor::whiteColor()
                                                                      : UIColor::blackColor();
  // Allocated once and never freed, so the pointer put in spec.text stays valid even while the
  // process exits.
  static const std::string& time = *new std::string("9:41");
  detail::TextSpec spec;
  spec.text = &time;
  spec.font = UIFont::boldSystemFontOfSize(12);
  spec.color = c;
  spec.alignment = NSTextAlignment::Center;
  detail::drawText(cr, spec, {0, 0, width, 20}, 1);
  // Battery.
  detail::setSourceColor(cr, c);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, width - 32.5, 6.5, 22, 9);
  cairo_stroke(cr);
  cairo_rectangle(cr, width - 31, 8, 19, 6);
  cairo_fill(cr);
  cairo_rectangle(cr, width - 10, 9, 1.5, 4);
  cairo_fill(cr);
}

UIImagePtr renderLayerImage(CALayer& layer, CGFloat scale, bool statusBar) {
  CGSize size = layer.bounds().size;
  // The tiny subtraction absorbs floating-point noise: a product a hair above 201 gives 201
  // pixels, not 202. The minimum of 1 gives an empty layer a one-pixel image.
  int w = std::max(1, int(std::ceil(size.width * scale - 1e-9)));
  int h = std::max(1, int(std::ceil(size.height * scale - 1e-9)));
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, scale, scale);
  drawLayer(cr, layer, true);
  if (statusBar) drawStatusBar(cr, size.width);
  cairo_destroy(cr);
  auto img = detail::imageFromSurface(surface, scale);
  cairo_surface_destroy(surface);
  return img;
}

std::shared_ptr<UIImage> snapshotLayer(const CALayer& layer) {
  return renderLayerImage(const_cast<CALayer&>(layer), 2, false);
}

}  // namespace

UIImagePtr Renderer::renderView(const std::shared_ptr<UIView>& view, CGFloat scale) {
  if (!view) return nullptr;
  view->layer()->attachView(view);
  view->layoutIfNeeded();
  return renderLayerImage(*view->layer(), scale, false);
}

UIImagePtr Renderer::renderLayer(const CALayer& layer, CGFloat scale) {
  return renderLayerImage(const_cast<CALayer&>(layer), scale, false);
}

UIImagePtr Renderer::renderWindow(const std::shared_ptr<UIWindow>& window, CGFloat scale) {
  if (!window) return nullptr;
  window->layer()->attachView(window);
  window->layoutIfNeeded();
  return renderLayerImage(*window->layer(), scale, true);
}

void Renderer::renderWindowInto(const std::shared_ptr<UIWindow>& window, uint32_t* pixels,
                                int width, int height, int strideBytes, CGFloat scale) {
  window->layer()->attachView(window);
  window->layoutIfNeeded();
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, width, height, strideBytes);
  cairo_t* cr = cairo_create(surface);
  // SOURCE replaces whatever the buffer held, alpha included, with opaque black. OVER is then
  // restored so that layers blend.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_scale(cr, scale, scale);
  drawLayer(cr, *window->layer(), true);
  drawStatusBar(cr, window->bounds().width());
  cairo_destroy(cr);
  // Cairo may hold back drawing, so the flush completes the caller's pixels before they are read.
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

void Renderer::enableTransitionSnapshots(bool enable) {
  // Snapshots are taken at a fixed scale of 2. Disabling unregisters the renderer as well as
  // turning the capture off.
  detail::setSnapshotRenderer(enable ? &snapshotLayer : nullptr);
  CALayer::setCapturesTransitionSnapshots(enable);
}

}  // namespace os::ui
