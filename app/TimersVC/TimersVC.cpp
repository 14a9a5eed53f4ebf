/*
 * Links two sliders to their value labels and to viewModel, which receives the delays as whole
 * seconds together with the taps on OK. viewDidLoad makes the subscriptions and sets the ranges;
 * viewDidAppear then puts the edited alarm's delays into sliders and labels. OK, by way of
 * openPreviousVCSubject, and the back button both end in showAlarmEditor.
 */
#include "app/TimersVC/TimersVC.h"

#include <cmath>

#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "app/Common/NavigationBarDoable.h"
#include "os/dispatch/Dispatch.h"
#include "os/ui/RxControls.h"

namespace app {

namespace {
constexpr float kDefaultDelay = 2.0f;

int64_t wholeSeconds(float value) {
  return int64_t(std::trunc(value));
}

// Labels and viewModel both take their values from here, so the number shown and the number handed
// on are truncated alike: 3.7 is 3 for both.
os::rx::Observable<int64_t> seconds(const std::shared_ptr<CustomSlider>& slider) {
  return os::ui::rxValue(slider).map([](float v) { return wholeSeconds(v); });
}
}  // namespace

TimersVC::TimersVC()
    : viewModel(std::make_shared<TimersVM>()), eventManager(std::make_shared<EventManager>()) {
  bindOutlet(armTimerView);
  bindOutlet(disarmTimerView);
  bindOutlet(armSlider);
  bindOutlet(disarmSlider);
  bindOutlet(okButton);
  bindOutlet(putPhoneLabel);
  bindOutlet(disarmPhoneLabel);
  bindOutlet(armValueLabel);
  bindOutlet(disarmValueLabel);
  bindOutletCollection("secLabel", secLabel, false);
}

void TimersVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  setTitle(std::string("Timers"));
  putPhoneLabel->setText(std::string("Set the time needed to prepare your phone."));
  disarmPhoneLabel->setText(std::string("Set the time needed to disarm the alarm."));
  setupAppearance();
  bindSliders();
  viewModel->bindOkTap(os::ui::rxTap(okButton.require()));

  // The subscriptions live in this screen's own disposeBag, so a strong pointer in their closures
  // would keep the screen alive through itself.
  std::weak_ptr<TimersVC> weak = sharedAs<TimersVC>();
  viewModel->openPreviousVCSubject
      .subscribe([weak](const os::rx::Unit&) {
        if (auto self = weak.lock()) self->showAlarmEditor();
      })
      .disposed(disposeBag);

  showBackButton(*this, [weak] {
    if (auto self = weak.lock()) self->openAlarmList();
  });

  armSlider->setMinimumValue(1.0f);
  // The maximum lies just below 6 so that 5 gets a stretch of the track, 5.0 to 5.9, like the
  // other values; with a maximum of 5.0 it would show only at the very end. The 3.9 below does the
  // same for 3.
  armSlider->setMaximumValue(5.9f);
  disarmSlider->setMinimumValue(1.0f);
  disarmSlider->setMaximumValue(3.9f);

  // Makes the observer for one of the two labels; arm selects which.
  auto showIn = [weak](bool arm) {
    return [weak, arm](int64_t v) {
      auto self = weak.lock();
      if (!self) return;
      (arm ? self->armValueLabel : self->disarmValueLabel)->setText(std::to_string(v));
    };
  };
  seconds(armSlider.require()).subscribe(showIn(true)).disposed(disposeBag);
  seconds(disarmSlider.require()).subscribe(showIn(false)).disposed(disposeBag);

  eventManager->logEvent("Opened Timer", os::Dictionary{});
}

void TimersVC::setupAppearance() {
  view()->setBackgroundColor(backgroundBlack());
  for (const auto& panel : {armTimerView.require(), disarmTimerView.require()}) {
    panel->setBackgroundColor(tileGray());
    panel->layer()->setCornerRadius(15);
  }
  Look::styleButton({okButton.require()}, ViewStyle::style3);
  Look::styleLabel({putPhoneLabel.require(), disarmPhoneLabel.require()}, LabelStyle::style2);
  Look::styleLabel({armValueLabel.require(), disarmValueLabel.require()}, LabelStyle::style8);
  Look::styleLabel(secLabel, LabelStyle::style7);
}

void TimersVC::bindSliders() {
  viewModel->bindDelays(seconds(armSlider.require()), seconds(disarmSlider.require()));
}

void TimersVC::viewDidAppear(bool) {
  const Alarm& alarm = viewModel->data->creatingAlarm();
  // An alarm without a stored delay starts at 2.0, which the label shows as 2.
  const float arm = alarm.armDelay ? float(*alarm.armDelay) : kDefaultDelay;
  const float disarm = alarm.disarmDelay ? float(*alarm.disarmDelay) : kDefaultDelay;
  armSlider->setValue(arm);
  disarmSlider->setValue(disarm);
  armSlider->setValue(arm, true);
  disarmSlider->setValue(disarm, true);
  // UIKit sends no value-changed event when code sets a slider, so the labels are written directly
  // here.
  armValueLabel->setText(std::to_string(wholeSeconds(arm)));
  disarmValueLabel->setText(std::to_string(wholeSeconds(disarm)));
  bindSliders();
}

void TimersVC::openAlarmList() {
  showAlarmEditor();
}

void TimersVC::showAlarmEditor() {
  // The strong pointer keeps the screen alive until the queued push has run.
  auto self = sharedAs<TimersVC>();
  os::dispatch::asyncMain(
      [self] { Navigation::pushScreen(self, TransitionKind::backward, Screen::creatingAlarm); });
}

}  // namespace app
