/*
 * Holds the editor's working PIN and turns the screen's input into changes of the shared alarm
 * store. Name edits are written to the store at once, while wheel turns change only the local PIN
 * until OK passes it on and saves the alarm. Segment taps and a finished save go out through the
 * open... subjects, which the screen subscribes to and answers with a move. The bind methods need
 * the object to be owned by a shared_ptr, because they take weak pointers to it.
 */
#include "app/CreatingAlarmVC/CreatingAlarmVM.h"

#include "app/core/PinStore.h"

namespace app {

// Use this to build one: the constructor alone leaves okButtonVisible without its subscription to
// the store.
std::shared_ptr<CreatingAlarmVM> CreatingAlarmVM::create() {
  auto vm = std::make_shared<CreatingAlarmVM>();
  vm->bindCreatingAlarm();
  return vm;
}

CreatingAlarmVM::CreatingAlarmVM() : data(AlarmsData::shared()) {
  password = PinStore::pinOrDefault();
  // An empty result is treated as a PIN that could not be read. The wheels then show the fallback,
  // and pinUnread records that these digits were not chosen by anyone.
  if (password.empty()) {
    password = PinStore::fallbackPin();
    pinUnread = true;
  }
  passwordArray = passwordDigits(password);
}

void CreatingAlarmVM::bindCreatingAlarm() {
  // Capturing the subject itself means the handler needs no pointer to the view model.
  auto visible = okButtonVisible;
  data->creatingAlarmChanges
      .subscribe([visible](const Alarm& alarm) { visible.onNext(alarm.isComplete()); })
      .disposed(disposeBag);
}

std::vector<int> CreatingAlarmVM::passwordDigits(const std::string& text) {
  std::vector<int> digits;
  // A character that is no digit becomes 0 instead of being dropped, so the positions still match
  // the wheels: "1a3" gives 1, 0, 3.
  for (char c : text) digits.push_back(c >= '0' && c <= '9' ? c - '0' : 0);
  return digits;
}

void CreatingAlarmVM::bindSegmentTaps(const os::rx::Observable<os::rx::Unit>& movement,
                                      const os::rx::Observable<os::rx::Unit>& timers,
                                      const os::rx::Observable<os::rx::Unit>& action) {
  std::weak_ptr<CreatingAlarmVM> weak = weak_from_this();
  movement
      .subscribe([weak](const os::rx::Unit&) {
        if (auto self = weak.lock()) self->openTriggerVCSubject.onNext({});
      })
      .disposed(disposeBag);
  timers.bind(openTimersVCSubject.asObserver()).disposed(disposeBag);
  action.bind(openActionVCSubject.asObserver()).disposed(disposeBag);
}

void CreatingAlarmVM::bindOkTap(const os::rx::Observable<os::rx::Unit>& taps) {
  std::weak_ptr<CreatingAlarmVM> weak = weak_from_this();
  taps.subscribe([weak](const os::rx::Unit&) {
        auto self = weak.lock();
        if (!self) {
          setPasswordGlobal(PinStore::fallbackPin());
          return;
        }
        self->saveAndClose();
      })
      .disposed(disposeBag);
}

void CreatingAlarmVM::saveAndClose() {
  // An unread PIN that no wheel has changed is passed on as an empty string, so the fallback
  // digits on the wheels are not handed over as a choice. The PIN and the alarm are both dealt
  // with before the event that makes the screen leave.
  setPasswordGlobal(pinUnread ? std::string() : password);
  data->saveCreatingAlarm();
  openPreviousVCSubject.onNext({});
}

void CreatingAlarmVM::bindName(const os::rx::Observable<std::string>& names) {
  std::weak_ptr<CreatingAlarmVM> weak = weak_from_this();
  // The first value is the field's text at binding time, before refresh() has filled it in.
  // Letting it through would overwrite the name in the store.
  names.skip(1)
      .subscribe([weak](const std::string& name) {
        auto self = weak.lock();
        if (!self) return;
        // The whole alarm is read, changed and written back, so the other fields keep their
        // values.
        Alarm alarm = self->data->creatingAlarm();
        alarm.name = name;
        self->data->setCreatingAlarm(alarm);
      })
      .disposed(disposeBag);
}

void CreatingAlarmVM::bindPasswordDigits(const os::rx::Observable<std::pair<int, long>>& digits) {
  std::weak_ptr<CreatingAlarmVM> weak = weak_from_this();
  digits
      .subscribe([weak](const std::pair<int, long>& d) {
        if (auto self = weak.lock()) self->setPasswordDigit(d.first, d.second);
      })
      .disposed(disposeBag);
}

void CreatingAlarmVM::setPasswordDigit(int position, long row) {
  const std::string digit = std::to_string(row);
  // One turn is enough to make the PIN count as chosen; the wheels left alone keep the digits they
  // show.
  pinUnread = false;
  // The PIN is digits, one UTF-16 unit each; a position past its end cannot
  // be edited.
  if (position < 0 || size_t(position) >= password.size()) {
    password = PinStore::fallbackPin();
    return;
  }
  // With "123", position 1 and row 7 this gives "173". One character is replaced by the row's
  // text, so the length holds for rows 0 to 9.
  password.replace(size_t(position), 1, digit);
}

}  // namespace app
