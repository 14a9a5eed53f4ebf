/*
 * Holds a single line of text and turns taps and key input into edits and control events, then
 * draws the result with cairo. A touch that ends inside the field asks for first responder status,
 * and from then on the drawing code adds a caret. Edits change the stored text before they send
 * their event, so a handler reads the new value. Drawing picks one source: the text (or bullets
 * for it), else the attributed placeholder, else the plain one.
 */
#include "os/ui/UITextField.h"

#include <cairo.h>

#include "os/ui/UIGraphics.h"
#include "os/ui/UILabel.h"
#include "os/ui/UINib.h"
#include "os/ui/detail/Text.h"

namespace os::ui {

UITextField::UITextField(const CGRect& frame)
    : UIControl(frame), font_(UIFont::systemFontOfSize(17)) {
  setOpaque(false);
}

void UITextField::setText(std::optional<std::string> text) {
  // An absent value is stored as an empty string, which is why text_ itself needs no optional.
  text_ = text ? *text : std::string();
}

void UITextField::setPlaceholder(std::optional<std::string> p) {
  placeholder_ = std::move(p);
  // drawRect() prefers the attributed placeholder, so a stale one would hide the new plain string.
  attributedPlaceholder_.reset();
}

void UITextField::setAttributedPlaceholder(std::optional<NSAttributedString> p) {
  attributedPlaceholder_ = std::move(p);
  if (attributedPlaceholder_) placeholder_ = attributedPlaceholder_->string();
}

bool UITextField::becomeFirstResponder() {
  // Read before the base call changes it: a tap on a field that is already being edited must not
  // send EditingDidBegin again.
  bool was = isFirstResponder();
  if (!UIControl::becomeFirstResponder()) return false;
  if (!was) sendActionsForControlEvents(UIControlEventEditingDidBegin);
  return true;
}

bool UITextField::resignFirstResponder() {
  bool was = isFirstResponder();
  UIControl::resignFirstResponder();
  if (was) sendActionsForControlEvents(UIControlEventEditingDidEnd);
  return true;
}

void UITextField::insertText(const std::string& text) {
  // A lone newline is not stored. Handlers see EditingDidEndOnExit first, while the field is still
  // first responder, then EditingDidEnd from resignFirstResponder().
  if (text == "\n") {
    sendActionsForControlEvents(UIControlEventEditingDidEndOnExit);
    resignFirstResponder();
    return;
  }
  text_ += text;
  sendActionsForControlEvents(UIControlEventEditingChanged);
}

void UITextField::deleteBackward() {
  if (text_.empty()) return;
  // Drop one whole UTF-8 character.
  size_t n = text_.size() - 1;
  while (n > 0 && (static_cast<unsigned char>(text_[n]) & 0xC0) == 0x80) n--;
  // n is now the character's first byte. For "aé" (61 C3 A9) it starts at 2, steps back over A9
  // and stops at C3, so erase(1) leaves "a".
  text_.erase(n);
  sendActionsForControlEvents(UIControlEventEditingChanged);
}

void UITextField::touchesEnded(const UITouchSet& touches, UIEvent* event) {
  UIControl::touchesEnded(touches, event);
  if (isTouchInside() && isEnabled()) becomeFirstResponder();
}

CGRect UITextField::textRect() const {
  // The inset applies on both sides: bordered bounds 200 wide leave 186 for text.
  CGFloat inset = border_ == UITextBorderStyle::None ? 0 : 7;
  return bounds().insetBy(inset, 0);
}

CGSize UITextField::intrinsicContentSize() const {
  return {-1, font_->lineHeight() + (border_ == UITextBorderStyle::RoundedRect ? 12 : 4)};
}

void UITextField::drawRect(CGContext& ctx, const CGRect& rect) {
  auto* cr = static_cast<cairo_t*>(ctx.native());
  if (border_ == UITextBorderStyle::RoundedRect || border_ == UITextBorderStyle::Line ||
      border_ == UITextBorderStyle::Bezel) {
    ctx.saveGState();
    ctx.setStrokeColor(UIColor::lightGrayColor());
    ctx.setLineWidth(1);
    // A stroke is centred on its path, so half a unit of inset keeps the 1-wide line inside rect.
    ctx.strokePath(UIBezierPath::bezierPathWithRoundedRect(
                       rect.insetBy(0.5, 0.5), border_ == UITextBorderStyle::RoundedRect ? 5 : 0)
                       ->CGPath());
    ctx.restoreGState();
  }
  CGRect tr = textRect();
  detail::TextSpec spec;
  spec.font = font_;
  spec.alignment = alignment_;
  spec.numberOfLines = 1;
  // Declared out here because spec points at it and the caret code below reads it again.
  std::string shown;
  if (!text_.empty()) {
    if (secure_) {
      // One bullet per character, not per byte: continuation bytes are skipped, so the three bytes
      // of "aé" give two bullets.
      for (unsigned char c : text_)
        if ((c & 0xC0) != 0x80) shown += "\u2022";
    } else {
      shown = text_;
    }
    spec.text = &shown;
    spec.color = color_;
    detail::drawText(cr, spec, tr, ctx.alpha());
  } else if (attributedPlaceholder_) {
    spec.attributed = &*attributedPlaceholder_;
    spec.color = UIColor(0.7, 0.7, 0.7, 1);
    detail::drawText(cr, spec, tr, ctx.alpha());
  } else if (placeholder_) {
    spec.text = &*placeholder_;
    spec.color = UIColor(0.7, 0.7, 0.7, 1);
    detail::drawText(cr, spec, tr, ctx.alpha());
  }
  if (isFirstResponder()) {
    // The caret, after the text.
    detail::TextSpec m = spec;
    // While a placeholder shows, shown is empty, so the caret ignores the placeholder's width.
    m.text = &shown;
    m.attributed = nullptr;
    CGFloat w = shown.empty() ? 0 : detail::measureText(m, 0).width;
    CGFloat x = tr.minX() + w;
    // Centred text 40 wide in a rect from 0 to 100 spans 30 to 70, so the caret goes at 50 + 20 =
    // 70.
    if (alignment_ == NSTextAlignment::Center) x = tr.midX() + w / 2;
    if (alignment_ == NSTextAlignment::Right) x = tr.maxX();
    CGFloat h = font_->lineHeight();
    ctx.setFillColor(tintColor());
    ctx.fillRect({x, tr.midY() - h / 2, 2, h});
  }
}

void UITextField::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIControl::applyInterfaceAttributes(a, ctx);
  if (auto* v = attr(a, "text")) setText(v->asString());
  if (auto* v = attr(a, "placeholder")) setPlaceholder(v->asString());
  if (auto* v = attr(a, "font")) setFont(ctx.font(*v));
  if (auto* v = attr(a, "textColor")) setTextColor(ctx.color(*v));
  if (auto* v = attr(a, "textAlignment")) setTextAlignment(textAlignmentNamed(v->asString(), ctx));
  if (auto* v = attr(a, "secureTextEntry")) setSecureTextEntry(v->asBool());
  if (auto* v = attr(a, "borderStyle")) {
    std::string s = v->asString();
    // A name that matches none of these gives None without an error.
    setBorderStyle(s == "roundedRect" ? UITextBorderStyle::RoundedRect
                   : s == "line"      ? UITextBorderStyle::Line
                   : s == "bezel"     ? UITextBorderStyle::Bezel
                                      : UITextBorderStyle::None);
  }
}

std::string UITextField::debugDescription() const {
  std::string s = UIControl::debugDescription() + " text=\"" + text_ + "\"";
  if (placeholder_) s += " placeholder=\"" + *placeholder_ + "\"";
  if (isFirstResponder()) s += " editing";
  return s;
}

}  // namespace os::ui
