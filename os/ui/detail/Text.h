// Internal: text measuring and drawing with pango on cairo. One point is one
// cairo user unit; the caller's transform provides the pixel scale.
#pragma once

#include <string>

#include "os/ui/Geometry.h"
#include "os/ui/NSAttributedString.h"

typedef struct _cairo cairo_t;

namespace os::ui::detail {

struct TextSpec {
  const NSAttributedString* attributed = nullptr;  // either this...
  const std::string* text = nullptr;               // ...or plain text
  UIFontPtr font;                                  // default font
  UIColor color = UIColor::blackColor();           // default colour
  NSTextAlignment alignment = NSTextAlignment::Natural;
  int numberOfLines = 1;  // 0 = unlimited
  NSLineBreakMode lineBreakMode = NSLineBreakMode::ByTruncatingTail;
};

// Size the text needs when wrapped at maxWidth (<= 0: no wrapping).
CGSize measureText(const TextSpec& spec, CGFloat maxWidth);
// Draws inside rect, vertically centred, clipped to the line limit.
void drawText(cairo_t* cr, const TextSpec& spec, const CGRect& rect, double alpha);
// Height of one line of `font`.
CGFloat fontLineHeight(const UIFont& font);
// The font's ascender (above the baseline), descender (below it, negative)
// and cap height, as one line of text lays them out.
struct FontMetrics {
  CGFloat ascender = 0, descender = 0, capHeight = 0;
};
FontMetrics fontMetrics(const UIFont& font);
// True when fontconfig knows the family (case-insensitive).
bool familyInstalled(const std::string& family);

}  // namespace os::ui::detail
