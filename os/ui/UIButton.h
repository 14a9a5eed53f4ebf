// UIButton: a control with a title, image and background image per state.
//
// The content for the current state falls back to the Normal state's (as on
// the phone). titleLabel() and imageView() are real subviews (placed below
// any subviews added later), laid out centred: image, then title. A System
// button draws its title and template images in the tint colour and dims
// while highlighted; a Custom button's default title colour is white.
// The title label's default font is the system font at 15.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "os/ui/UIControl.h"
#include "os/ui/UIImage.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UILabel.h"

namespace os::ui {

enum class UIButtonType { Custom = 0, System = 1 };

class UIButton : public UIControl {
 public:
  explicit UIButton(const CGRect& frame = {});
  static std::shared_ptr<UIButton> buttonWithType(UIButtonType type);

  UIButtonType buttonType() const { return type_; }
  void setButtonType(UIButtonType t) { type_ = t, updateContent(); }

  void setTitle(std::optional<std::string> title, unsigned state);
  std::optional<std::string> titleForState(unsigned state) const;
  void setTitleColor(std::optional<UIColor> color, unsigned state);
  std::optional<UIColor> titleColorForState(unsigned state) const;
  void setImage(UIImagePtr image, unsigned state);
  UIImagePtr imageForState(unsigned state) const;
  void setBackgroundImage(UIImagePtr image, unsigned state);
  UIImagePtr backgroundImageForState(unsigned state) const;
  void setAttributedTitle(std::optional<NSAttributedString> title, unsigned state);

  std::optional<std::string> currentTitle() const { return titleForState(state()); }
  UIImagePtr currentImage() const { return imageForState(state()); }
  const std::shared_ptr<UILabel>& titleLabel() const { return titleLabel_; }
  const std::shared_ptr<UIImageView>& imageView() const { return imageView_; }

  UIEdgeInsets contentEdgeInsets() const { return contentInsets_; }
  void setContentEdgeInsets(UIEdgeInsets i) { contentInsets_ = i, setNeedsLayout(); }
  UIEdgeInsets titleEdgeInsets() const { return titleInsets_; }
  void setTitleEdgeInsets(UIEdgeInsets i) { titleInsets_ = i, setNeedsLayout(); }
  UIEdgeInsets imageEdgeInsets() const { return imageInsets_; }
  void setImageEdgeInsets(UIEdgeInsets i) { imageInsets_ = i, setNeedsLayout(); }

  void layoutSubviews() override;
  CGSize intrinsicContentSize() const override;
  CGSize sizeThatFits(CGSize size) const override;
  void drawRect(CGContext& ctx, const CGRect& rect) override;
  void tintColorDidChange() override { updateContent(); }
  void applyInterfaceAttributes(const os::Dictionary& attrs, InterfaceContext& ctx) override;
  std::string debugDescription() const override;

 protected:
  void stateDidChange() override { updateContent(); }

 private:
  template <class T>
  static const T* lookup(const std::map<unsigned, T>& m, unsigned state);
  void updateContent();
  void ensureSubviews();

  UIButtonType type_ = UIButtonType::Custom;
  std::map<unsigned, std::optional<std::string>> titles_;
  std::map<unsigned, std::optional<NSAttributedString>> attributedTitles_;
  std::map<unsigned, UIColor> titleColors_;
  std::map<unsigned, UIImagePtr> images_, backgrounds_;
  std::shared_ptr<UILabel> titleLabel_;
  std::shared_ptr<UIImageView> imageView_;
  UIEdgeInsets contentInsets_, titleInsets_, imageInsets_;
  bool subviewsAdded_ = false;
};
using UIButtonPtr = std::shared_ptr<UIButton>;

}  // namespace os::ui
