// Text attributes and attributed strings: fonts, colours and paragraph line
// spacing over ranges of a UTF-8 string (ranges count bytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "os/ui/Geometry.h"
#include "os/ui/UIColor.h"
#include "os/ui/UIFont.h"

namespace os::ui {

enum class NSTextAlignment { Left = 0, Center = 1, Right = 2, Justified = 3, Natural = 4 };
enum class NSLineBreakMode {
  ByWordWrapping = 0,
  ByCharWrapping = 1,
  ByClipping = 2,
  ByTruncatingHead = 3,
  ByTruncatingTail = 4,
  ByTruncatingMiddle = 5
};

struct NSRange {
  size_t location = 0, length = 0;
  bool operator==(const NSRange&) const = default;
};

struct NSParagraphStyle {
  CGFloat lineSpacing = 0;
  std::optional<NSTextAlignment> alignment;
};

// The attributes the toolkit understands (font, foreground colour, paragraph
// style); an absent member leaves the default in place.
struct NSTextAttributes {
  UIFontPtr font;
  std::optional<UIColor> foregroundColor;
  std::optional<NSParagraphStyle> paragraphStyle;
};

class NSAttributedString {
 public:
  struct Run {
    NSRange range;
    NSTextAttributes attributes;
  };

  NSAttributedString() = default;
  explicit NSAttributedString(std::string text, NSTextAttributes attributes = {});

  const std::string& string() const { return text_; }
  size_t length() const { return text_.size(); }
  // Later runs override earlier ones where they overlap. A range beyond the
  // end is clipped to it.
  void addAttributes(const NSTextAttributes& attributes, NSRange range);
  const std::vector<Run>& runs() const { return runs_; }
  // The attributes at a byte offset (merged over all runs covering it).
  NSTextAttributes attributesAtIndex(size_t index) const;
  // The paragraph style of the first run that has one (the platform applies
  // paragraph attributes per paragraph; one paragraph is what labels show).
  std::optional<NSParagraphStyle> paragraphStyle() const;

 private:
  std::string text_;
  std::vector<Run> runs_;
};

}  // namespace os::ui
