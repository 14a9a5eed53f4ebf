/*
 * Runs the alarm list screen: rows come from the shared store, and taps go back to it as the
 * active alarm, the alarm to edit or a deletion. viewDidLoad() makes the subscriptions, and later
 * updates arrive through them. selectedCellIndex links the parts: a circle tap sets it through
 * selectCell(), the launch button reads it and a delete clears it. alarmsCount follows the list so
 * that selectCell() knows how many rows to go over. Pushes to the editor and to settings are
 * queued with a strong capture, which keeps this screen alive until they run.
 */
#include "app/AlarmsListVC/AlarmsListVC.h"

#include "app/Common/ImageProvider.h"
#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/UserDefaults.h"
#include "os/ui/CALayer.h"
#include "os/ui/RxControls.h"
#include "os/ui/RxTableView.h"
#include "os/ui/UIAlertController.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UIGraphics.h"
#include "os/ui/UINavigationController.h"

namespace app {

namespace {
// The row card's grey before darkening (64.95 on the 0-255 scale).
constexpr double kRowGrey = 0.25472257;
constexpr int kRowDarkeningLimit = 4;
constexpr os::ui::CGFloat kTrashSide = 30;
}  // namespace

AlarmsListVC::AlarmsListVC()
    : viewModel(AlarmsListVM::create()),
      rudivozeManager(RudivozeManger::shared()),
      mixpanelManager(std::make_shared<EventManager>()) {
  bindOutlet(emptyListImageView);
  bindOutlet(launchButton);
  bindOutlet(gradientView);
  bindOutlet(tableView);
}

void AlarmsListVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  launchButton->setHidden(false);
  setTitle(std::string("My Alarms"));
  setupTableView();

  std::weak_ptr<AlarmsListVC> weak = sharedAs<AlarmsListVC>();
  viewModel->openArmedVCSubject
      .subscribe([weak](const os::rx::Unit&) {
        if (auto self = weak.lock())
          Navigation::pushScreen(self, TransitionKind::forward, Screen::arming);
      })
      .disposed(disposeBag);
  bindLaunchButton();
  bindTableDataSource();
  bindItemSelected();
  setupAppearance();
  bindNotification();
  os::ui::rxSetDelegate(tableView.require(), sharedAs<AlarmsListVC>()).disposed(disposeBag);
  // create() already called this, but before the screen had subscribed to hintVisibleSubject,
  // which does not replay. Subscribing again after bindTableDataSource() lets a list that alarms
  // delivers at once reach the hint image.
  viewModel->bindHint();
}

void AlarmsListVC::viewWillAppear(bool) {
  // Runs after viewDidLoad(), so the button starts hidden whatever was set there, until
  // selectCell() shows it.
  launchButton->setHidden(true);
  auto app = os::ui::UIApplication::sharedApplication();
  app->setStatusBarStyle(os::ui::UIStatusBarStyle::LightContent);
  app->setStatusBarHidden(false);
}

void AlarmsListVC::viewDidAppear(bool) {
  mixpanelManager->logEvent("Opened MyAlarms", os::Dictionary{});
}

void AlarmsListVC::viewWillDisappear(bool) {
  removeFromParentViewController();
}

// Starts the table with no delegate or data source, since rxBindItems() and rxSetDelegate() supply
// them later; called after those, it would undo them. The nib is registered under cellIdentifier
// because rxBindItems() is given the same string for its cells.
void AlarmsListVC::setupTableView() {
  tableView->setDelegate({});
  tableView->setDataSource({});
  tableView->registerNib(os::ui::UINib::nibWithNibName("TableViewCell"), cellIdentifier);
}

void AlarmsListVC::bindLaunchButton() {
  std::weak_ptr<AlarmsListVC> weak = sharedAs<AlarmsListVC>();
  // The row is read at each tap, not when the binding is made. With no choice, or with the screen
  // gone, it is absent and bindLaunch() ignores it.
  auto rows = os::ui::rxTap(launchButton.require()).map([weak](const os::rx::Unit&) {
    auto self = weak.lock();
    return self ? self->selectedCellIndex : std::optional<int64_t>();
  });
  viewModel->bindLaunch(rows);
}

void AlarmsListVC::bindTableDataSource() {
  std::weak_ptr<AlarmsListVC> weak = sharedAs<AlarmsListVC>();
  auto data = viewModel->data;
  os::ui::rxBindItems<TableViewCell, Alarm>(
      data->alarms, tableView.require(), cellIdentifier,
      [weak](long row, const Alarm& alarm, const std::shared_ptr<TableViewCell>& cell) {
        if (auto self = weak.lock()) self->configureCell(row, alarm, cell);
      })
      .disposed(disposeBag);
  data->alarms
      .subscribe([weak](const std::vector<Alarm>& list) {
        if (auto self = weak.lock()) self->alarmsCount = int64_t(list.size());
      })
      .disposed(disposeBag);
  viewModel->hintVisibleSubject
      .subscribe([weak](bool visible) {
        if (auto self = weak.lock()) self->emptyListImageView->setHidden(!visible);
      })
      .disposed(disposeBag);
}

