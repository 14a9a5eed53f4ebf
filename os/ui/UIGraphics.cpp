/*
 * Implements the drawing calls on top of cairo and keeps a per-thread stack of contexts to draw
 * into. A CGContext keeps colours, line settings and alpha in its own fields and hands them to
 * cairo at each drawing call, while the transform and clip live in the cairo_t itself. Beginning
 * an image context creates a surface and makes its CGContext current; the image must be fetched
 * before the context is ended, because ending destroys the surface. The renderer runs that begin,
 * draw, fetch, end sequence around a callback.
 */
#include "os/ui/UIGraphics.h"

#include <cairo.h>

#include <cmath>
#include <vector>

#include "os/ui/UIImage.h"
#include "os/ui/detail/Cairo.h"
#include "os/ui/detail/Text.h"

namespace os::ui {

// Holds the settings cairo_save doesn't cover because they live in CGContext fields. saveGState
// fills it by position, so the member order must match the braced list there.
struct CGContext::State {
  UIColor fill, stroke;
  CGFloat lineWidth;
  CGLineCap cap;
  CGFloat alpha;
};

#define CR static_cast<cairo_t*>(cr_)

CGContext::CGContext(void* nativeCairo)
    : cr_(nativeCairo), saved_(std::make_unique<std::vector<State>>()) {}
CGContext::~CGContext() = default;

void CGContext::saveGState() {
  cairo_save(CR);
  saved_->push_back({fill_, stroke_, lineWidth_, cap_, alpha_});
}

void CGContext::restoreGState() {
  // An unmatched restore is ignored. Passing it on would put the cairo_t into an error state, or
  // undo a save made by whoever owns it.
  if (saved_->empty()) return;
  cairo_restore(CR);
  auto& s = saved_->back();
  fill_ = s.fill;
  stroke_ = s.stroke;
  lineWidth_ = s.lineWidth;
  cap_ = s.cap;
  alpha_ = s.alpha;
  saved_->pop_back();
}

// Transforms apply in the coordinates already in force: after scaleCTM(2, 2), a translation by 10
// moves later drawing by 20 units of the outer space.
void CGContext::translateCTM(CGFloat x, CGFloat y) {
  cairo_translate(CR, x, y);
}
void CGContext::scaleCTM(CGFloat sx, CGFloat sy) {
  cairo_scale(CR, sx, sy);
}
void CGContext::rotateCTM(CGFloat a) {
  cairo_rotate(CR, a);
}
void CGContext::concatCTM(const CGAffineTransform& t) {
  cairo_matrix_t m;
  // The argument order fits cairo's matrix layout, giving x' = a*x + c*y + tx and y' = b*x + d*y +
  // ty.
  cairo_matrix_init(&m, t.a, t.b, t.c, t.d, t.tx, t.ty);
  cairo_transform(CR, &m);
}

void CGContext::fillRect(const CGRect& r) {
  detail::setSourceColor(CR, fill_, alpha_);
  cairo_rectangle(CR, r.minX(), r.minY(), r.width(), r.height());
  cairo_fill(CR);
}

void CGContext::strokeRect(const CGRect& r) {
  detail::setSourceColor(CR, stroke_, alpha_);
  cairo_set_line_width(CR, lineWidth_);
  cairo_rectangle(CR, r.minX(), r.minY(), r.width(), r.height());
  cairo_stroke(CR);
}

void CGContext::clearRect(const CGRect& r) {
  // The save and restore confine the CLEAR operator to this one fill; left set, it would make
  // later drawing erase as well. This pair bypasses saved_, since no CGContext field changes.
  cairo_save(CR);
  cairo_set_operator(CR, CAIRO_OPERATOR_CLEAR);
  cairo_rectangle(CR, r.minX(), r.minY(), r.width(), r.height());
  cairo_fill(CR);
  cairo_restore(CR);
}

void CGContext::fillEllipseInRect(const CGRect& r) {
  fillPath(UIBezierPath::bezierPathWithOvalInRect(r)->CGPath());
}

void CGContext::fillPath(const CGPath& path) {
  detail::setSourceColor(CR, fill_, alpha_);
  // Discards any path left on the cairo_t, which would otherwise be filled together with this one.
  cairo_new_path(CR);
  detail::appendPath(CR, path);
  cairo_fill(CR);
}

void CGContext::strokePath(const CGPath& path, CGFloat from, CGFloat to) {
  from = std::clamp<CGFloat>(from, 0, 1);
  to = std::clamp<CGFloat>(to, 0, 1);
  // An empty or reversed range draws nothing, not even line caps.
  if (to <= from) return;
  detail::setSourceColor(CR, stroke_, alpha_);
  cairo_set_line_width(CR, lineWidth_);
  cairo_set_line_cap(CR, cap_ == CGLineCap::Round    ? CAIRO_LINE_CAP_ROUND
                         : cap_ == CGLineCap::Square ? CAIRO_LINE_CAP_SQUARE
                                                     : CAIRO_LINE_CAP_BUTT);
  cairo_new_path(CR);
  detail::appendPath(CR, path);
  // The whole path goes straight to cairo, which keeps its curves and the joins at closed corners.
  if (from <= 0 && to >= 1) {
    cairo_stroke(CR);
    return;
  }
  // Partial stroke: walk the flattened path and keep the part between the
  // two fractions of its length.
  cairo_path_t* flat = cairo_copy_path_flat(CR);
  cairo_new_path(CR);
  struct Seg {
    CGPoint a, b;
    bool move;
  };
  std::vector<Seg> segs;
  CGPoint cur{}, start{};
  double total = 0;
  // Each element is a header followed by its points, and header.length counts both, so the first
  // point sits at i + 1.
  for (int i = 0; i < flat->num_data; i += flat->data[i].header.length) {
    auto& d = flat->data[i];
    switch (d.header.type) {
      case CAIRO_PATH_MOVE_TO:
        cur = start = {flat->data[i + 1].point.x, flat->data[i + 1].point.y};
        // Moves are recorded to mark where a subpath begins but add nothing to the total, so gaps
        // between subpaths use up none of the range.
        segs.push_back({cur, cur, true});
        break;
      case CAIRO_PATH_LINE_TO: {
        CGPoint p{flat->data[i + 1].point.x, flat->data[i + 1].point.y};
        segs.push_back({cur, p, false});
        total += std::hypot(p.x - cur.x, p.y - cur.y);
        cur = p;
        break;
      }
      case CAIRO_PATH_CLOSE_PATH:
        // The closing edge is drawn as a line, so it counts towards the length like any other.
        segs.push_back({cur, start, false});
        total += std::hypot(start.x - cur.x, start.y - cur.y);
        cur = start;
        break;
      default:
        break;
    }
  }
  cairo_path_destroy(flat);
  // Turns the fractions into distances along the path: for a length of 200, 0.25 to 0.75 becomes
  // 50 to 150.
  double a = from * total, b = to * total, pos = 0;
  bool drawing = false;
  for (auto& s : segs) {
    if (s.move) {
      drawing = false;
      continue;
    }
    double len = std::hypot(s.b.x - s.a.x, s.b.y - s.a.y);
    double s0 = pos, s1 = pos + len;
    pos = s1;
    // Skips segments wholly outside the range, and those of zero length, which would divide by
    // zero below.
    if (s1 < a || s0 > b || len == 0) {
      drawing = false;
      continue;
    }
    // Trims the segment to the range, as fractions of its own length. With the range 50 to 150 and
    // two segments of 100, the first keeps 0.5 to 1 and the second 0 to 0.5.
    double t0 = std::max(0.0, (a - s0) / len), t1 = std::min(1.0, (b - s0) / len);
    CGPoint p0{s.a.x + (s.b.x - s.a.x) * t0, s.a.y + (s.b.y - s.a.y) * t0};
    CGPoint p1{s.a.x + (s.b.x - s.a.x) * t1, s.a.y + (s.b.y - s.a.y) * t1};
    // Moves only when a new visible run starts; consecutive segments stay connected, so cairo
    // joins them instead of capping each one.
    if (!drawing) cairo_move_to(CR, p0.x, p0.y);
    cairo_line_to(CR, p1.x, p1.y);
    drawing = true;
  }
  cairo_stroke(CR);
}

// Clips intersect with the one in force, so the area can only shrink until restoreGState brings
// back an earlier clip.
void CGContext::clipToRect(const CGRect& r) {
  cairo_rectangle(CR, r.minX(), r.minY(), r.width(), r.height());
  cairo_clip(CR);
}

void CGContext::clipToRoundedRect(const CGRect& r, CGFloat radius) {
  cairo_new_path(CR);
  detail::roundedRectPath(CR, r, radius);
  cairo_clip(CR);
}

void CGContext::drawImage(const UIImage& image, const CGRect& rect, std::optional<UIColor> tint) {
  const UIColor* t = nullptr;
  // Declared outside the branches so that t still points at a live colour when paintImage runs. An
  // explicit tint wins over the fill colour, and t stays null for an untinted, non-template image.
  UIColor chosen;
  if (tint) {
    chosen = *tint;
    t = &chosen;
  } else if (image.renderingMode() == UIImageRenderingMode::AlwaysTemplate) {
    chosen = fill_;
    t = &chosen;
  }
  detail::paintImage(CR, image, rect, t, alpha_);
}

void CGContext::drawText(const std::string& text, const UIFontPtr& font, const UIColor& color,
                         const CGRect& rect, NSTextAlignment alignment, int numberOfLines) {
  detail::TextSpec spec;
  // The spec points at the caller's string instead of copying it, so it must not outlive this
  // call.
  spec.text = &text;
  spec.font = font;
  spec.color = color;
  spec.alignment = alignment;
  spec.numberOfLines = numberOfLines;
  detail::drawText(CR, spec, rect, alpha_);
}

void CGContext::drawAttributedText(const NSAttributedString& text, const CGRect& rect,
                                   NSTextAlignment alignment, int numberOfLines) {
  detail::TextSpec spec;
  spec.attributed = &text;
  spec.alignment = alignment;
  spec.numberOfLines = numberOfLines;
  detail::drawText(CR, spec, rect, alpha_);
}

#undef CR

// ---- Image contexts --------------------------------------------------------

namespace {

// Has no destructor for the cairo objects: UIGraphicsEndImageContext releases surface and cr by
// hand, and ctx merely borrows cr.
struct ImageContext {
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  std::unique_ptr<CGContext> ctx;
  double scale = 1;
};

struct ContextStack {
  std::vector<CGContext*> current;  // every pushed context, image or not
  std::vector<std::unique_ptr<ImageContext>> images;
};

ContextStack& stack() {
  // One stack per thread, so a context begun on one thread isn't current on another.
  thread_local ContextStack s;
  return s;
}

}  // namespace

void UIGraphicsBeginImageContextWithOptions(CGSize size, bool opaque, CGFloat scale) {
  if (scale <= 0) scale = 2;
  auto ic = std::make_unique<ImageContext>();
  // Rounds partial pixels up, so 10.25 points at scale 2 gives 21 pixels. The small subtraction
  // stops rounding noise from adding a pixel: 200.0000000001 gives 200, not 201. Negative sizes
  // become 0.
  int w = std::max(0, int(std::ceil(size.width * scale - 1e-9)));
  int h = std::max(0, int(std::ceil(size.height * scale - 1e-9)));
  ic->surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  ic->cr = cairo_create(ic->surface);
  if (opaque) {
    cairo_set_source_rgb(ic->cr, 0, 0, 0);
    cairo_paint(ic->cr);
  }
  // Lets callers draw in points while the surface is sized in pixels.
  cairo_scale(ic->cr, scale, scale);
  ic->ctx = std::make_unique<CGContext>(ic->cr);
  ic->scale = scale;
  stack().current.push_back(ic->ctx.get());
  stack().images.push_back(std::move(ic));
}

void UIGraphicsBeginImageContext(CGSize size) {
  UIGraphicsBeginImageContextWithOptions(size, false, 1);
}

CGContext* UIGraphicsGetCurrentContext() {
  auto& s = stack();
  return s.current.empty() ? nullptr : s.current.back();
}

std::shared_ptr<UIImage> UIGraphicsGetImageFromCurrentImageContext() {
  auto& s = stack();
  if (s.images.empty()) return nullptr;
  // Reads the innermost image context even when another context has been pushed above it. The
  // context stays open, so drawing can continue afterwards.
  auto& ic = *s.images.back();
  return detail::imageFromSurface(ic.surface, ic.scale);
}

void UIGraphicsEndImageContext() {
  auto& s = stack();
  if (s.images.empty()) return;
  auto& ic = s.images.back();
  // Drop the image context and anything pushed above it.
  while (!s.current.empty() && s.current.back() != ic->ctx.get()) s.current.pop_back();
  if (!s.current.empty()) s.current.pop_back();
  cairo_destroy(ic->cr);
  cairo_surface_destroy(ic->surface);
  s.images.pop_back();
}

// Stores the bare pointer without taking ownership, so ctx must stay alive until it is popped.
void UIGraphicsPushContext(CGContext* ctx) {
  stack().current.push_back(ctx);
}

void UIGraphicsPopContext() {
  auto& s = stack();
  if (!s.current.empty()) s.current.pop_back();
}

std::shared_ptr<UIImage> UIGraphicsImageRenderer::image(
    const std::function<void(UIGraphicsImageRendererContext&)>& actions) {
  UIGraphicsBeginImageContextWithOptions(size_, false, scale_);
  // The dereference relies on the begin call just above having pushed a context.
  UIGraphicsImageRendererContext rc(*UIGraphicsGetCurrentContext());
  if (actions) actions(rc);
  auto img = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  return img;
}

}  // namespace os::ui
