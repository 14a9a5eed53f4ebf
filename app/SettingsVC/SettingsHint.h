// SettingsHint and HintContent: the pages of the settings screen's hint
// strip. The kind selects the page's illustration (see ImageProvider); the
// content places it and carries the page's text.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace app {

struct HintContent {
  // (v, h) in points: v from the page's top to the illustration's top, h the
  // horizontal offset of its centre from the page's centre (negative: left).
  std::pair<std::optional<int>, std::optional<int>> offset;
  std::string contentText;
};

struct SettingsHint {
  enum class Kind { empty, morvi, instruction, guardPhone, guardLaptop, guardCase };
  Kind kind = Kind::empty;
  HintContent content;
};

}  // namespace app
