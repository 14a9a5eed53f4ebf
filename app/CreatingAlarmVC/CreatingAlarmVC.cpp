/*
 * Connects the alarm editor's controls to its view model and draws the edited alarm. viewDidLoad
 * does the one-time work: it styles the controls, sends taps, text and wheel turns into the view
 * model, and subscribes to the subjects through which the view model asks for a move. What depends
 * on the alarm is redrawn by refresh() on each appearance, except the OK button, which follows the
 * store's change stream. The subscriptions made here end with disposeBag, and the handlers look
 * the screen up through a weak pointer before they use it.
 */
#include "app/CreatingAlarmVC/CreatingAlarmVC.h"

#include "app/Common/ImageProvider.h"
#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "app/Common/NavigationBarDoable.h"
#include "os/dispatch/Dispatch.h"
#include "os/ui/NSAttributedString.h"
#include "os/ui/NSLayoutConstraint.h"
#include "os/ui/RxControls.h"
#include "os/ui/RxTableView.h"

namespace app {

namespace {
// Faded markers stay in place at this opacity, so the row keeps its layout while the indicator is
// shown.
constexpr double kConfiguredMarkerAlpha = 0.03;
constexpr os::ui::CGFloat kActionIconSide = 45;
// The indicators' right edge, from the right edge of their row.
constexpr os::ui::CGFloat kIndicatorRightInset = 20;

// Gives null when no image has that name; the test must come first because recolored takes a
// reference.
os::ui::UIImagePtr tinted(const std::string& name, const os::ui::UIColor& color) {
  auto image = os::ui::UIImage::imageNamed(name);
  return image ? ImageProvider::recolored(*image, color) : nullptr;
}

// Drops the recognizer that each tap event carries, leaving the bare Unit signal that the view
// model's bindSegmentTaps expects.
os::rx::Observable<os::rx::Unit> signals(
    const std::shared_ptr<os::ui::UITapGestureRecognizer>& gesture) {
  return os::ui::rxEvent(gesture).map(
      [](const std::shared_ptr<os::ui::UIGestureRecognizer>&) { return os::rx::Unit{}; });
}
}  // namespace

CreatingAlarmVC::CreatingAlarmVC()
    : viewModel(CreatingAlarmVM::create()),
      tap(std::make_shared<os::ui::UITapGestureRecognizer>()),
      movementGesture(std::make_shared<os::ui::UITapGestureRecognizer>()),
      actionGesture(std::make_shared<os::ui::UITapGestureRecognizer>()),
      timersGesture(std::make_shared<os::ui::UITapGestureRecognizer>()),
      mixpanelManager(std::make_shared<EventManager>()) {
  // Binding happens in the constructor so the outlet names are known before the interface file is
  // loaded and connected.
  bindOutlet(actionButton);
  bindOutlet(okButton);
  bindOutlet(settingsButton);
  bindOutlet(movementButton);
  bindOutlet(movementView);
  bindOutlet(actionView);
  bindOutlet(timersView);
  bindOutlet(bottomBar, false);
  bindOutlet(textFieldView);
  bindOutletCollection("segmentViews", segmentViews, false);
  bindOutlet(imageAction, false);
  bindOutlet(imageSettings);
  bindOutlet(imageSensitivity);
  bindOutlet(nameTextField);
  bindOutlet(movementDescriptionLabel);
  bindOutlet(actionDescriptionLabel);
  bindOutlet(timersDescriptionLabel);
  bindOutlet(picker1);
  bindOutlet(picker2);
  bindOutlet(picker3);
  bindOutlet(labelSensitivity);
  bindOutlet(labelAction);
  bindOutlet(labelTimers);
  bindOutlet(passwordLabel);
  bindOutlet(passwordLabelView);
  bindOutlet(actionStackView);
  bindOutletCollection("lineViews", lineViews, false);
}

void CreatingAlarmVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  // Sets the starting state from the alarm as it is now; later changes arrive through the
  // subscription made in bindViewModel.
  okButton->setHidden(!viewModel->data->creatingAlarm().isComplete());
  bindViewModel();
  setTitle(std::string("Alarm"));
  setupTexts();
  setupAppearance();
  bindNavigation();
  // A field without text counts as an empty name, so the view model handles plain strings only.
  viewModel->bindName(
      os::ui::rxText(nameTextField.require()).map([](const std::optional<std::string>& t) {
        return t.value_or("");
      }));

  std::weak_ptr<CreatingAlarmVC> weak = sharedAs<CreatingAlarmVC>();
  tap = std::make_shared<os::ui::UITapGestureRecognizer>();
  tap->addTarget(lifetimeToken(), [weak](const std::shared_ptr<os::ui::UIGestureRecognizer>&) {
    if (auto self = weak.lock()) self->hideKeyboard();
  });
  // Without this the recognizer would cancel touches on the controls beneath it, and a tap meant
  // for a button would only close the keyboard.
  tap->setCancelsTouchesInView(false);
  view()->addGestureRecognizer(tap);
  tap->setEnabled(true);

