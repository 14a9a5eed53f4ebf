// UIImageView: shows an image laid out by the view's content mode. A template
// image (rendering mode AlwaysTemplate) is painted in the view's tint colour.
// User interaction starts off. Made with an image, the view takes the
// image's size.
#pragma once

#include "os/ui/UIImage.h"
#include "os/ui/UIView.h"

namespace os::ui {

class UIImageView : public UIView {
 public:
  explicit UIImageView(const CGRect& frame = {});
  explicit UIImageView(UIImagePtr image);
  UIImageView(UIImagePtr image, UIImagePtr highlightedImage);

  const UIImagePtr& image() const { return image_; }
  void setImage(UIImagePtr image);
  const UIImagePtr& highlightedImage() const { return highlightedImage_; }
  void setHighlightedImage(UIImagePtr image) { highlightedImage_ = std::move(image); }
  bool isHighlighted() const { return highlighted_; }
  void setHighlighted(bool h) { highlighted_ = h; }

  CGSize intrinsicContentSize() const override;
  CGSize sizeThatFits(CGSize size) const override;
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;

 private:
  UIImagePtr image_, highlightedImage_;
  bool highlighted_ = false;
};
using UIImageViewPtr = std::shared_ptr<UIImageView>;

}  // namespace os::ui
