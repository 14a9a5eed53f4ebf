// AlarmsListVC: the home screen, "My Alarms": the stored alarms (at most
// six), one row each, from the shared store.
//
// A person can: tap a row's circle to choose that alarm (exactly one visible
// circle is orange afterwards and the launch button shows), then the launch
// button to arm it (forward move to the arming screen); tap a row to edit a
// copy of it (forward move to the editor); swipe a row from its leading edge
// and tap the orange trash to delete it; tap the add button to create an
// alarm (an "Alarms Limit" alert at six); tap the info button for the
// settings screen (backward move). The info icon turns orange while the
// announcement carries a mark the person has not seen ("Morvi_Notification"
// false).
//
// A delete clears the choice and hides the launch button, so the launch
// button never arms an alarm other than the one chosen. Every closure and
// subscription holds the screen weakly, so a screen that has left the stack
// is freed with its view model. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/AlarmsListVC/AlarmsListVM.h"
#include "app/AlarmsListVC/TableViewCell.h"
#include "app/Common/NavigationBarDoable.h"
#include "app/core/EventManager.h"
#include "app/core/RudivozeManger.h"
#include "app/core/UserDefaultManager.h"
#include "os/rx/Rx.h"
#include "os/ui/UIButton.h"
#include "os/ui/UIImageView.h"
#include "os/ui/UITableView.h"
#include "os/ui/UIViewController.h"

namespace app {

inline constexpr int64_t kAlarmsLimit = 6;

class AlarmsListVC : public os::ui::UIViewController,
                     public NavigationBarDoable,
                     public os::ui::UITableViewDelegate {
 public:
  AlarmsListVC();

  os::ui::Outlet<os::ui::UIImageView> emptyListImageView{"emptyListImageView"};
  os::ui::Outlet<os::ui::UIButton> launchButton{"launchButton"};
  os::ui::Outlet<os::ui::UIView> gradientView{"gradientView"};
  os::ui::Outlet<os::ui::UITableView> tableView{"tableView"};

  int64_t alarmsCount = 0;
  std::string cellIdentifier = "cell";
  UserDefaultManager defaults;
  os::rx::DisposeBag disposeBag;
  std::optional<int64_t> selectedCellIndex;
  std::shared_ptr<AlarmsListVM> viewModel;
  std::shared_ptr<RudivozeManger> rudivozeManager;
  std::shared_ptr<EventManager> mixpanelManager;
  bool notificationIsActive = false;

  void viewWillAppear(bool animated) override;
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;

  os::ui::UITableViewCellEditingStyle editingStyleForRowAt(
      const std::shared_ptr<os::ui::UITableView>& tv, const os::ui::NSIndexPath& ip) override;
  os::ui::UISwipeActionsConfigurationPtr leadingSwipeActionsConfigurationForRowAt(
      const std::shared_ptr<os::ui::UITableView>& tv, const os::ui::NSIndexPath& ip) override;

  void openSettings();
  void openCreatingAlarms();
  void selectCell(int64_t row);

 private:
  void setupTableView();
  void bindLaunchButton();
  void bindTableDataSource();
  void configureCell(long row, const Alarm& alarm, const std::shared_ptr<TableViewCell>& cell);
  void bindItemSelected();
  void setupAppearance();
  void bindNotification();
  void showNotification(const NotificationRecord& record);
  os::ui::UISwipeActionsConfigurationPtr makeDeleteConfiguration(int64_t row);
  void clearSelection();
  void showLimitAlert();
};

}  // namespace app
