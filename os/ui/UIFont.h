// UIFont: a font face name and a size in points.
//
// Face names are resolved to installed font families (fontconfig, through
// pango):
//   "VarelaRound-Regular"                  -> "Comfortaa", falling back to
//                                             "DejaVu Sans" (regular)
//   "Arial Rounded MT Bold",
//   "ArialRoundedMTBold"                   -> "Comfortaa" bold, then "DejaVu Sans" bold
//   "Helvetica", "HelveticaNeue", ".SFUI*" -> "DejaVu Sans" (a "-Bold" suffix: bold)
//   any installed family name              -> that family
// fontWithName() answers nullptr for a face that is neither mapped nor
// installed, as the phone answers nil; callers fall back to the system font.
// registerFontName() adds a mapping (for a face carried in the app bundle).
// The system font is "DejaVu Sans"; its default size is 17.
#pragma once

#include <memory>
#include <string>

#include "os/ui/Geometry.h"

namespace os::ui {

class UIFont;
using UIFontPtr = std::shared_ptr<const UIFont>;

class UIFont {
 public:
  UIFont(std::string fontName, std::string family, bool bold, CGFloat size);

  static UIFontPtr fontWithName(const std::string& name, CGFloat size);
  static UIFontPtr systemFontOfSize(CGFloat size);
  static UIFontPtr boldSystemFontOfSize(CGFloat size);
  static UIFontPtr defaultFont() { return systemFontOfSize(17); }
  static void registerFontName(const std::string& name, const std::string& family, bool bold);

  const std::string& fontName() const { return name_; }
  // Comma-separated family list given to the text engine.
  const std::string& familyName() const { return family_; }
  bool isBold() const { return bold_; }
  CGFloat pointSize() const { return size_; }
  UIFontPtr fontWithSize(CGFloat size) const;
  // Height of one line of text in points.
  CGFloat lineHeight() const;
  // Above the baseline, below it (negative) and a capital letter's height,
  // in points, as a line of text lays them out.
  CGFloat ascender() const;
  CGFloat descender() const;
  CGFloat capHeight() const;

 private:
  std::string name_, family_;
  bool bold_;
  CGFloat size_;
};

}  // namespace os::ui
