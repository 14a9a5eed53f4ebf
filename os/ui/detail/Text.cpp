/*
 * Lays out text with Pango and either measures it or paints it with cairo. Both uses go through
 * makeLayout(), so wrapping, line limits and spacing are decided in one place. Measuring shares
 * one context for the whole process, while drawing makes a context from its target and releases it
 * afterwards. Line height and font metrics come from laying out short sample strings in the same
 * way. The last part adjusts the leak checker in builds that have one.
 */
#include "os/ui/detail/Text.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <set>

namespace os::ui::detail {
namespace {

PangoContext* measureContext() {
  // Built on the first call and kept until the process ends; callers borrow it and must not unref
  // it.
  static PangoContext* ctx = [] {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* c = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(c, 72);
    cairo_font_options_t* fo = cairo_font_options_create();
    // Without metric hinting, advances are not rounded to whole pixels, so a measured size holds
    // at any pixel scale. drawText() turns it off as well, to keep its line breaks in step with
    // the measured ones.
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(c, fo);
    cairo_font_options_destroy(fo);
    return c;
  }();
  return ctx;
}

PangoFontDescription* describe(const UIFont& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, font.familyName().c_str());
  pango_font_description_set_weight(d, font.isBold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  // An absolute size does not depend on the context's resolution. Pango counts in 1/1024 units, so
  // a point size of 17 becomes 17408.
  pango_font_description_set_absolute_size(d, font.pointSize() * PANGO_SCALE);
  return d;
}

guint16 channel(double v) {
  // The clamp comes first because converting an out-of-range double to an integer is undefined.
  // 0.5 becomes 32768 and 1.0 becomes 65535.
  return guint16(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5);
}

// Builds the layout for a spec. The caller unrefs it.
PangoLayout* makeLayout(PangoContext* ctx, const TextSpec& spec, CGFloat width, bool drawing) {
  PangoLayout* layout = pango_layout_new(ctx);
  UIFontPtr font = spec.font ? spec.font : UIFont::defaultFont();
  // The attributed string wins when both are set; without it, spec.text must be non-null because
  // it is dereferenced here.
  const std::string& text = spec.attributed ? spec.attributed->string() : *spec.text;
  pango_layout_set_text(layout, text.c_str(), int(text.size()));
  PangoFontDescription* d = describe(*font);
  pango_layout_set_font_description(layout, d);
  pango_font_description_free(d);

  NSTextAlignment align = spec.alignment;
  CGFloat lineSpacing = 0;
  if (spec.attributed) {
    if (auto ps = spec.attributed->paragraphStyle()) {
      lineSpacing = ps->lineSpacing;
      // An alignment in the paragraph style overrides the one in the spec.
      if (ps->alignment) align = *ps->alignment;
    }
    PangoAttrList* attrs = pango_attr_list_new();
    for (auto& run : spec.attributed->runs()) {
      // Pango reads these as byte offsets into the text, with the end exclusive: location 2 and
      // length 3 cover bytes 2 to 4.
      guint start = guint(run.range.location), end = guint(run.range.location + run.range.length);
      if (run.attributes.font) {
        PangoFontDescription* fd = describe(*run.attributes.font);
        PangoAttribute* a = pango_attr_font_desc_new(fd);
        pango_font_description_free(fd);
        a->start_index = start;
        a->end_index = end;
        // The list takes ownership of the attribute, so only the list itself is released below.
        pango_attr_list_insert(attrs, a);
      }
      // Colour does not change the size, so measuring skips it. Runs without a colour are painted
      // with the source drawText() sets.
      if (drawing && run.attributes.foregroundColor) {
        auto& c = *run.attributes.foregroundColor;
        PangoAttribute* a =
            pango_attr_foreground_new(channel(c.red()), channel(c.green()), channel(c.blue()));
        a->start_index = start;
        a->end_index = end;
        pango_attr_list_insert(attrs, a);
        // Pango's foreground attribute carries no opacity, so alpha needs an attribute of its own
        // over the same range.
        PangoAttribute* al = pango_attr_foreground_alpha_new(channel(c.alpha()));
        al->start_index = start;
        al->end_index = end;
        pango_attr_list_insert(attrs, al);
      }
    }
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  if (lineSpacing > 0) pango_layout_set_spacing(layout, int(lineSpacing * PANGO_SCALE));

  switch (align) {
    case NSTextAlignment::Center:
      pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
      break;
    case NSTextAlignment::Right:
      pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
      break;
    case NSTextAlignment::Justified:
      pango_layout_set_justify(layout, TRUE);
      pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
      break;
    default:
      pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
      break;
  }
  // With no positive width the layout stays unbounded: lines end only at breaks in the text
  // itself, and neither wrapping nor ellipsis applies.
  if (width > 0) {
    pango_layout_set_width(layout, int(width * PANGO_SCALE));
    bool wrap = spec.numberOfLines != 1;
    // WORD_CHAR breaks between words first and inside a word only when the word alone is too wide.
    pango_layout_set_wrap(layout, spec.lineBreakMode == NSLineBreakMode::ByCharWrapping
                                      ? PANGO_WRAP_CHAR
                                      : PANGO_WRAP_WORD_CHAR);
    // Where the ellipsis goes for a one-line text. The truncating modes pick a place, the clipping
    // and wrapping modes ask for none.
    PangoEllipsizeMode el = PANGO_ELLIPSIZE_END;
    switch (spec.lineBreakMode) {
      case NSLineBreakMode::ByTruncatingHead:
        el = PANGO_ELLIPSIZE_START;
        break;
      case NSLineBreakMode::ByTruncatingMiddle:
        el = PANGO_ELLIPSIZE_MIDDLE;
        break;
      case NSLineBreakMode::ByClipping:
      case NSLineBreakMode::ByWordWrapping:
      case NSLineBreakMode::ByCharWrapping:
        el = PANGO_ELLIPSIZE_NONE;
        break;
      default:
        break;
    }
    if (!wrap) {
      pango_layout_set_ellipsize(layout, el == PANGO_ELLIPSIZE_NONE ? PANGO_ELLIPSIZE_NONE : el);
    } else if (spec.numberOfLines > 1) {
      // With a limit above one the ellipsis goes at the end whatever the break mode. Pango applies
      // the height limit only when an ellipsis is on, and reads a negative height as a number of
      // lines per paragraph: -3 allows three. A numberOfLines of 0 reaches neither branch and
      // stays unlimited.
      pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      pango_layout_set_height(layout, -spec.numberOfLines);
    }
  }
  return layout;
}

}  // namespace

CGSize measureText(const TextSpec& spec, CGFloat maxWidth) {
  const std::string& text = spec.attributed ? spec.attributed->string() : *spec.text;
  // Pango gives even an empty layout the height of a line, so empty text is answered here.
  if (text.empty()) return {0, 0};
  PangoLayout* layout = makeLayout(measureContext(), spec, maxWidth, false);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  // Rounding up keeps the text from being cut by a fraction of a unit: 10300 Pango units are about
  // 10.06 and give 11.
  CGSize s{std::ceil(logical.width / double(PANGO_SCALE)),
           std::ceil(logical.height / double(PANGO_SCALE))};
  // Rounding up may pass the limit: 100.2 at a maxWidth of 100.5 becomes 101 and is brought back
  // to 100.5.
  if (maxWidth > 0) s.width = std::min(s.width, maxWidth);
  return s;
}

void drawText(cairo_t* cr, const TextSpec& spec, const CGRect& rect, double alpha) {
  const std::string& text = spec.attributed ? spec.attributed->string() : *spec.text;
  if (text.empty() || rect.isEmpty()) return;
  PangoContext* ctx = pango_cairo_create_context(cr);
  pango_cairo_context_set_resolution(ctx, 72);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  pango_cairo_context_set_font_options(ctx, fo);
  cairo_font_options_destroy(fo);
  PangoLayout* layout = makeLayout(ctx, spec, rect.width(), true);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  double h = logical.height / double(PANGO_SCALE);
  // Text 30 high in a rectangle 20 high starts 5 above its top edge.
  double y = rect.minY() + (rect.height() - h) / 2;
  // Like the platform's labels, text taller than its rectangle spills over
  // (centred); clipping is the view's clipsToBounds.
  cairo_save(cr);
  auto& c = spec.color;
  cairo_set_source_rgba(cr, c.red(), c.green(), c.blue(), c.alpha() * alpha);
  cairo_move_to(cr, rect.minX(), y);
  if (alpha < 1.0) {
    cairo_push_group(cr);
    pango_cairo_show_layout(cr, layout);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
  } else {
    pango_cairo_show_layout(cr, layout);
  }
  cairo_restore(cr);
  g_object_unref(layout);
  g_object_unref(ctx);
}

CGFloat fontLineHeight(const UIFont& font) {
  // The string is never destroyed, so the pointer kept in the spec stays valid even during exit.
  static const std::string& sample = *new std::string("Ag");
  TextSpec spec;
  spec.text = &sample;
  spec.font = std::make_shared<UIFont>(font);
  return measureText(spec, 0).height;
}

FontMetrics fontMetrics(const UIFont& font) {
  static const std::string& capital = *new std::string("H");
  TextSpec spec;
  spec.text = &capital;
  spec.font = std::make_shared<UIFont>(font);
  PangoLayout* layout = makeLayout(measureContext(), spec, 0, false);
  PangoRectangle ink, logical;
  pango_layout_get_extents(layout, &ink, &logical);
  const double baseline = pango_layout_get_baseline(layout) / double(PANGO_SCALE);
  g_object_unref(layout);
  FontMetrics m;
  // Worked in units: with the line's top at 0, height 20, baseline at 15 and the top of the H's
  // ink at 4, the ascender is 15, the descender -5 and the cap height 11. Unlike measureText(),
  // nothing is rounded.
  m.ascender = baseline - logical.y / double(PANGO_SCALE);
  m.descender = -(logical.height / double(PANGO_SCALE) - m.ascender);
  m.capHeight = baseline - ink.y / double(PANGO_SCALE);
  return m;
}

bool familyInstalled(const std::string& family) {
  static std::once_flag once;
  static std::set<std::string>& families = *new std::set<std::string>();
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = char(std::tolower((unsigned char)ch));
    return s;
  };
  // The families are listed once, on the first call, so a font installed later is not noticed.
  // Only the array is freed, since the names and families belong to the font map.
  std::call_once(once, [&] {
    PangoFontFamily** list = nullptr;
    int n = 0;
    pango_font_map_list_families(pango_cairo_font_map_get_default(), &list, &n);
    for (int i = 0; i < n; i++) families.insert(lower(pango_font_family_get_name(list[i])));
    g_free(list);
  });
  return families.count(lower(family)) > 0;
}

}  // namespace os::ui::detail

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature, which needs a
// nested test because a preprocessor without it could not parse the call.
#define MORVI_TEXT_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVI_TEXT_LEAK_CHECKED 1
#endif
#endif

#if defined(MORVI_TEXT_LEAK_CHECKED)
// Fontconfig and pango (and SDL's message bus) keep process-wide caches (the font map, fontconfig's
// configuration) that are never freed; the leak checker would report them
// at exit of every program that draws text.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker's runtime finds this function by its name. Each line is a pattern matched
  // against the modules, functions and source files in a leak's stack.
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libSDL2-2.0.so\n"
         // Mesa's software renderer, which SDL's window draws through on a
         // display without a GPU (Xvfb): its per-thread state of the
         // context is not freed when the window's thread ends at a signal.
         "leak:swrast_dri.so\n"
         // The message bus SDL opens while it looks for a display.
         "leak:libdbus-1.so\n"
         // The C library's per-thread resolver state: the name servers'
         // addresses a lookup copies, freed when the thread's state is,
         // which the leak checker does not see for a thread that has ended.
         "leak:__res_context_send\n";
}

// What is known and suppressed above is not worth a report of its own.
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif
