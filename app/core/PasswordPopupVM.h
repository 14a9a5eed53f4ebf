// PasswordPopupVM: the logic of the PIN pad shown when an armed alarm is
// triggered.
//
// What a caller may rely on:
//  - correctPass is read once, at creation: the stored PIN (PinStore), or the
//    default PIN when none is stored. A stored PIN that cannot be read for
//    now leaves it empty, and it is read again at each key press until it
//    is read: meanwhile no entry disarms.
//  - Per key press: a new entry first asks the view to clear its labels
//    (clearLabelsSubject); the key's text is appended; the entry is compared
//    with the PIN; digitsSubject emits the entry's characters; at three or more
//    characters the entry starts over.
//  - A matching entry disarms 0.1 s later on the main queue: disarmAlarmSubject
//    emits, "Alarm Disarmed" is sent with the active alarm's properties, and
//    the alarm state becomes disarmed (the state also when the model is gone).
//    Mismatches do nothing. An empty PIN matches nothing.
// Make it with std::make_shared (bind() holds it weakly). Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/core/AlarmsData.h"
#include "app/core/EventManager.h"
#include "app/core/UserDefaultManager.h"
#include "os/rx/Rx.h"

namespace app {

inline constexpr double kPasswordAcceptDelay = 0.1;

class PasswordPopupVM : public std::enable_shared_from_this<PasswordPopupVM> {
 public:
  PasswordPopupVM();

  void bind(const os::rx::Observable<std::string>& keyPresses);

  os::rx::PublishSubject<os::rx::Unit> disarmAlarmSubject;
  // One string per character (UTF-8 code point) of the entry.
  os::rx::PublishSubject<std::vector<std::string>> digitsSubject;
  os::rx::PublishSubject<os::rx::Unit> clearLabelsSubject;
  os::rx::DisposeBag disposeBag;
  std::string correctPass;
  std::string currentPassword;
  UserDefaultManager defaults;
  std::shared_ptr<EventManager> eventManager;
  std::shared_ptr<AlarmsData> data;

 private:
  void handleDigit(const std::string& digit);
  void checkPassword();
  void acceptPassword();
};

}  // namespace app
