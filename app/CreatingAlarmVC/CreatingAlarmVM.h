// CreatingAlarmVM: the alarm editor's view model. It holds no alarm of its
// own: the alarm being edited is the shared store's creatingAlarm.
//
// What a caller may rely on:
//  - The PIN being edited (`password`) is the stored PIN read at creation,
//    or the default PIN when none is stored; passwordArray holds its digits
//    (0 for a character that is not a digit) for the wheels' first positions.
//    A stored PIN that cannot be read for now shows as the fallback PIN, and
//    unless a wheel is turned the tap on OK leaves the stored PIN as it is.
//  - bindPasswordDigits(): each (wheel, row) replaces that one character of
//    the PIN; a wheel past the PIN's end resets it to the fallback PIN.
//  - bindName() skips the field's first text and writes every later text
//    (the empty one too) into the store's alarm, which publishes it.
//  - bindOkTap(): each tap makes the PIN the password global (the empty
//    text, which stores nothing, for an unread PIN no wheel changed), saves the
//    alarm through the store (which stores the list and the PIN and sends
//    "Alarm Created"), then signals openPreviousVCSubject.
//  - bindSegmentTaps(): movement, timers and action taps become the open
//    signals of the sensitivity, timers and action screens.
// Make it with create(); subscriptions hold it weakly. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/AlarmsData.h"
#include "app/core/UserDefaultManager.h"
#include "os/rx/Rx.h"

namespace app {

class CreatingAlarmVM : public std::enable_shared_from_this<CreatingAlarmVM> {
 public:
  static std::shared_ptr<CreatingAlarmVM> create();
  CreatingAlarmVM();

  void bindSegmentTaps(const os::rx::Observable<os::rx::Unit>& movement,
                       const os::rx::Observable<os::rx::Unit>& timers,
                       const os::rx::Observable<os::rx::Unit>& action);
  void bindOkTap(const os::rx::Observable<os::rx::Unit>& taps);
  void bindName(const os::rx::Observable<std::string>& names);
  void bindPasswordDigits(const os::rx::Observable<std::pair<int, long>>& digits);
  void setPasswordDigit(int position, long row);
  static std::vector<int> passwordDigits(const std::string& text);

  os::rx::PublishSubject<os::rx::Unit> openPreviousVCSubject;
  os::rx::PublishSubject<os::rx::Unit> openTriggerVCSubject;
  os::rx::PublishSubject<os::rx::Unit> openActionVCSubject;
  os::rx::PublishSubject<os::rx::Unit> openTimersVCSubject;
  os::rx::BehaviorSubject<bool> okButtonVisible{false};
  os::rx::DisposeBag disposeBag;
  std::string password;
  UserDefaultManager userDefaultsManager;
  std::shared_ptr<AlarmsData> data;
  std::vector<int> passwordArray;
  // The stored PIN could not be read at creation, and no wheel changed the
  // one shown: a save must not store it over the real one.
  bool pinUnread = false;

 private:
  void bindCreatingAlarm();
  void saveAndClose();
};

}  // namespace app
