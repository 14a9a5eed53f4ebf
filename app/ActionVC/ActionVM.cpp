/*
 * Holds the choice of alarm actions in three tiles and moves it between them and the alarm being
 * edited. create() reads the alarm to preselect the tiles, each tile tap recomputes whether
 * anything is selected, and OK writes the selection back before asking the screen to leave.
 */
#include "app/ActionVC/ActionVM.h"

#include <algorithm>

namespace app {

namespace {
// Paired with choosingVMs by index, so both lists must keep the same order.
constexpr Action kTileActions[] = {Action::ring, Action::flashlight, Action::vibration};
}

std::shared_ptr<ActionVM> ActionVM::create() {
  auto vm = std::make_shared<ActionVM>();
  // Subscriptions are made here and not in the constructor, because a weak pointer to the object
  // exists only once a shared_ptr owns it.
  std::weak_ptr<ActionVM> weak = vm;
  for (const auto& tile : vm->choosingVMs) {
    tile->isTapped()
        .subscribe([weak](const os::rx::Unit&) {
          auto self = weak.lock();
          if (!self) return;
          self->okButtonVisibility.onNext(!self->selectedActions().empty());
          self->eventToChoosinvVMs.onNext({});
        })
        .disposed(vm->disposeBag);
  }
  // An absent list selects nothing; a list holding just vibration gives false, false, true.
  const auto& actions = vm->data->creatingAlarm().actions;
  for (size_t i = 0; i < vm->choosingVMs.size(); i++) {
    const bool has =
        actions && std::find(actions->begin(), actions->end(), kTileActions[i]) != actions->end();
    vm->choosingVMs[i]->setIsSelectedVM(has);
  }
  return vm;
}

ActionVM::ActionVM()
    : data(AlarmsData::shared()),
      firstVM(std::make_shared<ChoosingVM>(1, "Ring", "sm_ring_big", "sm_ring_big")),
      secondVM(std::make_shared<ChoosingVM>(2, "Flash", "sm_flash_big", "sm_flash_big")),
      thirdVM(std::make_shared<ChoosingVM>(3, "Vibration", "ic_vibration", "ic_vibration")) {
  choosingVMs = {firstVM, secondVM, thirdVM};
}

std::vector<Action> ActionVM::selectedActions() const {
  std::vector<Action> selected;
  for (size_t i = 0; i < choosingVMs.size() && i < std::size(kTileActions); i++)
    if (choosingVMs[i]->isSelectedVM()) selected.push_back(kTileActions[i]);
  return selected;
}

void ActionVM::bindOkTap(const os::rx::Observable<os::rx::Unit>& taps) {
  std::weak_ptr<ActionVM> weak = weak_from_this();
  taps.subscribe([weak](const os::rx::Unit&) {
        auto self = weak.lock();
        if (!self) return;
        Alarm alarm = self->data->creatingAlarm();
        alarm.actions = self->selectedActions();
        self->data->setCreatingAlarm(alarm);
        // Read again after the first publication, so the trigger is added to what the store holds
        // now and a change made by a subscriber is kept.
        alarm = self->data->creatingAlarm();
        alarm.trigger = Trigger::movement;
        self->data->setCreatingAlarm(alarm);
        self->openPreviousVCSubject.onNext({});
      })
      .disposed(disposeBag);
}

}  // namespace app
