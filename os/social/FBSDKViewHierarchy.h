// FBSDKViewHierarchy: how the social SDK describes the views of a screen.
//
// getDetailAttributesOf() answers a dictionary for any view (nullopt for
// none):
//   "classname"  the view's class name ("UIButton", or the app's subclass);
//   "dimension"  {"left", "top", "width", "height"}: its frame in its
//                superview, in points;
//   "tag"        its tag, only when not 0;
//   "text"       a label's text or a button's current title, when there is
//                one;
//   "hint"       its accessibility label or a text field's placeholder,
//                when there is one.
// What a person types into a text field is never part of it.
// getParent() answers the view's superview, or nullptr at the top.
// Main thread only, like the views.
#pragma once

#include <memory>
#include <optional>

#include "os/foundation/Value.h"

namespace os::ui {
class UIView;
}

class FBSDKViewHierarchy {
 public:
  static std::optional<os::Dictionary> getDetailAttributesOf(
      const std::shared_ptr<os::ui::UIView>& view);
  static std::shared_ptr<os::ui::UIView> getParent(const std::shared_ptr<os::ui::UIView>& view);
};