  setupBackButton();
  // The stored digits are selected before bindPickers subscribes to the wheels. A digit that came
  // through that subscription would count as an edit and clear the view model's pinUnread flag.
  showStoredPassword();
  bindPickers();
}

void CreatingAlarmVC::bindViewModel() {
  movementView->addGestureRecognizer(movementGesture);
  actionView->addGestureRecognizer(actionGesture);
  timersView->addGestureRecognizer(timersGesture);
  viewModel->bindOkTap(os::ui::rxTap(okButton.require()));
  // The order is movement, timers, action. All three have the same type, so a swapped pair would
  // still compile and open the wrong screens.
  viewModel->bindSegmentTaps(signals(movementGesture), signals(timersGesture),
                             signals(actionGesture));
  std::weak_ptr<CreatingAlarmVC> weak = sharedAs<CreatingAlarmVC>();
  // The store is shared and can outlive this screen, so a strong capture here would keep the
  // screen alive through the subscription.
  viewModel->data->creatingAlarmChanges
      .subscribe([weak](const Alarm& alarm) {
        if (auto self = weak.lock()) self->okButton->setHidden(!alarm.isComplete());
      })
      .disposed(disposeBag);
}

void CreatingAlarmVC::setupTexts() {
  labelSensitivity->setText(std::string("Movement"));
  labelAction->setText(std::string("Action"));
  labelTimers->setText(std::string("Timers"));
  timersDescriptionLabel->setText(std::string("Set timers to arm and disarm your alarm."));
  actionDescriptionLabel->setText(std::string("Behavior of your alarm."));
  movementDescriptionLabel->setText(std::string("Set movement force to trigger your alarm."));
}

void CreatingAlarmVC::setupAppearance() {
  view()->setBackgroundColor(backgroundBlack());
  // The text field is cast to UIView because a braced list in a range-for needs one element type.
  for (const auto& v : {textFieldView.require(),
                        std::static_pointer_cast<os::ui::UIView>(nameTextField.require())}) {
    v->setBackgroundColor(tileGray());
    v->layer()->setCornerRadius(15);
  }
  Look::styleButton({okButton.require()}, ViewStyle::style3);
  Look::styleLabel({actionDescriptionLabel.require(), timersDescriptionLabel.require(),
                    movementDescriptionLabel.require(), passwordLabel.require()},
                   LabelStyle::style2);
  Look::styleLabel({labelAction.require(), labelTimers.require(), labelSensitivity.require()},
                   LabelStyle::style9);
  nameTextField->setFont(appFont(25));
  nameTextField->setTextColor(os::ui::UIColor::whiteColor());
  os::ui::NSTextAttributes placeholder;
  placeholder.foregroundColor = backgroundBlack();
  nameTextField->setAttributedPlaceholder(
      os::ui::NSAttributedString("Type alarm name", placeholder));
  passwordLabel->setText(std::string("Set a password to disarm alarms."));
  passwordLabelView->setBackgroundColor(os::ui::UIColor::clearColor());
  passwordLabelView->layer()->setCornerRadius(10);
  for (const auto& line : lineViews) line->setBackgroundColor(midGrayHalf());
}

void CreatingAlarmVC::bindNavigation() {
  std::weak_ptr<CreatingAlarmVC> weak = sharedAs<CreatingAlarmVC>();
  // Calling move only picks the kind and target; the lambda it returns runs on each event. The
  // locked pointer keeps this screen alive during the push, which takes it off the stack and may
  // drop the last other reference to it.
  auto move = [weak](TransitionKind kind, Screen target) {
    return [weak, kind, target](const os::rx::Unit&) {
      if (auto self = weak.lock()) Navigation::pushScreen(self, kind, target);
    };
  };
  viewModel->openTriggerVCSubject.subscribe(move(TransitionKind::forward, Screen::sensitivity))
      .disposed(disposeBag);
  viewModel->openActionVCSubject.subscribe(move(TransitionKind::forward, Screen::action))
      .disposed(disposeBag);
  viewModel->openTimersVCSubject.subscribe(move(TransitionKind::forward, Screen::timers))
      .disposed(disposeBag);
  viewModel->openPreviousVCSubject.subscribe(move(TransitionKind::backward, Screen::alarmsList))
      .disposed(disposeBag);
}

void CreatingAlarmVC::setupBackButton() {
  std::weak_ptr<CreatingAlarmVC> weak = sharedAs<CreatingAlarmVC>();
  showBackButton(*this, [weak] {
    if (auto self = weak.lock()) self->showAlarmList();
  });
}

void CreatingAlarmVC::showStoredPassword() {
  const auto& digits = viewModel->passwordArray;
  // Wheels beyond the end of the PIN show 0: with the digits 1 and 2 stored, the third wheel
  // selects row 0. The digits are those read when the view model was built, since later wheel
  // turns do not update passwordArray.
  auto rowAt = [&](size_t i) { return i < digits.size() ? long(digits[i]) : 0L; };
  picker1->selectRow(rowAt(0), 0, true);
  picker2->selectRow(rowAt(1), 0, true);
  picker3->selectRow(rowAt(2), 0, true);
}

