/*
 * Holds a label's text and style and passes them to the shared text code, once to measure and once
 * to draw. Both paths fill a TextSpec from the same members, so the size given to layout and the
 * painted text agree. A new text, font or line count also invalidates the intrinsic size, so
 * layout asks again.
 */
#include "os/ui/UILabel.h"

#include "os/ui/UIGraphics.h"
#include "os/ui/UINib.h"
#include "os/ui/detail/Cairo.h"
#include "os/ui/detail/Text.h"

namespace os::ui {

UILabel::UILabel(const CGRect& frame) : UIView(frame), font_(UIFont::systemFontOfSize(17)) {
  setUserInteractionEnabled(false);
  setOpaque(false);
}

void UILabel::setText(std::optional<std::string> text) {
  text_ = std::move(text);
  // measure() and drawRect() prefer attributed text, so a leftover one would hide the new string.
  attributed_.reset();
  invalidateIntrinsicContentSize();
}

void UILabel::setAttributedText(std::optional<NSAttributedString> text) {
  attributed_ = std::move(text);
  // text_ mirrors the attributed string because the emptiness checks in measure() and drawRect()
  // look at text_ alone.
  if (attributed_)
    text_ = attributed_->string();
  else
    text_.reset();
  invalidateIntrinsicContentSize();
}

void UILabel::setFont(UIFontPtr font) {
  font_ = font ? std::move(font) : UIFont::systemFontOfSize(17);
  invalidateIntrinsicContentSize();
}

void UILabel::setNumberOfLines(int n) {
  lines_ = n;
  invalidateIntrinsicContentSize();
}

CGSize UILabel::measure(CGFloat width) const {
  if (!text_ || text_->empty()) return {0, 0};
  detail::TextSpec spec;
  // The spec borrows a pointer into this label, which is enough because it lives no longer than
  // the call.
  if (attributed_)
    spec.attributed = &*attributed_;
  else
    spec.text = &*text_;
  spec.font = font_;
  spec.alignment = alignment_;
  spec.numberOfLines = lines_;
  spec.lineBreakMode = lineBreak_;
  return detail::measureText(spec, width);
}

CGSize UILabel::intrinsicContentSize() const {
  return measure(lines_ == 1 ? 0 : preferredMaxWidth_);
}

std::optional<CGFloat> UILabel::intrinsicHeightForWidth(CGFloat width) const {
  // No answer means the height from intrinsicContentSize() stands. With numberOfLines 0, no
  // preferred width and a given width of 200, the text is measured at 200.
  if (lines_ == 1 || preferredMaxWidth_ > 0 || width <= 0) return std::nullopt;
  return measure(width).height;
}

CGSize UILabel::sizeThatFits(CGSize size) const {
  return measure(lines_ == 1 ? 0 : size.width);
}

void UILabel::drawRect(CGContext& ctx, const CGRect& rect) {
  if (!text_ || text_->empty()) return;
  detail::TextSpec spec;
  if (attributed_)
    spec.attributed = &*attributed_;
  else
    spec.text = &*text_;
  spec.font = font_;
  // A disabled label keeps its colour at half the alpha, so 0.8 is drawn at 0.4.
  spec.color = enabled_ ? color_ : color_.colorWithAlphaComponent(color_.alpha() * 0.5);
  spec.alignment = alignment_;
  spec.numberOfLines = lines_;
  spec.lineBreakMode = lineBreak_;
  detail::drawText(static_cast<cairo_t*>(ctx.native()), spec, rect, ctx.alpha());
}

NSTextAlignment textAlignmentNamed(const std::string& s, InterfaceContext& ctx) {
  if (s == "left") return NSTextAlignment::Left;
  if (s == "center") return NSTextAlignment::Center;
  if (s == "right") return NSTextAlignment::Right;
  if (s == "justified") return NSTextAlignment::Justified;
  if (s == "natural") return NSTextAlignment::Natural;
  ctx.fail("unknown textAlignment \"" + s + "\"");
}

void UILabel::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIView::applyInterfaceAttributes(a, ctx);
  if (auto* v = attr(a, "font")) setFont(ctx.font(*v));
  // A JSON null clears the text, while a missing key leaves it as it was.
  if (auto* v = attr(a, "text")) setText(v->isNull() ? std::nullopt : std::optional(v->asString()));
  if (auto* v = attr(a, "textColor")) setTextColor(ctx.color(*v));
  if (auto* v = attr(a, "textAlignment")) setTextAlignment(textAlignmentNamed(v->asString(), ctx));
  if (auto* v = attr(a, "numberOfLines")) setNumberOfLines(int(v->asInt64(1)));
}

std::string UILabel::debugDescription() const {
  std::string s = UIView::debugDescription();
  if (text_) s += " text=\"" + *text_ + "\"";
  return s;
}

}  // namespace os::ui
