// NibView: the base of composite views whose content lives in an interface
// file named after the class ("PasswordPopupView" loads
// "PasswordPopupView.json"). Set-up loads that file with the view as owner
// (so its outlets connect to the subclass), takes the file's first top-level
// object as the content view, makes the NibView's own background clear, and
// pins the content to all four edges with constraints, so it follows any later
// size.
//
// C++ builds a base before its subclass and a view cannot take subviews
// before a shared_ptr owns it, so set-up cannot run inside the constructors:
// make NibViews with NibView::make<T>(frame) (which constructs, sets up, then
// runs didSetupNibView() for the subclass's own steps), and register them for
// interface files with NibView::registerClass<T>(name). A NibView is complete
// when make() returns. A missing file, an empty one, or one whose first object
// is not a view stops the process (a packaging fault).
#pragma once

#include <memory>
#include <string>

#include "os/ui/UINib.h"
#include "os/ui/UIView.h"

namespace app {

class NibView : public os::ui::UIView {
 public:
  explicit NibView(const os::ui::CGRect& frame = {});

  template <class T>
  static std::shared_ptr<T> make(const os::ui::CGRect& frame = {}) {
    auto view = std::make_shared<T>(frame);
    NibView& base = *view;
    base.setupNibView();
    base.didSetupNibView();
    return view;
  }
  template <class T>
  static void registerClass(const std::string& name) {
    os::ui::UINib::registerClass(
        name, [] { return std::static_pointer_cast<os::ui::UIView>(make<T>()); });
  }

  // The loaded content view; empty until set-up has run.
  std::shared_ptr<os::ui::UIView> view;

  // The first top-level object of the interface file named after the class.
  std::shared_ptr<os::ui::UIView> loadViewFromNib();
  void setupNibView();

 protected:
  // The subclass's steps that follow set-up (styling, bindings).
  virtual void didSetupNibView() {}
};

}  // namespace app
