// UIScreen: the phone's one screen: 375 x 667 points at scale 2, and its
// brightness (0-1, starts at 0.5). Brightness observers (the simulator's
// dimming, a device layer) are told of every change, on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "os/ui/Geometry.h"

namespace os::ui {

class UIScreen {
 public:
  static std::shared_ptr<UIScreen> mainScreen();
  // Tests: a fresh main screen (brightness 0.5, no observers).
  static void resetMainScreen();

  CGRect bounds() const { return {0, 0, 375, 667}; }
  CGFloat scale() const { return 2; }
  CGFloat brightness() const { return brightness_; }
  // Clamped to 0-1.
  void setBrightness(CGFloat b);
  uint64_t addBrightnessObserver(std::function<void(CGFloat)> observer);
  void removeBrightnessObserver(uint64_t id);

 private:
  CGFloat brightness_ = 0.5;
  std::map<uint64_t, std::function<void(CGFloat)>> observers_;
  uint64_t next_ = 1;
};

}  // namespace os::ui
