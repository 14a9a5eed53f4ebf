/*
 * Drives the arming countdown from a tap to the armed state. A tap reaches buttonPressed(), which
 * starts the ring; the ring's finishedSubject then leads through countdownFinishedFor() to the
 * push, the event and the last state change. The alarm state and the saved brightness are shared
 * beyond this class: the app delegate reads both, and the armed screen restores the brightness.
 */
#include "app/ArmingVC/ArmingVC.h"

#include "app/Common/ImageProvider.h"
#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "os/ui/UIApplication.h"
#include "os/ui/UINavigationController.h"
#include "os/ui/UIScreen.h"

namespace app {

ArmingVC::ArmingVC() : eventManager(std::make_shared<EventManager>()) {
  bindOutlet(backButton);
  bindOutlet(button);
  bindOutlet(circleProgress);
  registerAction("backButton:",
                 [this](const std::shared_ptr<os::ui::NSObject>&) { backButtonPressed(); });
}

void ArmingVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  setTitle(std::string("Arming"));
  setupAppearance();
  if (auto nav = navigationController()) nav->setNavigationBarHidden(true);
  os::ui::UIApplication::sharedApplication()->setStatusBarHidden(true);

  // The screen owns tap_, which keeps this handler, so a strong capture would form a cycle and the
  // screen would never be freed.
  std::weak_ptr<ArmingVC> weak = sharedAs<ArmingVC>();
  tap_ = std::make_shared<os::ui::UITapGestureRecognizer>();
  tap_->addTarget(lifetimeToken(), [weak](const std::shared_ptr<os::ui::UIGestureRecognizer>&) {
    if (auto self = weak.lock()) self->buttonPressed();
  });
  tap_->setEnabled(true);
  button->addGestureRecognizer(tap_);
  button->setUserInteractionEnabled(true);
  button->setHidden(false);
  button->setFrame({0, 0, 50, 50});

  circleProgress->setAlpha(0.5);
  bindCountdown();
  backButton->setHidden(false);
}

void ArmingVC::setupAppearance() {
  view()->setBackgroundColor(tileGray());
  if (auto icon = os::ui::UIImage::imageNamed("backIcon"))
    backButton->setImage(ImageProvider::recolored(*icon, secondaryTextGray()),
                         os::ui::UIControlStateNormal);
}

void ArmingVC::bindCountdown() {
  std::weak_ptr<ArmingVC> weak = sharedAs<ArmingVC>();
  circleProgress->finishedSubject
      .subscribe([weak](const os::rx::Unit&) { countdownFinishedFor(weak); })
      .disposed(disposeBag);
}

void ArmingVC::buttonPressed() {
  // The first tap sets the state to arming, so a second one during the countdown stops here and
  // neither restarts the ring nor overwrites the saved brightness.
  if (alarmState() != AlarmState::disarmed) return;
  circleProgress->start();
  backButton->setHidden(true);
  // Must be read before the countdown ends and sets the brightness to 0, or later restores would
  // bring back a dark screen.
  setSavedBrightness(os::ui::UIScreen::mainScreen()->brightness());
  setAlarmState(AlarmState::arming);
}

void ArmingVC::countdownFinishedFor(const std::weak_ptr<ArmingVC>& weak) {
  if (auto self = weak.lock()) self->countdownFinished();
  // The state moves on even when the screen is gone.
  setAlarmState(AlarmState::armed);
  os::ui::UIScreen::mainScreen()->setBrightness(0.0);
}

void ArmingVC::countdownFinished() {
  auto self = sharedAs<ArmingVC>();
  // Without a navigation stack the push is skipped, but the event below is still sent.
  if (navigationController()) Navigation::pushScreen(self, TransitionKind::plain, Screen::armed);
  eventManager->logEvent("Alarm Armed", EventManager::alarmProperties(viewModel.data->activeAlarm));
}

void ArmingVC::backButtonPressed() {
  Navigation::pushScreen(sharedAs<ArmingVC>(), TransitionKind::backward, Screen::alarmsList);
}

}  // namespace app
