// UIBarButtonItem and UINavigationItem: what a screen puts in the navigation
// bar. An item with an image shows it as a template tinted with the item's
// tint colour (else the bar's tint); its action gets the item as sender and
// runs only while its target is alive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "os/ui/NSObject.h"
#include "os/ui/UIColor.h"
#include "os/ui/UIImage.h"

namespace os::ui {

class UINavigationBar;

enum class UIBarButtonItemStyle { Plain = 0, Bordered = 1, Done = 2 };
// The system's own items (those stood in for so far), by the platform's values.
enum class UIBarButtonSystemItem { Done = 0, Cancel = 1 };

class UIBarButtonItem : public NSObject {
 public:
  using Action = std::function<void(const std::shared_ptr<UIBarButtonItem>& sender)>;

  // initWithImage:style:target:action:
  UIBarButtonItem(UIImagePtr image, UIBarButtonItemStyle style, std::weak_ptr<const void> target,
                  Action action);
  // initWithTitle:style:target:action:
  UIBarButtonItem(std::string title, UIBarButtonItemStyle style, std::weak_ptr<const void> target,
                  Action action);

  // initWithBarButtonSystemItem:target:action:: the system's item, titled as
  // the system titles it ("Done", "Cancel"; Done in the bold style).
  UIBarButtonItem(UIBarButtonSystemItem systemItem, std::weak_ptr<const void> target,
                  Action action);

  const UIImagePtr& image() const { return image_; }
  std::optional<UIBarButtonSystemItem> systemItem() const { return systemItem_; }
  const std::optional<std::string>& title() const { return title_; }
  UIBarButtonItemStyle style() const { return style_; }
  std::optional<UIColor> tintColor() const { return tint_; }
  void setTintColor(std::optional<UIColor> c);
  bool isEnabled() const { return enabled_; }
  void setEnabled(bool e);
  std::optional<std::string> accessibilityLabel() const;
  void setAccessibilityLabel(std::optional<std::string> l) { accessibilityLabel_ = std::move(l); }
  // Runs the action as a tap would.
  void performAction();

  // The bar showing it (told of changes).
  void setBar(const std::shared_ptr<UINavigationBar>& bar) { bar_ = bar; }

 private:
  void changed();
  UIImagePtr image_;
  std::optional<std::string> title_;
  UIBarButtonItemStyle style_;
  std::weak_ptr<const void> target_;
  bool hasTarget_;
  Action action_;
  std::optional<UIColor> tint_;
  bool enabled_ = true;
  std::optional<std::string> accessibilityLabel_;
  std::weak_ptr<UINavigationBar> bar_;
  std::optional<UIBarButtonSystemItem> systemItem_;
};
using UIBarButtonItemPtr = std::shared_ptr<UIBarButtonItem>;

class UINavigationItem : public NSObject {
 public:
  const std::optional<std::string>& title() const { return title_; }
  void setTitle(std::optional<std::string> t);
  const UIBarButtonItemPtr& leftBarButtonItem() const { return left_; }
  void setLeftBarButtonItem(UIBarButtonItemPtr item);
  const UIBarButtonItemPtr& rightBarButtonItem() const { return right_; }
  void setRightBarButtonItem(UIBarButtonItemPtr item);
  bool hidesBackButton() const { return hidesBack_; }
  void setHidesBackButton(bool hidden, bool animated = false);

  void setBar(const std::shared_ptr<UINavigationBar>& bar);

 private:
  void changed();
  std::optional<std::string> title_;
  UIBarButtonItemPtr left_, right_;
  bool hidesBack_ = false;
  std::weak_ptr<UINavigationBar> bar_;
};
using UINavigationItemPtr = std::shared_ptr<UINavigationItem>;

}  // namespace os::ui