void CreatingAlarmVC::bindPickers() {
  // Tags each selected row with the wheel's position, because the merged stream no longer tells
  // which wheel it came from. Turning the second wheel to row 7 emits (1, 7).
  auto wheel = [](const std::shared_ptr<CirclePickerView>& picker, int position) {
    return os::ui::rxItemSelected(std::static_pointer_cast<os::ui::UIPickerView>(picker))
        .map([position](const std::pair<long, long>& sel) {
          return std::pair<int, long>(position, sel.first);
        });
  };
  viewModel->bindPasswordDigits(os::rx::Observable<std::pair<int, long>>::merge(
      {wheel(picker1.require(), 0), wheel(picker2.require(), 1), wheel(picker3.require(), 2)}));
}

void CreatingAlarmVC::viewWillAppear(bool) {
  refresh();
}

// Redraws what depends on the edited alarm, working from one copy of it. The order matters near
// the end: the marker opacities are read back from the indicators, so the indicators must be set
// first.
void CreatingAlarmVC::refresh() {
  const Alarm a = viewModel->data->creatingAlarm();
  nameTextField->setText(a.name.value_or(""));

  for (const auto& old : actionStackView->arrangedSubviews()) {
    // Taking a view out of the arranged list leaves it a subview of the stack, so it is also
    // removed from its superview; otherwise old icons would pile up with each appearance.
    actionStackView->removeArrangedSubview(old);
    old->removeFromSuperview();
  }
  const auto images = ImageProvider::actionImage(a.actions);
  for (const auto& image : images) {
    auto icon =
        os::ui::UIView::make<os::ui::UIImageView>(ImageProvider::recolored(*image, midGray()));
    icon->heightAnchor().constraintEqualToConstant(kActionIconSide)->setActive(true);
    icon->widthAnchor().constraintEqualToConstant(kActionIconSide)->setActive(true);
    actionStackView->addArrangedSubview(icon);
  }
  // The icons end where the other rows' indicators end, inside the margin.
  const os::ui::CGFloat count = static_cast<os::ui::CGFloat>(images.size());
  // Two icons with a spacing of 8 take 2 * 45 + 1 * 8 = 98 points, and in a row 335 wide they
  // start at 335 - 20 - 98 = 217. Zero icons need their own case, as the formula would give a
  // negative width of one spacing.
  const os::ui::CGFloat iconsWidth =
      count > 0 ? count * kActionIconSide + (count - 1) * actionStackView->spacing() : 0;
  os::ui::CGRect iconsFrame = actionStackView->frame();
  iconsFrame.origin.x = actionView->bounds().size.width - kIndicatorRightInset - iconsWidth;
  iconsFrame.size.width = iconsWidth;
  actionStackView->setFrame(iconsFrame);
  view()->layoutIfNeeded();

  // The image doubles as the "configured" flag for the movement segment, so it has to be null when
  // no sensitivity is set.
  imageSensitivity->setImage(a.sensitivity ? tinted("move", midGray()) : nullptr);
  imageSettings->setImage(tinted("timers", midGray()));
  // Despite the names, imageSettings and settingsButton are the indicator and marker of the timers
  // segment, which counts as configured only with both delays.
  imageSettings->setHidden(!(a.armDelay && a.disarmDelay));

  for (const auto& marker :
       {actionButton.require(), movementButton.require(), settingsButton.require()})
    marker->setImage(tinted("crossSm", tileGray()), os::ui::UIControlStateNormal);
  // Each marker is opaque while its segment is unset. The action segment has no single indicator
  // to read, so it goes by whether any icons were drawn.
  settingsButton->setAlpha(imageSettings->isHidden() ? 1.0 : kConfiguredMarkerAlpha);
  actionButton->setAlpha(images.empty() ? 1.0 : kConfiguredMarkerAlpha);
  movementButton->setAlpha(imageSensitivity->image() ? kConfiguredMarkerAlpha : 1.0);
}

void CreatingAlarmVC::viewDidAppear(bool) {
  mixpanelManager->logEvent("Opened Creating Alarm",
                            EventManager::alarmProperties(viewModel->data->creatingAlarm()));
  auto p2 = picker2.require();
  auto p3 = picker3.require();
  // Each wheel's nudge is started from the callback given to the one before it, in the order 1, 2,
  // 3. The lambdas hold the later wheels by shared pointer, so these stay valid until their turn.
  picker1->nudge([p2, p3] { p2->nudge([p3] { p3->nudge(); }); });
}

void CreatingAlarmVC::viewWillDisappear(bool) {
  removeFromParentViewController();
}

void CreatingAlarmVC::hideKeyboard() {
  // Ends editing for whichever field inside the view has the focus, and true makes it give up the
  // focus even if it would refuse.
  view()->endEditing(true);
}

void CreatingAlarmVC::showAlarmList() {
  // A strong pointer is wanted here: it keeps the screen alive until the queued move has run, and
  // is released with the block. Queuing lets the bar button's handler return before the move
  // replaces the screen that owns the button.
  auto self = sharedAs<CreatingAlarmVC>();
  os::dispatch::asyncMain(
      [self] { Navigation::pushScreen(self, TransitionKind::backward, Screen::alarmsList); });
}

}  // namespace app
