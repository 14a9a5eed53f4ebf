// SettingsCellType: the five rows of the settings screen, in display order
// (raw values 0-4): two tips (battery, killApp) and three links (facebook,
// twitter, appstore).
#pragma once

#include <cstdint>

namespace app {

enum class SettingsCellType : uint8_t {
  battery = 0,
  killApp = 1,
  facebook = 2,
  twitter = 3,
  appstore = 4
};

}  // namespace app
