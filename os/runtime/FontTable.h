// os::runtime font tables: the platform's font class, "CGFont", reached
// through the class table so that a library can read a table of one of the
// app's own fonts without linking the user-interface layer. The class
// answers the class operation "copyTableForTag" with a font name and a table
// tag (big-endian four-character code), and gives the table's bytes, or
// nullopt when no font of the app has that name or the font has no such
// table.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/runtime/Runtime.h"

namespace os::runtime {

inline constexpr const char* kFontClassName = "CGFont";
inline constexpr const char* kFontCopyTableSelector = "copyTableForTag";

using FontCopyTable = std::optional<std::vector<uint8_t>>(const std::string& fontName,
                                                          uint32_t tag);

// The registered operation, or an empty function when no font class is
// present.
inline std::function<FontCopyTable> fontCopyTableOperation() {
  auto cls = lookUpClass(kFontClassName);
  if (!cls) return {};
  return classMethod<FontCopyTable>(cls, kFontCopyTableSelector);
}

}  // namespace os::runtime
