/*
 * Wires the action screen: the view model's tiles become rows of the stack, OK taps go into the
 * view model, and its subjects come back to show OK or to leave. Both OK and back end in
 * openAlarmList().
 */
#include "app/ActionVC/ActionVC.h"

#include <cstdio>

#include "app/Common/Look.h"
#include "app/Common/Navigation.h"
#include "app/Common/NavigationBarDoable.h"
#include "os/dispatch/Dispatch.h"
#include "os/ui/RxControls.h"

namespace app {

ActionVC::ActionVC()
    : viewModel(ActionVM::create()), eventManager(std::make_shared<EventManager>()) {
  bindOutlet(okButton);
  bindOutlet(stackView);
}

void ActionVC::viewDidLoad() {
  UIViewController::viewDidLoad();
  setTitle(std::string("Actions"));
  for (const auto& tile : viewModel->choosingVMs) {
    std::printf("%s\n", tile->description().c_str());
    tile->setStartValuesSubject.onNext({});
    stackView->addArrangedSubview(tile->makeView());
  }

  viewModel->bindOkTap(os::ui::rxTap(okButton.require()));
  // The screen owns the view model, whose subjects hold these closures, so a strong capture would
  // keep the screen alive in a cycle.
  std::weak_ptr<ActionVC> weak = sharedAs<ActionVC>();
  viewModel->okButtonVisibility
      .subscribe([weak](bool visible) {
        if (auto self = weak.lock()) self->okButton->setHidden(!visible);
      })
      .disposed(disposeBag);
  viewModel->openPreviousVCSubject
      .subscribe([weak](const os::rx::Unit&) {
        if (auto self = weak.lock()) self->openAlarmList();
      })
      .disposed(disposeBag);

  showBackButton(*this, [weak] {
    if (auto self = weak.lock()) self->openAlarmList();
  });

  Look::styleButton({okButton.require()}, ViewStyle::style3);
  view()->setBackgroundColor(backgroundBlack());
  // A PublishSubject does not replay, so nothing sent while create() preselected the tiles reaches
  // this screen, and OK starts hidden even when the alarm already has actions.
  okButton->setHidden(true);
  eventManager->logEvent("Opened Action", os::Dictionary{});
}

void ActionVC::openAlarmList() {
  // The strong capture keeps the screen alive until the queued push has run.
  auto self = sharedAs<ActionVC>();
  os::dispatch::asyncMain(
      [self] { Navigation::pushScreen(self, TransitionKind::backward, Screen::creatingAlarm); });
}

}  // namespace app
