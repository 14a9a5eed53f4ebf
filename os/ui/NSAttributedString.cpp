/*
 * Keeps one text with a growing list of attribute runs; writing never splits or merges them, and a
 * lookup folds the covering runs together in insertion order.
 */
#include "os/ui/NSAttributedString.h"

#include <algorithm>

namespace os::ui {

NSAttributedString::NSAttributedString(std::string text, NSTextAttributes attributes)
    : text_(std::move(text)) {
  runs_.push_back({{0, text_.size()}, std::move(attributes)});
}

void NSAttributedString::addAttributes(const NSTextAttributes& attributes, NSRange range) {
  // A location equal to the size passes and adds an empty run. Clipping by subtraction cannot wrap
  // after this check: 10 bytes, location 7 and length 9 give 3.
  if (range.location > text_.size()) return;
  range.length = std::min(range.length, text_.size() - range.location);
  runs_.push_back({range, attributes});
}

NSTextAttributes NSAttributedString::attributesAtIndex(size_t index) const {
  NSTextAttributes out;
  for (auto& r : runs_) {
    if (index < r.range.location || index >= r.range.location + r.range.length) continue;
    if (r.attributes.font) out.font = r.attributes.font;
    if (r.attributes.foregroundColor) out.foregroundColor = r.attributes.foregroundColor;
    if (r.attributes.paragraphStyle) out.paragraphStyle = r.attributes.paragraphStyle;
  }
  return out;
}

std::optional<NSParagraphStyle> NSAttributedString::paragraphStyle() const {
  for (auto& r : runs_)
    if (r.attributes.paragraphStyle) return r.attributes.paragraphStyle;
  return std::nullopt;
}

}  // namespace os::ui
