/*
 * Loads a view's content from its interface file and pins it to the view's edges. Set-up relies on
 * the loader either returning a view or ending the process, so it uses the result without a null
 * test.
 */
#include "app/Common/NibView.h"

#include "os/ui/NSLayoutConstraint.h"

namespace app {

NibView::NibView(const os::ui::CGRect& frame) : UIView(frame) {}

std::shared_ptr<os::ui::UIView> NibView::loadViewFromNib() {
  // The runtime class's own name, so a subclass finds its own file.
  const std::string full = className();
  // In "app.PasswordPopupView" the last dot is at index 3, so the text from index 4 on,
  // "PasswordPopupView", is the file name. A name without a dot is used whole.
  const std::string name =
      full.substr(full.rfind('.') == std::string::npos ? 0 : full.rfind('.') + 1);
  auto objects = os::ui::UINib::nibWithNibName(name)->instantiateWithOwner(this);
  if (objects.empty()) os::ui::uiFatal("NibView: interface file \"" + name + "\" has no objects");
  auto content = std::dynamic_pointer_cast<os::ui::UIView>(objects.front());
  if (!content) os::ui::uiFatal("NibView: the first object of \"" + name + "\" is not a view");
  return content;
}

void NibView::setupNibView() {
  setBackgroundColor(os::ui::UIColor::clearColor());
  // A second set-up replaces the earlier content instead of stacking on it.
  if (view) view->removeFromSuperview();
  view = loadViewFromNib();
  view->setFrame(bounds());
  addSubview(view);
  // Otherwise the frame would be turned into constraints of its own that compete with the edge
  // pins below.
  view->setTranslatesAutoresizingMaskIntoConstraints(false);
  const std::map<std::string, std::shared_ptr<os::ui::UIView>> views{{"childView", view}};
  addConstraints(
      os::ui::NSLayoutConstraint::constraintsWithVisualFormat("H:|[childView]|", 0, {}, views));
  addConstraints(
      os::ui::NSLayoutConstraint::constraintsWithVisualFormat("V:|[childView]|", 0, {}, views));
}

}  // namespace app