void AlarmsListVC::configureCell(long row, const Alarm& alarm,
                                 const std::shared_ptr<TableViewCell>& cell) {
  const os::ui::UIColor grey(kRowGrey, kRowGrey, kRowGrey, 1);
  cell->backGroundView->setBackgroundColor(adjusted(grey, kRowDarkeningLimit, int(row)));
  cell->nameLabel->setText(alarm.name);
  cell->hasSelectedButton = false;
  std::weak_ptr<AlarmsListVC> weak = sharedAs<AlarmsListVC>();
  const int64_t r = row;
  // A reused cell still has the closure of the row it showed before, so this replaces it with one
  // holding the new row number. The capture is weak because the screen's own table holds the cell.
  cell->buttonAction = [weak, r](const std::shared_ptr<os::ui::NSObject>&) {
    if (auto self = weak.lock()) self->selectCell(r);
  };
}

void AlarmsListVC::selectCell(int64_t row) {
  // Turns off the circle in each loaded row, the tapped one included; the cell's
  // circleButtonAction() updates the tapped circle after this returns. Rows that are off screen
  // have no cell and are passed over.
  for (int64_t i = 0; i <= alarmsCount; i++) {
    auto cell = std::dynamic_pointer_cast<TableViewCell>(
        tableView->cellForRowAtIndexPath(os::ui::NSIndexPath::indexPathForRow(long(i), 0)));
    if (!cell) continue;
    cell->circleButton->buttonSelected = false;
    cell->circleButton->orangeCircle->layer()->setBorderColor(os::ui::UIColor::clearColor());
  }
  selectedCellIndex = row;
  Look::styleButton({launchButton.require()}, ViewStyle::style3);
  launchButton->setHidden(false);
}

void AlarmsListVC::clearSelection() {
  // The index goes as well as the button, so bindLaunchButton() would send an absent row even if a
  // tap still came through.
  selectedCellIndex.reset();
  launchButton->setHidden(true);
  for (const auto& visible : tableView->visibleCells()) {
    auto cell = std::dynamic_pointer_cast<TableViewCell>(visible);
    if (!cell) continue;
    cell->circleButton->setButtonSelected(false);
    cell->hasSelectedButton = false;
  }
}

void AlarmsListVC::bindItemSelected() {
  std::weak_ptr<AlarmsListVC> weak = sharedAs<AlarmsListVC>();
  os::ui::rxItemSelected(tableView.require())
      .subscribe([weak](const os::ui::NSIndexPath& ip) {
        auto self = weak.lock();
        if (!self) return;
        auto data = self->viewModel->data;
        const auto list = data->privateDataSource.value();
        if (ip.row < 0 || size_t(ip.row) >= list.size())
          os::ui::uiFatal("AlarmsListVC: a selected row outside the alarm list");
        // Both are set before the push is queued: the alarm is what the editor starts from, and
        // the index records which row it came from. openCreatingAlarms() resets the index for a
        // new alarm.
        data->setCreatingAlarm(list[size_t(ip.row)]);
        data->currentIndexToEdit = ip.row;
        os::dispatch::asyncMain([self] {
          Navigation::pushScreen(self, TransitionKind::forward, Screen::creatingAlarm);
        });
      })
      .disposed(disposeBag);
}

void AlarmsListVC::setupAppearance() {
  view()->setBackgroundColor(backgroundBlack());
  tableView->setBackgroundColor(backgroundBlack());
  Look::styleButton({launchButton.require()}, ViewStyle::style4);
  tableView->setSeparatorColor(backgroundBlack());
  tableView->setSeparatorStyle(os::ui::UITableViewCellSeparatorStyle::None);
  auto gradient = os::ui::CAGradientLayer::layer();
  // A sublayer does not take its view's size by itself, so the frame is given here.
  gradient->setFrame(gradientView->bounds());
  gradient->setColors({os::ui::UIColor::clearColor(), backgroundBlack()});
  gradientView->layer()->addSublayer(gradient);
}

void AlarmsListVC::bindNotification() {
  std::weak_ptr<AlarmsListVC> weak = sharedAs<AlarmsListVC>();
  rudivozeManager->rudivozeNotificationSubject
      .subscribe([weak](const NotificationRecord& record) {
        if (auto self = weak.lock()) self->showNotification(record);
      })
      .disposed(disposeBag);
}

