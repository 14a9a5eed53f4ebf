/*
 * Keeps titles, colours and images in maps keyed by control state and pushes the entries for the
 * current state into a label and an image view. Changes of title, colour, image, type, tint or
 * state lead to updateContent(), which refreshes both views and asks for layout. The layout pass
 * adds the two views the first time it runs, then centres them as one block. The background image
 * takes another path: it has no view and is looked up when the button draws.
 */
#include "os/ui/UIButton.h"

#include <algorithm>

#include "os/ui/UIGraphics.h"
#include "os/ui/UINib.h"
#include "os/ui/detail/Content.h"

namespace os::ui {

UIButton::UIButton(const CGRect& frame)
    : UIControl(frame),
      titleLabel_(std::make_shared<UILabel>()),
      imageView_(std::make_shared<UIImageView>()) {
  titleLabel_->setFont(UIFont::systemFontOfSize(15));
  titleLabel_->setTextAlignment(NSTextAlignment::Center);
  setOpaque(false);
  // Starts both views hidden, as there is no content yet. Layout and sizing depend on this, since
  // they dereference the image whenever the image view is not hidden.
  updateContent();
}

std::shared_ptr<UIButton> UIButton::buttonWithType(UIButtonType type) {
  auto b = std::make_shared<UIButton>();
  b->setButtonType(type);
  return b;
}

// Returns a pointer into the map, or null when no fallback matches. An entry that holds nullopt or
// a null image still counts as found, so setting a nullopt title for Selected blanks that state
// instead of showing the Normal title.
template <class T>
const T* UIButton::lookup(const std::map<unsigned, T>& m, unsigned state) {
  if (auto it = m.find(state); it != m.end()) return &it->second;
  // Selected+highlighted falls back to selected, then to normal.
  if (state & UIControlStateSelected)
    if (auto it = m.find(UIControlStateSelected); it != m.end()) return &it->second;
  if (auto it = m.find(UIControlStateNormal); it != m.end()) return &it->second;
  return nullptr;
}

void UIButton::setTitle(std::optional<std::string> title, unsigned state) {
  titles_[state] = std::move(title);
  updateContent();
}

std::optional<std::string> UIButton::titleForState(unsigned state) const {
  // Attributed titles win over plain ones even through fallback: one set for Normal beats a plain
  // title set for Selected. An entry holding nullopt lets the plain title through.
  if (auto* a = lookup(attributedTitles_, state); a && *a) return (*a)->string();
  auto* t = lookup(titles_, state);
  return t ? *t : std::nullopt;
}

void UIButton::setTitleColor(std::optional<UIColor> color, unsigned state) {
  if (color)
    titleColors_[state] = *color;
  else
    titleColors_.erase(state);
  updateContent();
}

std::optional<UIColor> UIButton::titleColorForState(unsigned state) const {
  if (auto* c = lookup(titleColors_, state)) return *c;
  if (type_ == UIButtonType::System) return tintColor();
  return UIColor::whiteColor();
}

void UIButton::setImage(UIImagePtr image, unsigned state) {
  images_[state] = std::move(image);
  updateContent();
}

UIImagePtr UIButton::imageForState(unsigned state) const {
  auto* i = lookup(images_, state);
  return i ? *i : nullptr;
}

void UIButton::setBackgroundImage(UIImagePtr image, unsigned state) {
  backgrounds_[state] = std::move(image);
}

UIImagePtr UIButton::backgroundImageForState(unsigned state) const {
  auto* i = lookup(backgrounds_, state);
  return i ? *i : nullptr;
}

void UIButton::setAttributedTitle(std::optional<NSAttributedString> title, unsigned state) {
  attributedTitles_[state] = std::move(title);
  updateContent();
}

void UIButton::updateContent() {
  unsigned st = state();
  if (auto* a = lookup(attributedTitles_, st); a && *a) {
    titleLabel_->setAttributedText(*a);
  } else {
    titleLabel_->setText(titleForState(st));
  }
  titleLabel_->setTextColor(titleColorForState(st));
  auto img = imageForState(st);
  // Only Automatic images become templates; an explicit rendering mode is respected. The map keeps
  // the image as it was set, so switching back to Custom shows it unchanged.
  if (img && type_ == UIButtonType::System &&
      img->renderingMode() == UIImageRenderingMode::Automatic)
    img = img->imageWithRenderingMode(UIImageRenderingMode::AlwaysTemplate);
  imageView_->setImage(img);
  // Hidden views count as zero size in layout. Hidden flags and alphas are rewritten on each
  // update, so values set on the subviews from outside do not last.
  titleLabel_->setHidden(!titleLabel_->text() || titleLabel_->text()->empty());
  imageView_->setHidden(!img);
  double dim = (type_ == UIButtonType::System && isHighlighted()) ? 0.2 : 1.0;
  titleLabel_->setAlpha(dim);
  imageView_->setAlpha(dim);
  setNeedsLayout();
}

void UIButton::ensureSubviews() {
  if (subviewsAdded_) return;
  // Set before inserting, so a nested call returns at once.
  subviewsAdded_ = true;
  // Under anything a subclass has added: its decorations stay on top.
  insertSubview(titleLabel_, 0);
  // Also goes in at index 0, which puts the image below the title.
  insertSubview(imageView_, 0);
}

void UIButton::layoutSubviews() {
  ensureSubviews();
  CGRect area = UIEdgeInsetsInsetRect(bounds(), contentInsets_);
  CGSize imgSize = imageView_->isHidden() ? CGSize{} : imageView_->image()->size();
  CGSize titleSize = titleLabel_->isHidden() ? CGSize{} : titleLabel_->intrinsicContentSize();
  // The image keeps its width and the title gets the rest. In an area 100 wide with a 20 wide
  // image, a 60 wide title gives a total of 80 and x = 10 from the area's left edge; a 120 wide
  // title is cut to 80 and x = 0.
  titleSize.width = std::min(titleSize.width, std::max<CGFloat>(0, area.width() - imgSize.width));
  CGFloat total = imgSize.width + titleSize.width;
  CGFloat x = area.midX() - total / 2;
  CGRect imgRect{x, area.midY() - imgSize.height / 2, imgSize.width, imgSize.height};
  // An image alone fills the button like the platform's image buttons do when
  // it is larger than the button.
  if (titleSize.width == 0 && (imgSize.width > area.width() || imgSize.height > area.height())) {
    imgRect = detail::contentRect(UIViewContentMode::ScaleAspectFit, area, imgSize);
  }
  // Image and title insets apply after centring, so each changes only its own frame and does not
  // move the other.
  imageView_->setFrame(UIEdgeInsetsInsetRect(imgRect, imageInsets_));
  CGRect titleRect{x + imgSize.width, area.midY() - titleSize.height / 2, titleSize.width,
                   titleSize.height};
  titleLabel_->setFrame(UIEdgeInsetsInsetRect(titleRect, titleInsets_));
}

// Widths add up and the taller height counts: a 20 by 20 image, a 60 by 18 title and content
// insets of 5 give 90 by 30. Image and title insets are left out.
CGSize UIButton::intrinsicContentSize() const {
  CGSize img = imageView_->isHidden() ? CGSize{} : imageView_->image()->size();
  CGSize title = titleLabel_->isHidden() ? CGSize{} : titleLabel_->intrinsicContentSize();
  return {img.width + title.width + contentInsets_.left + contentInsets_.right,
          std::max(img.height, title.height) + contentInsets_.top + contentInsets_.bottom};
}

CGSize UIButton::sizeThatFits(CGSize) const {
  return intrinsicContentSize();
}

void UIButton::drawRect(CGContext& ctx, const CGRect& rect) {
  if (auto bg = backgroundImageForState(state())) ctx.drawImage(*bg, rect);
}

void UIButton::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIControl::applyInterfaceAttributes(a, ctx);
  // Anything other than "system" means Custom; an absent attribute leaves the current type alone.
  if (auto* v = attr(a, "buttonType"))
    setButtonType(v->asString() == "system" ? UIButtonType::System : UIButtonType::Custom);
  if (auto* v = attr(a, "title")) setTitle(v->asString(), UIControlStateNormal);
  if (auto* v = attr(a, "titleColor")) setTitleColor(ctx.color(*v), UIControlStateNormal);
  if (auto* v = attr(a, "image")) setImage(ctx.image(*v), UIControlStateNormal);
  // Through the fallback in lookup(), this also serves selected and highlighted together.
  if (auto* v = attr(a, "selectedImage")) setImage(ctx.image(*v), UIControlStateSelected);
  if (auto* v = attr(a, "backgroundImage")) setBackgroundImage(ctx.image(*v), UIControlStateNormal);
  if (auto* v = attr(a, "font")) titleLabel_->setFont(ctx.font(*v));
  if (auto* v = attr(a, "contentEdgeInsets")) setContentEdgeInsets(ctx.insets(*v));
}

std::string UIButton::debugDescription() const {
  std::string s = UIControl::debugDescription();
  if (auto t = currentTitle()) s += " title=\"" + *t + "\"";
  if (auto i = currentImage()) s += " image=\"" + i->name() + "\"";
  return s;
}

}  // namespace os::ui
