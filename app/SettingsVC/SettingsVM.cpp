/*
 * Fills both lists once, at construction. SettingsVC walks them in order, so the order here is the
 * order on screen, and their sizes set the page count and the rows' height.
 */
#include "app/SettingsVC/SettingsVM.h"

namespace app {

SettingsVM::SettingsVM()
    : cellTypes{SettingsCellType::battery, SettingsCellType::killApp, SettingsCellType::facebook,
                SettingsCellType::twitter, SettingsCellType::appstore} {
  using K = SettingsHint::Kind;
  // Takes v before h and sets both, as buildHintPages stops at a hint lacking either.
  auto hint = [](K kind, int v, int h, const char* text) {
    return SettingsHint{kind, HintContent{{v, h}, text}};
  };
  hintImages = {
      hint(K::morvi, 25, 0,
           "It's me, your guard. But you can call me Morvi! I will protect your phone. Here you "
           "have some tips!"),
      hint(K::instruction, 20, -5, ""),
      hint(K::guardPhone, 20, 30, "Left your phone anywhere you suspect it can be touched."),
      hint(K::guardLaptop, 20, 30,
           "You can also put your phone on your equipment to protect it..."),
      hint(K::guardCase, 20, 0, "...or put it in your suitcase. It will also be guarded! "),
  };
}

}  // namespace app
