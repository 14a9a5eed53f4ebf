/*
 * Keeps a font file's bytes in memory and answers its names and raw tables by parsing them with
 * FreeType. A lookup by name walks the bundle's font list, loads each candidate through
 * createWithPath and compares the names read there. FreeType handles live only inside a
 * short-lived FontFace, so a finished CGFont holds plain bytes and two strings, and
 * copyTableForTag opens a new face over those bytes on each call. The runtime class entry chains
 * the two steps: name to font, then tag to table.
 */
#include "os/ui/CGFont.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include "os/foundation/Bundle.h"
#include "os/runtime/FontTable.h"

namespace os::ui {

namespace {

// One library per use: FreeType objects are not meant to be shared across
// threads without a lock, and fonts are looked up rarely.
class FontFace {
 public:
  // FreeType reads from the caller's buffer without copying it, so `bytes` must outlive this
  // object. On failure face() stays null, which callers must check before use.
  explicit FontFace(const os::Data& bytes) {
    if (FT_Init_FreeType(&library_) != 0) {
      library_ = nullptr;
      return;
    }
    if (FT_New_Memory_Face(library_, bytes.data(), FT_Long(bytes.size()), 0, &face_) != 0)
      face_ = nullptr;
  }
  // The face goes first: closing the library also destroys its faces, which would leave face_
  // dangling.
  ~FontFace() {
    if (face_) FT_Done_Face(face_);
    if (library_) FT_Done_FreeType(library_);
  }
  // A copy would release the same handles twice.
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  FT_Face face() const { return face_; }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

// The name record `nameId` as text: the Unicode (UTF-16BE, ASCII range) or
// Macintosh Roman (ASCII range) forms; "" when absent.
std::string cgFontNameRecord(FT_Face face, FT_UShort nameId) {
  const FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName name;
    if (FT_Get_Sfnt_Name(face, i, &name) != 0 || name.name_id != nameId) continue;
    std::string text;
    const bool wide =
        name.platform_id == TT_PLATFORM_MICROSOFT || name.platform_id == TT_PLATFORM_APPLE_UNICODE;
    if (wide) {
      // Each character takes two bytes, high byte first: 00 41 becomes 'A', while 00 E9 becomes
      // '?'. The `at + 1` bound drops an odd last byte instead of reading past the record.
      for (FT_UInt at = 0; at + 1 < name.string_len; at += 2) {
        const unsigned code = unsigned(name.string[at]) << 8 | name.string[at + 1];
        text += code < 0x80 ? char(code) : '?';
      }
    } else if (name.platform_id == TT_PLATFORM_MACINTOSH) {
      // Name strings carry no terminating zero, so the length has to be passed.
      text.assign(reinterpret_cast<const char*>(name.string), name.string_len);
    } else {
      continue;
    }
    // An empty record does not end the search; the first non-empty one in table order wins,
    // whatever its language.
    if (!text.empty()) return text;
  }
  return "";
}

// A font file that cannot be read for now (no descriptors, say) is read
// again a few times.
std::optional<os::Data> cgFontReadFile(const std::string& path) {
  int failure = 0;
  return os::Bundle::readFile(path, &failure);
}

}  // namespace

CGFont::CGFont(os::Data bytes, std::string postScriptName, std::string fullName)
    : bytes_(std::move(bytes)),
      postScriptName_(std::move(postScriptName)),
      fullName_(std::move(fullName)) {}

CGFontPtr CGFont::createWithPath(const std::string& path) {
  auto bytes = cgFontReadFile(path);
  if (!bytes || bytes->empty()) return nullptr;
  std::string postScript, full;
  {
    // The inner block closes the face before the buffer it reads from is moved into the new font.
    FontFace face(*bytes);
    if (!face.face()) return nullptr;
    // FreeType returns null when the face has no PostScript name, and the text belongs to the
    // face, so it is copied while the face is open.
    if (const char* ps = FT_Get_Postscript_Name(face.face())) postScript = ps;
    full = cgFontNameRecord(face.face(), TT_NAME_ID_FULL_NAME);
  }
  return std::make_shared<CGFont>(std::move(*bytes), std::move(postScript), std::move(full));
}

CGFontPtr CGFont::createWithFontName(const std::string& name) {
  if (name.empty()) return nullptr;
  auto bundle = os::Bundle::mainBundle();
  const os::Value fonts = bundle->objectForInfoDictionaryKey("UIAppFonts");
  const os::Array* list = fonts.getArray();
  if (!list) return nullptr;
  for (const os::Value& entry : *list) {
    if (!entry.isString()) continue;
    const std::string& relative = entry.asString();
    // A listed path stays inside the bundle.
    if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos)
      continue;
    // Each candidate is read and parsed in full, and the first match in list order is returned
    // without being cached.
    auto font = createWithPath(bundle->bundlePath() + "/" + relative);
    if (font && (font->postScriptName() == name || font->fullName() == name)) return font;
  }
  return nullptr;
}

void CGFont::registerRuntimeClasses() {
  if (os::runtime::lookUpClass(os::runtime::kFontClassName)) return;
  os::runtime::registerClass(
      os::runtime::ClassInfo(os::runtime::kFontClassName, "NSObject")
          .classMethod<os::runtime::FontCopyTable>(
              os::runtime::kFontCopyTableSelector,
              [](const std::string& fontName, uint32_t tableTag) -> std::optional<os::Data> {
                auto font = createWithFontName(fontName);
                if (!font) return std::nullopt;
                return font->copyTableForTag(tableTag);
              }));
}

std::optional<os::Data> CGFont::copyTableForTag(uint32_t tableTag) const {
  FontFace face(bytes_);
  if (!face.face() || !FT_IS_SFNT(face.face())) return std::nullopt;
  FT_ULong length = 0;
  // With a null buffer and a zero length, FreeType only reports the table's size; the second call
  // then fills a buffer of that size.
  if (FT_Load_Sfnt_Table(face.face(), tableTag, 0, nullptr, &length) != 0) return std::nullopt;
  os::Data table(length);
  // An empty table skips the second call and comes back as empty data, distinct from nullopt for a
  // missing one.
  if (length > 0 && FT_Load_Sfnt_Table(face.face(), tableTag, 0, table.data(), &length) != 0)
    return std::nullopt;
  return table;
}

}  // namespace os::ui
