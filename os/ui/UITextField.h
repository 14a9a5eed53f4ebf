// UITextField: one line of editable text.
//
// text() is never absent: an empty field reports "" (as on the phone). A tap
// makes the field the first responder (EditingDidBegin); keyboard input
// (insertText/deleteBackward, from the simulator's keys or the test driver)
// edits the text and sends EditingChanged; "\n" sends EditingDidEndOnExit
// and ends editing; resigning sends EditingDidEnd. setText() by code sends no
// event. The placeholder shows while the text is empty, in its attributed
// colour or a 70% grey.
#pragma once

#include <optional>
#include <string>

#include "os/ui/NSAttributedString.h"
#include "os/ui/UIControl.h"
#include "os/ui/UIFont.h"

namespace os::ui {

enum class UITextBorderStyle { None = 0, Line = 1, Bezel = 2, RoundedRect = 3 };

class UITextField : public UIControl {
 public:
  explicit UITextField(const CGRect& frame = {});

  std::string text() const { return text_; }
  void setText(std::optional<std::string> text);
  const std::optional<std::string>& placeholder() const { return placeholder_; }
  void setPlaceholder(std::optional<std::string> p);
  const std::optional<NSAttributedString>& attributedPlaceholder() const {
    return attributedPlaceholder_;
  }
  void setAttributedPlaceholder(std::optional<NSAttributedString> p);
  const UIFontPtr& font() const { return font_; }
  void setFont(UIFontPtr f) { font_ = f ? std::move(f) : UIFont::systemFontOfSize(17); }
  const UIColor& textColor() const { return color_; }
  void setTextColor(std::optional<UIColor> c) { color_ = c ? *c : UIColor::blackColor(); }
  NSTextAlignment textAlignment() const { return alignment_; }
  void setTextAlignment(NSTextAlignment a) { alignment_ = a; }
  UITextBorderStyle borderStyle() const { return border_; }
  void setBorderStyle(UITextBorderStyle b) { border_ = b; }
  bool isSecureTextEntry() const { return secure_; }
  void setSecureTextEntry(bool s) { secure_ = s; }
  bool isEditing() const { return isFirstResponder(); }

  bool canBecomeFirstResponder() const override { return isEnabled(); }
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  void insertText(const std::string& text) override;
  void deleteBackward() override;

  void touchesEnded(const UITouchSet& touches, UIEvent* event) override;
  CGSize intrinsicContentSize() const override;
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;

 private:
  CGRect textRect() const;
  std::string text_;
  std::optional<std::string> placeholder_;
  std::optional<NSAttributedString> attributedPlaceholder_;
  UIFontPtr font_;
  UIColor color_ = UIColor::blackColor();
  NSTextAlignment alignment_ = NSTextAlignment::Natural;
  UITextBorderStyle border_ = UITextBorderStyle::None;
  bool secure_ = false;
};
using UITextFieldPtr = std::shared_ptr<UITextField>;

}  // namespace os::ui
