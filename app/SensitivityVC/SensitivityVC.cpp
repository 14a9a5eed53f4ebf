/*
 * Runs the movement slider screen. A slider move takes two paths: the view model stores it and the
 * store's change stream updates the level number, while applySliderValue updates the circles and
 * the swing's settings. The swing is a loop in which each stop reverses the direction and starts
 * the next run from the current amplitude and speed.
 */
#include "app/SensitivityVC/SensitivityVC.h"

#include <algorithm>

#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "os/dispatch/Dispatch.h"
#include "os/ui/RxControls.h"
#include "os/ui/UINavigationController.h"

namespace app {

namespace {
constexpr const char* kPhoneAnimationKey = "phoneAnimation";
constexpr double kCircleTurn = 0.3;
}  // namespace

SensitivityVC::SensitivityVC()
    : phoneAnimation(
          os::ui::POPBasicAnimation::animationWithPropertyNamed(os::ui::kPOPLayerRotation)),
      viewModel(std::make_shared<SensitivityVM>()),
      eventManager(std::make_shared<EventManager>()) {
  bindOutlet(circleBigView);
  bindOutlet(circleMediumView);
  bindOutlet(circleSmallView);
  bindOutlet(customSlider);
  bindOutlet(lbl);
  bindOutlet(okButton);
  bindOutlet(iphoneImage);
  registerAction("mySlider:", [this](const std::shared_ptr<os::ui::NSObject>& sender) {
    mySlider(std::dynamic_pointer_cast<os::ui::UIControl>(sender));
  });
}

// Falls by 0.04 s per slider unit: value 2 gives 0.52 s and value 5 gives 0.4 s. The floor keeps
// the duration above zero for high values.
float SensitivityVC::swingDuration(float value) {
  return std::max(value * -0.04f + 0.6f, kMinimumSwingDuration);
}

void SensitivityVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  setTitle(std::string("Movement"));
  phoneAnimation->setDelegate(
      std::weak_ptr<os::ui::POPAnimationDelegate>(sharedAs<SensitivityVC>()));

  std::weak_ptr<SensitivityVC> weak = sharedAs<SensitivityVC>();
  setupNavigationBar(
      backgroundBlack(), false, nullptr, os::ui::UIImage::imageNamed("backIcon"), midGray(),
      midGray(),
      [weak] {
        if (auto self = weak.lock()) self->openAlarmList();
      },
      nullptr);
  if (auto left = navigationItem()->leftBarButtonItem()) left->setAccessibilityLabel("back");

  view()->setBackgroundColor(backgroundBlack());
  Look::styleButton({okButton.require()}, ViewStyle::style3);
  Look::styleLabel({lbl.require()}, LabelStyle::style8);
  // The circles start invisible and stay so until a slider value is applied, which for an alarm
  // without a sensitivity means the first move.
  for (const auto& c :
       {circleBigView.require(), circleMediumView.require(), circleSmallView.require()})
    c->setAlpha(0);

  viewModel->bindSlider(os::ui::rxValue(customSlider.require()));
  viewModel->data->creatingAlarmChanges
      .subscribe([weak](const Alarm& alarm) {
        auto self = weak.lock();
        if (self && alarm.sensitivity) self->showLevel(*alarm.sensitivity);
      })
      .disposed(disposeBag);
  viewModel->bindOk(os::ui::rxTap(okButton.require()));
  viewModel->openPreviousVCSubject
      .subscribe([weak](const os::rx::Unit&) {
        if (auto self = weak.lock()) self->showAlarmEditor();
      })
      .disposed(disposeBag);

  if (const auto s = viewModel->data->creatingAlarm().sensitivity) {
    showLevel(*s);
    const float v = SensitivityVM::sliderForSensitivity(*s);
    applySliderValue(v);
    customSlider->setValue(v);
  }
  // Runs with or without a stored sensitivity; without one the swing uses the member defaults,
  // amplitude 0.1 and 0.5 s.
  restartPhoneAnimation();
  eventManager->logEvent("Opened Movement", os::Dictionary{});
}

void SensitivityVC::showLevel(float sensitivity) {
  lbl->setText(std::to_string(SensitivityVM::level(sensitivity)));
}

void SensitivityVC::mySlider(const std::shared_ptr<os::ui::UIControl>& sender) {
  if (auto slider = std::dynamic_pointer_cast<os::ui::UISlider>(sender))
    applySliderValue(slider->value());
}

void SensitivityVC::applySliderValue(float v) {
  // A swing already under way is left alone, so the amplitude and speed set below take effect when
  // restartPhoneAnimation next reads them.
  if (phoneAnimation->paused()) restartPhoneAnimation();
  amplitude = double(v * 0.01f + 0.1f);
  speed = swingDuration(v);
  // Maps value 1 to fully transparent and 6 to fully opaque; 2 gives 0.2.
  const double alpha = (double(v) - 1) / 5;
  circleBigView->setAlpha(alpha);
  circleMediumView->setAlpha(alpha);
  circleSmallView->setAlpha(alpha);
  std::weak_ptr<SensitivityVC> weak = sharedAs<SensitivityVC>();
  os::ui::UIView::animateWithDuration(kCircleTurn, [weak, v] {
    auto self = weak.lock();
    if (!self) return;
    // Angles are in radians, and the divisors differ so that the circles turn apart: value 10
    // gives 0.5, 1 and about 0.67.
    self->circleBigView->setTransform(os::ui::CGAffineTransformMakeRotation(v / 20));
    self->circleMediumView->setTransform(os::ui::CGAffineTransformMakeRotation(v / 10));
    self->circleSmallView->setTransform(os::ui::CGAffineTransformMakeRotation(v / 15));
  });
}

void SensitivityVC::restartPhoneAnimation() {
  phoneAnimation->setDuration(speed);
  // The two ends mirror each other: with amplitude 0.12 a swing to the right runs from -0.12 to
  // 0.12, and the next one runs back from 0.12, where the phone already is.
  phoneAnimation->setFromValue(rightDirection ? -amplitude : amplitude);
  phoneAnimation->setToValue(rightDirection ? amplitude : -amplitude);
  iphoneImage->layer()->pop_addAnimation(phoneAnimation, kPhoneAnimationKey);
}

// This callback keeps the loop going: without the restart the phone would stop after one swing.
// The finished flag is not consulted.
void SensitivityVC::pop_animationDidStop(const std::shared_ptr<os::ui::POPAnimation>&, bool) {
  rightDirection = !rightDirection;
  restartPhoneAnimation();
}

void SensitivityVC::openAlarmList() {
  showAlarmEditor();
}

void SensitivityVC::showAlarmEditor() {
  auto self = sharedAs<SensitivityVC>();
  // The view model's confirm() signals before it stores, so a direct push would open the editor
  // ahead of that last write; queuing lets the tap finish first. The strong self keeps the screen
  // alive until the block has run.
  os::dispatch::asyncMain(
      [self] { Navigation::pushScreen(self, TransitionKind::backward, Screen::creatingAlarm); });
}

}  // namespace app
