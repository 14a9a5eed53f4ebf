// CGFont: a font file of the app's bundle, found by its name, whose tables
// can be read by tag.
//
// What a caller may rely on:
//  - createWithFontName() looks only among the fonts the main bundle lists
//    under "UIAppFonts" in its Info.plist (paths relative to the bundle), as
//    the phone registers an app's own fonts. A font answers to its PostScript
//    name or its full name. nullptr when no listed font has the name; a
//    listed file that is missing, unreadable, or no font is skipped.
//  - copyTableForTag() answers the raw bytes of the table with that tag
//    (big-endian four-character code, 'CRSH' is 0x43525348), or nullopt when
//    the font has no such table.
//  - registerRuntimeClasses() puts "CGFont" in the class table with the
//    operation of os/runtime/FontTable.h (idempotent).
//  - The font file is read once, when the font is made; later changes of the
//    file are not seen. Objects are immutable and may be shared by threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Value.h"

namespace os::ui {

class CGFont;
using CGFontPtr = std::shared_ptr<const CGFont>;

class CGFont {
 public:
  static CGFontPtr createWithFontName(const std::string& name);
  // The font in `path` (any face the file holds, first one).
  static CGFontPtr createWithPath(const std::string& path);

  static void registerRuntimeClasses();

  std::optional<os::Data> copyTableForTag(uint32_t tag) const;
  const std::string& postScriptName() const { return postScriptName_; }
  const std::string& fullName() const { return fullName_; }

  static constexpr uint32_t tag(const char (&code)[5]) {
    return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 |
           uint32_t(uint8_t(code[2])) << 8 | uint32_t(uint8_t(code[3]));
  }

  CGFont(os::Data bytes, std::string postScriptName, std::string fullName);

 private:
  os::Data bytes_;
  std::string postScriptName_, fullName_;
};

}  // namespace os::ui
