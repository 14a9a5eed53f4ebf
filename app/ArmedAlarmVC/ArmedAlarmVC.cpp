/*
 * Ties three event streams to the armed screen's views: the logic's pop-up requests, its armed
 * signal, and the pop-up's own disarm signal, which goes both to the logic and to this screen.
 * viewDidLoad() sets up the subscriptions, and the screen's dispose bag holds them.
 */
#include "app/ArmedAlarmVC/ArmedAlarmVC.h"

#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "os/ui/UINavigationController.h"
#include "os/ui/UIScreen.h"

namespace app {

namespace {
constexpr double kCoverFade = 0.5;
}

ArmedAlarmVC::ArmedAlarmVC() : viewModel(ArmedAlarmVM::create()) {
  bindOutlet(circleProgress);
  bindOutlet(blackView);
  bindOutlet(passwordView);
  bindOutlet(titleLabel);
}

void ArmedAlarmVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  if (auto nav = navigationController()) nav->setNavigationBarHidden(true);
  blackView->setAlpha(0);
  bindViewModel();
  titleLabel->setText(viewModel->title);
  view()->setBackgroundColor(os::ui::UIColor::blackColor());
  Look::styleLabel({titleLabel.require()}, LabelStyle::style0);
}

void ArmedAlarmVC::viewDidAppear(bool) {
  passwordView->setHidden(true);
}

void ArmedAlarmVC::bindViewModel() {
  std::weak_ptr<ArmedAlarmVC> weak = sharedAs<ArmedAlarmVC>();
  viewModel->bindDisarm(passwordView->disarmSubject);
  viewModel->popupVisibleSubject
      .subscribe([weak](bool visible) {
        auto self = weak.lock();
        if (!self) return;
        self->passwordView->setHidden(!visible);
        // Runs for a hide event as well as a show event: with visible = false the pop-up is hidden
        // and the brightness still goes back to the saved value.
        os::ui::UIScreen::mainScreen()->setBrightness(savedBrightness());
      })
      .disposed(disposeBag);
  viewModel->alarmArmed
      .subscribe([weak](const os::rx::Unit&) {
        os::ui::UIView::animateWithDuration(kCoverFade, [weak] {
          if (auto self = weak.lock()) self->blackView->setAlpha(1);
        });
      })
      .disposed(disposeBag);
  passwordView->disarmSubject
      .subscribe([weak](const os::rx::Unit&) {
        auto self = weak.lock();
        if (!self) return;
        // Holds the screen strongly so that it is still there when the block runs; the weak
        // capture outside keeps the subscription in disposeBag from owning the screen.
        os::ui::UIView::animateWithDuration(kCoverFade, [self] {
          self->blackView->setAlpha(0);
          Navigation::pushScreen(self, TransitionKind::plain, Screen::alarmsList);
        });
      })
      .disposed(disposeBag);
}

}  // namespace app
