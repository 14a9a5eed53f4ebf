// UILabel: read-only text. text() is absent until set; setting text replaces
// any attributed text, setting attributed text sets text to its string. The
// text is drawn vertically centred in the bounds, wrapped to numberOfLines
// (0 = as many as fit) and truncated at the tail. User interaction starts
// off. Default font: the system font at 17; default colour: black.
#pragma once

#include <optional>
#include <string>

#include "os/ui/NSAttributedString.h"
#include "os/ui/UIFont.h"
#include "os/ui/UIView.h"

namespace os::ui {

class UILabel : public UIView {
 public:
  explicit UILabel(const CGRect& frame = {});

  const std::optional<std::string>& text() const { return text_; }
  void setText(std::optional<std::string> text);
  const std::optional<NSAttributedString>& attributedText() const { return attributed_; }
  void setAttributedText(std::optional<NSAttributedString> text);
  const UIFontPtr& font() const { return font_; }
  void setFont(UIFontPtr font);
  const UIColor& textColor() const { return color_; }
  void setTextColor(std::optional<UIColor> c) { color_ = c ? *c : UIColor::blackColor(); }
  NSTextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(NSTextAlignment a) { alignment_ = a; }
  int numberOfLines() const { return lines_; }
  void setNumberOfLines(int n);
  NSLineBreakMode lineBreakMode() const { return lineBreak_; }
  void setLineBreakMode(NSLineBreakMode m) { lineBreak_ = m; }
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e) { enabled_ = e; }
  CGFloat preferredMaxLayoutWidth() const { return preferredMaxWidth_; }
  void setPreferredMaxLayoutWidth(CGFloat w) { preferredMaxWidth_ = w; }

  CGSize intrinsicContentSize() const override;
  // A label of several lines without a preferred width wraps at the width
  // the layout gave it, as many lines as numberOfLines allows (0: any).
  std::optional<CGFloat> intrinsicHeightForWidth(CGFloat width) const override;
  CGSize sizeThatFits(CGSize size) const override;
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;

 private:
  CGSize measure(CGFloat width) const;
  std::optional<std::string> text_;
  std::optional<NSAttributedString> attributed_;
  UIFontPtr font_;
  UIColor color_ = UIColor::blackColor();
  NSTextAlignment alignment_ = NSTextAlignment::Natural;
  NSLineBreakMode lineBreak_ = NSLineBreakMode::ByTruncatingTail;
  int lines_ = 1;
  bool enabled_ = true;
  CGFloat preferredMaxWidth_ = 0;
};
using UILabelPtr = std::shared_ptr<UILabel>;

// Text alignment by interface-file name ("left", "center", "right",
// "justified", "natural").
NSTextAlignment textAlignmentNamed(const std::string& name, InterfaceContext& ctx);

}  // namespace os::ui
