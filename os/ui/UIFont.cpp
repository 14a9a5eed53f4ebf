/*
 * Resolves face names to font families and makes immutable font objects from them. A lookup tries
 * the registered table first, then the system face prefix, then installed families, and answers
 * null when all of these miss. The table is shared and guarded by one mutex, while finished fonts
 * hold their own copies of what was found. Line metrics are not stored but asked from the text
 * engine on each call.
 */
#include "os/ui/UIFont.h"

#include <map>
#include <mutex>

#include "os/ui/detail/Text.h"

namespace os::ui {
namespace {

// `family` may be a comma-separated list in order of preference, as in kRounded.
struct Face {
  std::string family;
  bool bold;
};

// The rounded face of the app maps to Comfortaa (Debian's fonts-comfortaa);
// DejaVu Sans stands behind it so text still shows where Comfortaa is absent.
constexpr const char* kRounded = "Comfortaa,DejaVu Sans";
constexpr const char* kSystem = "DejaVu Sans";

std::mutex& tableMutex() {
  static std::mutex m;
  return m;
}
// Callers hold tableMutex() while they use the map or an iterator into it. It is not freed, so
// lookups still work while statics are being destroyed.
std::map<std::string, Face>& table() {
  static std::map<std::string, Face>& t = *new std::map<std::string, Face>{
      {"VarelaRound-Regular", {kRounded, false}},
      {"Varela Round", {kRounded, false}},
      {"Arial Rounded MT Bold", {kRounded, true}},
      {"ArialRoundedMTBold", {kRounded, true}},
      {"Helvetica", {kSystem, false}},
      {"Helvetica-Bold", {kSystem, true}},
      {"HelveticaNeue", {kSystem, false}},
      {"Helvetica Neue", {kSystem, false}},
      {"HelveticaNeue-Bold", {kSystem, true}},
  };
  return t;
}

}  // namespace

UIFont::UIFont(std::string fontName, std::string family, bool bold, CGFloat size)
    : name_(std::move(fontName)), family_(std::move(family)), bold_(bold), size_(size) {}

UIFontPtr UIFont::fontWithName(const std::string& name, CGFloat size) {
  {
    // The lock covers the table lookup alone and is released before the search for installed
    // families.
    std::lock_guard<std::mutex> lock(tableMutex());
    auto it = table().find(name);
    if (it != table().end())
      return std::make_shared<UIFont>(name, it->second.family, it->second.bold, size);
  }
  // rfind with position 0 tests only the start of the name, so this is a prefix check.
  if (name.rfind(".SF", 0) == 0) {
    bool bold = name.find("Bold") != std::string::npos;
    return std::make_shared<UIFont>(name, kSystem, bold, size);
  }
  if (detail::familyInstalled(name)) return std::make_shared<UIFont>(name, name, false, size);
  // Splits at the last dash: "Some-Face-BoldItalic" gives the family "Some-Face" and the style
  // "BoldItalic", which counts as bold. The font keeps the full requested name.
  auto dash = name.rfind('-');
  if (dash != std::string::npos && detail::familyInstalled(name.substr(0, dash))) {
    std::string style = name.substr(dash + 1);
    return std::make_shared<UIFont>(name, name.substr(0, dash),
                                    style.find("Bold") != std::string::npos, size);
  }
  return nullptr;
}

UIFontPtr UIFont::systemFontOfSize(CGFloat size) {
  return std::make_shared<UIFont>(".SFUIText", kSystem, false, size);
}

UIFontPtr UIFont::boldSystemFontOfSize(CGFloat size) {
  return std::make_shared<UIFont>(".SFUIText-Semibold", kSystem, true, size);
}

void UIFont::registerFontName(const std::string& name, const std::string& family, bool bold) {
  std::lock_guard<std::mutex> lock(tableMutex());
  // Replaces an existing mapping, and wins over an installed family of the same name. Fonts made
  // earlier keep their old family.
  table()[name] = {family, bold};
}

UIFontPtr UIFont::fontWithSize(CGFloat size) const {
  // Reuses the resolved family without a new lookup, so it cannot fail the way fontWithName() can.
  return std::make_shared<UIFont>(name_, family_, bold_, size);
}

CGFloat UIFont::lineHeight() const {
  return detail::fontLineHeight(*this);
}

CGFloat UIFont::ascender() const {
  return detail::fontMetrics(*this).ascender;
}

CGFloat UIFont::descender() const {
  return detail::fontMetrics(*this).descender;
}

CGFloat UIFont::capHeight() const {
  return detail::fontMetrics(*this).capHeight;
}

}  // namespace os::ui
