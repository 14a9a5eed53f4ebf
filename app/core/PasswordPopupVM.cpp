/*
 * Collects key presses into an entry, compares it with the PIN and disarms the alarm after a short
 * delay. bind() feeds each key to handleDigit(), which extends currentPassword, has
 * checkPassword() compare it and schedule acceptPassword(), then emits the characters and may
 * reset the entry.
 */
#include "app/core/PasswordPopupVM.h"

#include "app/core/PinStore.h"
#include "os/dispatch/Dispatch.h"

namespace app {
namespace {
// The lead byte of each UTF-8 sequence gives its length: bytes 61 E2 82 AC yield a one-byte and a
// three-byte string. A stray continuation byte counts as one character, and substr() shortens a
// sequence cut off at the end.
std::vector<std::string> characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}
}  // namespace

PasswordPopupVM::PasswordPopupVM()
    : correctPass(PinStore::pinOrDefault()),
      eventManager(std::make_shared<EventManager>()),
      data(AlarmsData::shared()) {}

void PasswordPopupVM::bind(const os::rx::Observable<std::string>& keyPresses) {
  // weak_from_this() does not throw for an object without a shared_ptr owner; it gives an empty
  // pointer, and key presses are then ignored.
  std::weak_ptr<PasswordPopupVM> weak = weak_from_this();
  keyPresses
      .subscribe([weak](const std::string& key) {
        if (auto self = weak.lock()) self->handleDigit(key);
      })
      .disposed(disposeBag);
}

void PasswordPopupVM::handleDigit(const std::string& digit) {
  if (currentPassword.empty()) clearLabelsSubject.onNext({});
  currentPassword += digit;
  // The comparison must come before the reset below: with PIN "123" the entry matches on the third
  // key and is cleared in the same call.
  checkPassword();
  auto chars = characters(currentPassword);
  digitsSubject.onNext(chars);
  if (chars.size() >= 3) currentPassword.clear();
}

void PasswordPopupVM::checkPassword() {
  if (correctPass.empty()) correctPass = PinStore::pinOrDefault();
  if (correctPass.empty() || correctPass != currentPassword) return;
  std::weak_ptr<PasswordPopupVM> weak = weak_from_this();
  os::dispatch::afterMain(kPasswordAcceptDelay, [weak] {
    if (auto self = weak.lock()) {
      self->acceptPassword();
    } else {
      setAlarmState(AlarmState::disarmed);
    }
  });
}

void PasswordPopupVM::acceptPassword() {
  disarmAlarmSubject.onNext({});
  eventManager->logEvent("Alarm Disarmed", EventManager::alarmProperties(data->activeAlarm));
  setAlarmState(AlarmState::disarmed);
}

}  // namespace app