// Sets up the navigation bar again for each record. A mark with the stored flag false gives the
// orange icon and sets notificationIsActive; a mark with the flag true gives the grey one.
// boolForKey() returns false for a key never written, so the first mark counts as unseen.
void AlarmsListVC::showNotification(const NotificationRecord& record) {
  auto store = os::UserDefaults::standard();
  std::string infoImage = "infoIcon";
  os::ui::UIColor infoTint = midGray();
  if (record.notificationMark) {
    const bool seen = store->boolForKey(kNotificationKey);
    notificationIsActive = !seen;
    if (!seen) {
      infoImage = "infoIconSelected";
      infoTint = accentOrange();
    }
  } else {
    // With no mark the flag goes back to false, so the next marked record counts as unseen again.
    store->setBool(false, kNotificationKey);
    notificationIsActive = false;
  }
  std::weak_ptr<AlarmsListVC> weak = sharedAs<AlarmsListVC>();
  // Images and tints are passed with add first and info second, while the closures are passed with
  // settings first and create second.
  setupNavigationBar(
      backgroundBlack(), false, os::ui::UIImage::imageNamed("addIcon-1"),
      os::ui::UIImage::imageNamed(infoImage), midGray(), infoTint,
      [weak] {
        if (auto self = weak.lock()) self->openSettings();
      },
      [weak] {
        if (auto self = weak.lock()) self->openCreatingAlarms();
      });
  if (auto left = navigationItem()->leftBarButtonItem()) left->setAccessibilityLabel("info");
  if (auto right = navigationItem()->rightBarButtonItem()) right->setAccessibilityLabel("add");
}

// Turns off the standard edit control for rows, which leaves deleting to the leading swipe.
os::ui::UITableViewCellEditingStyle AlarmsListVC::editingStyleForRowAt(
    const std::shared_ptr<os::ui::UITableView>&, const os::ui::NSIndexPath&) {
  return os::ui::UITableViewCellEditingStyle::None;
}

os::ui::UISwipeActionsConfigurationPtr AlarmsListVC::leadingSwipeActionsConfigurationForRowAt(
    const std::shared_ptr<os::ui::UITableView>&, const os::ui::NSIndexPath& ip) {
  return makeDeleteConfiguration(ip.row);
}

// The row is fixed when the swipe asks for this action; the closure holds the number, not the
// alarm.
os::ui::UISwipeActionsConfigurationPtr AlarmsListVC::makeDeleteConfiguration(int64_t row) {
  std::weak_ptr<AlarmsListVC> weak = sharedAs<AlarmsListVC>();
  auto action = os::ui::UIContextualAction::contextualActionWithStyle(
      os::ui::UIContextualActionStyle::Destructive, std::nullopt,
      [weak, row](const os::ui::UIContextualActionPtr&,
                  const std::shared_ptr<os::ui::UIView>& source, std::function<void(bool)>) {
        if (source) source->setBackgroundColor(os::ui::UIColor::blueColor());
        auto self = weak.lock();
        if (!self) return;
        // The choice was an index into the old list: it may now name another
        // alarm, so it goes with the deleted row.
        self->clearSelection();
        self->viewModel->data->deleteAlarm(row);
      });
  // The icon is recoloured first and then drawn into a 30 by 30 square, which scales it whatever
  // its own size. The closure can capture by reference because image() runs it before returning.
  if (auto trash = os::ui::UIImage::imageNamed("trash")) {
    auto tinted = ImageProvider::recolored(*trash, accentOrange());
    os::ui::UIGraphicsImageRenderer renderer({kTrashSide, kTrashSide});
    action->setImage(renderer.image([&](os::ui::UIGraphicsImageRendererContext& ctx) {
      ctx.cgContext().drawImage(*tinted, {0, 0, kTrashSide, kTrashSide});
    }));
  }
  action->setBackgroundColor(backgroundBlack());
  return os::ui::UISwipeActionsConfiguration::configurationWithActions({action});
}

void AlarmsListVC::openSettings() {
  // notificationIsActive holds what the last record left, or false if none has come.
  mixpanelManager->logEvent(
      notificationIsActive ? "Tapped Info Button Notified" : "Tapped Info Button", os::Dictionary{});
  auto self = sharedAs<AlarmsListVC>();
  os::dispatch::asyncMain(
      [self] { Navigation::pushScreen(self, TransitionKind::backward, Screen::settings); });
}

void AlarmsListVC::openCreatingAlarms() {
  auto data = viewModel->data;
  // With five alarms a sixth can still be made; with six the alert shows instead. The empty alarm
  // and the reset index keep values from an earlier edit out of the new one.
  if (data->alarmsQuantity() < kAlarmsLimit) {
    data->setCreatingAlarm(Alarm::empty());
    data->currentIndexToEdit.reset();
    auto self = sharedAs<AlarmsListVC>();
    os::dispatch::asyncMain(
        [self] { Navigation::pushScreen(self, TransitionKind::forward, Screen::creatingAlarm); });
  } else {
    showLimitAlert();
  }
}

// The 6 in the text is written out, so it has to change together with kAlarmsLimit.
void AlarmsListVC::showLimitAlert() {
  auto alert = os::ui::UIAlertController::alertControllerWithTitle(
      std::string("Alarms Limit"), std::string("You can only have 6 alarms"),
      os::ui::UIAlertControllerStyle::Alert);
  alert->addAction(os::ui::UIAlertAction::actionWithTitle(
      std::string("Ok"), os::ui::UIAlertActionStyle::Cancel, nullptr));
  presentViewController(alert, true);
}

}  // namespace app
