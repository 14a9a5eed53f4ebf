#include "os/ui/UIScreen.h"

#include <algorithm>

namespace os::ui {

namespace {
// Never destroyed: threads that live as long as the process (the tracker's)
// read the screen's size while static objects are being destroyed.
std::shared_ptr<UIScreen>& mainScreenSlot() {
  static auto* s = new std::shared_ptr<UIScreen>(std::make_shared<UIScreen>());
  return *s;
}
}  // namespace

std::shared_ptr<UIScreen> UIScreen::mainScreen() {
  return mainScreenSlot();
}
void UIScreen::resetMainScreen() {
  mainScreenSlot() = std::make_shared<UIScreen>();
}

void UIScreen::setBrightness(CGFloat b) {
  brightness_ = std::clamp<CGFloat>(b, 0, 1);
  auto obs = observers_;
  for (auto& [id, fn] : obs) fn(brightness_);
}

uint64_t UIScreen::addBrightnessObserver(std::function<void(CGFloat)> observer) {
  uint64_t id = next_++;
  observers_[id] = std::move(observer);
  return id;
}

void UIScreen::removeBrightnessObserver(uint64_t id) {
  observers_.erase(id);
}

}  // namespace os::ui
