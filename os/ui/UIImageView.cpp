/*
 * Shows an image, or its highlighted variant, placed by the view's content mode. The normal image
 * alone determines the view's sizes; the highlighted one matters only in drawRect.
 */
#include "os/ui/UIImageView.h"

#include "os/ui/UIGraphics.h"
#include "os/ui/UINib.h"
#include "os/ui/detail/Content.h"

namespace os::ui {

UIImageView::UIImageView(const CGRect& frame) : UIView(frame) {
  setUserInteractionEnabled(false);
  setOpaque(false);
}

UIImageView::UIImageView(UIImagePtr image)
    : UIImageView(CGRect{{0, 0}, image ? image->size() : CGSize{}}) {
  image_ = std::move(image);
}

UIImageView::UIImageView(UIImagePtr image, UIImagePtr highlighted) : UIImageView(std::move(image)) {
  highlightedImage_ = std::move(highlighted);
}

void UIImageView::setImage(UIImagePtr image) {
  image_ = std::move(image);
  invalidateIntrinsicContentSize();
}

CGSize UIImageView::intrinsicContentSize() const {
  // Without an image this answers -1 both ways, unlike sizeThatFits, which answers zero.
  if (!image_) return {-1, -1};
  return image_->size();
}

CGSize UIImageView::sizeThatFits(CGSize) const {
  return image_ ? image_->size() : CGSize{};
}

void UIImageView::drawRect(CGContext& ctx, const CGRect& rect) {
  // A highlighted view without a highlighted image falls back to the normal one.
  const UIImagePtr& img = highlighted_ && highlightedImage_ ? highlightedImage_ : image_;
  if (!img || img->isEmpty()) return;
  CGRect r = detail::contentRect(contentMode(), rect, img->size());
  // The tint is passed explicitly because drawImage would otherwise paint a template in the
  // context's fill colour.
  if (img->renderingMode() == UIImageRenderingMode::AlwaysTemplate)
    ctx.drawImage(*img, r, tintColor());
  else
    ctx.drawImage(*img, r);
}

void UIImageView::applyInterfaceAttributes(const os::Dictionary& a, InterfaceContext& ctx) {
  UIView::applyInterfaceAttributes(a, ctx);
  if (auto* v = attr(a, "image")) {
    auto img = ctx.image(*v);
    // "template" affects only "image", and only when the lookup succeeded; a failed lookup clears
    // the current image.
    if (img && attr(a, "template") && attr(a, "template")->asBool())
      img = img->imageWithRenderingMode(UIImageRenderingMode::AlwaysTemplate);
    setImage(img);
  }
  if (auto* v = attr(a, "highlightedImage")) setHighlightedImage(ctx.image(*v));
}

std::string UIImageView::debugDescription() const {
  std::string s = UIView::debugDescription();
  if (image_) s += " image=\"" + image_->name() + "\"";
  return s;
}

}  // namespace os::ui
