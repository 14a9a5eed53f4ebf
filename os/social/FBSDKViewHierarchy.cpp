/*
 * Describes a single view as a dictionary and finds its superview; it does not descend into
 * subviews, so walking a hierarchy is left to the caller. Facts common to all views are filled in
 * first, then the concrete view type decides where text and hint come from.
 */
#include "os/social/FBSDKViewHierarchy.h"

#include "os/ui/UIButton.h"
#include "os/ui/UILabel.h"
#include "os/ui/UITextField.h"
#include "os/ui/UIView.h"

std::optional<os::Dictionary> FBSDKViewHierarchy::getDetailAttributesOf(
    const std::shared_ptr<os::ui::UIView>& view) {
  if (!view) return std::nullopt;
  os::Dictionary attributes;
  attributes["classname"] = os::Value(view->className());
  os::ui::CGRect frame = view->frame();
  attributes["dimension"] =
      os::Value(os::Dictionary{{"left", os::Value(double(frame.origin.x))},
                               {"top", os::Value(double(frame.origin.y))},
                               {"width", os::Value(double(frame.size.width))},
                               {"height", os::Value(double(frame.size.height))}});
  if (view->tag() != 0) attributes["tag"] = os::Value(int64_t(view->tag()));

  // Only hint is initialised here; text stays absent unless a branch below sets it.
  std::optional<std::string> text, hint = view->accessibilityLabel();
  // The casts also match subclasses, so an app's own label class still gives its text.
  if (auto label = std::dynamic_pointer_cast<os::ui::UILabel>(view)) {
    text = label->text();
  } else if (auto button = std::dynamic_pointer_cast<os::ui::UIButton>(view)) {
    text = button->currentTitle();
  } else if (auto field = std::dynamic_pointer_cast<os::ui::UITextField>(view)) {
    // The accessibility label has priority: with the label "Email" and the placeholder
    // "you@example", the hint is "Email".
    if (!hint) hint = field->placeholder();
  }
  // Empty strings are left out, so a key that is present always has content.
  if (text && !text->empty()) attributes["text"] = os::Value(*text);
  if (hint && !hint->empty()) attributes["hint"] = os::Value(*hint);
  return attributes;
}

std::shared_ptr<os::ui::UIView> FBSDKViewHierarchy::getParent(
    const std::shared_ptr<os::ui::UIView>& view) {
  return view ? view->superview() : nullptr;
}
