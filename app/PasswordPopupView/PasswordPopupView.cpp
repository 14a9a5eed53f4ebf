/*
 * Joins a keypad with three digit places to a view model by streams. The constructor registers the
 * outlets and the key action; once the interface is set up, fonts are applied and the streams
 * connected. Presses go out through characterSentSubject, and the model's subjects come back to
 * clear or fill the places.
 */
#include "app/PasswordPopupView/PasswordPopupView.h"

#include "app/Common/Look.h"

namespace app {

namespace {
constexpr os::ui::CGFloat kDigitFontSize = 35.0;
}

PasswordPopupView::PasswordPopupView(const os::ui::CGRect& frame)
    : NibView(frame), viewModel(std::make_shared<PasswordPopupVM>()) {
  bindOutlet(contentView);
  bindOutletCollection("inputButtons", inputButtons);
  bindOutlet(passLabel1);
  bindOutlet(passLabel2);
  bindOutlet(passLabel3);
  registerAction("inputButtons:", [this](const std::shared_ptr<os::ui::NSObject>& sender) {
    inputButtonPressed(std::dynamic_pointer_cast<os::ui::UIButton>(sender));
  });
}

void PasswordPopupView::didSetupNibView() {
  setupAppearance();
  bindViewModel();
}

void PasswordPopupView::setupAppearance() {
  contentView->setBackgroundColor(os::ui::UIColor::blackColor());
  for (const auto& label : {passLabel1.require(), passLabel2.require(), passLabel3.require()})
    label->setFont(appFont(kDigitFontSize));
  for (const auto& key : inputButtons)
    if (key->titleLabel()) key->titleLabel()->setFont(appFont(kDigitFontSize));
}

void PasswordPopupView::bindViewModel() {
  viewModel->bind(characterSentSubject);
  viewModel->disarmAlarmSubject.bind(disarmSubject.asObserver()).disposed(disposeBag);
  // The view owns both the model and the bag, so strong captures in these subscriptions would form
  // a cycle and keep the view alive.
  std::weak_ptr<PasswordPopupView> weak = sharedAs<PasswordPopupView>();
  viewModel->clearLabelsSubject
      .subscribe([weak](const os::rx::Unit&) {
        if (auto self = weak.lock()) self->clearPassLabels();
      })
      .disposed(disposeBag);
  viewModel->digitsSubject
      .subscribe([weak](const std::vector<std::string>& characters) {
        if (auto self = weak.lock()) self->showDigit(characters);
      })
      .disposed(disposeBag);
}

void PasswordPopupView::inputButtonPressed(const std::shared_ptr<os::ui::UIButton>& key) {
  // A null key (the action's sender was not a button) or one without a title still sends an empty
  // string, so no press is swallowed here.
  std::string text;
  if (key && key->titleLabel() && key->titleLabel()->text()) text = *key->titleLabel()->text();
  characterSentSubject.onNext(text);
}

void PasswordPopupView::clearPassLabels() {
  passLabel1->setText(std::string());
  passLabel2->setText(std::string());
  passLabel3->setText(std::string());
}

// The list's length picks the place and its last entry is drawn: {"4", "7"} writes "7" to the
// second place and leaves the first as it was. An empty list, or one longer than three, changes
// nothing.
void PasswordPopupView::showDigit(const std::vector<std::string>& characters) {
  switch (characters.size()) {
    case 1:
      passLabel1->setText(characters[0]);
      break;
    case 2:
      passLabel2->setText(characters[1]);
      break;
    case 3:
      passLabel3->setText(characters[2]);
      break;
    default:
      break;
  }
}

}  // namespace app
