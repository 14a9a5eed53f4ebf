/*
 * Connects the class names written in interface files to the C++ view types that are created for
 * them. The whole list runs on the first call to registerAppClasses(), and later calls pass
 * through without registering again. It has to run before an interface file that names one of
 * these classes is loaded.
 */
#include "app/Common/AppClasses.h"

#include "app/AlarmsListVC/TableViewCell.h"
#include "app/ChoosingView/ChoosingView.h"
#include "app/CircleButtons/CircleButtonPasswordVC.h"
#include "app/CircleButtons/CircleButtonSmallVC.h"
#include "app/CircleButtons/CircleButtonVC.h"
#include "app/CircleButtons/CircleLabelPasswordView.h"
#include "app/CircleButtons/CircleNumberField.h"
#include "app/CirclePickerView/CirclePickerView.h"
#include "app/CustomSlider/CustomSlider.h"
#include "app/PasswordPopupView/PasswordPopupView.h"
#include "app/TouchFeedback/ClicableView.h"
#include "app/TouchFeedback/ImageViewClickable.h"
#include "app/core/CircleProgress.h"
#include "os/dispatch/Dispatch.h"
#include "os/ui/UINib.h"

namespace app {

void registerAppClasses() {
  static os::dispatch::OnceFlag once;
  os::dispatch::once(once, [] {
    using os::ui::UINib;
    // Each string must match the class name used in the interface files, so renaming a C++ class
    // alone does not change the lookup.
    UINib::registerClass<CircleButtonVC>("CircleButtonVC");
    UINib::registerClass<CircleButtonSmallVC>("CircleButtonSmallVC");
    UINib::registerClass<CircleButtonPasswordVC>("CircleButtonPasswordVC");
    UINib::registerClass<CircleLabelPasswordView>("CircleLabelPasswordView");
    UINib::registerClass<CircleNumberField>("CircleNumberField");
    UINib::registerClass<CirclePickerView>("CirclePickerView");
    UINib::registerClass<CustomSlider>("CustomSlider");
    UINib::registerClass<ClicableView>("ClicableView");
    UINib::registerClass<ImageViewClickable>("ImageViewClickable");
    UINib::registerClass<ChoosingView>("ChoosingView");
    UINib::registerClass<TableViewCell>("TableViewCell");
    NibView::registerClass<PasswordPopupView>("PasswordPopupView");
    // The countdown ring does its own registration, so its interface name is not set in this list.
    CircleProgress::registerInterfaceClass();
  });
}

}  // namespace app
