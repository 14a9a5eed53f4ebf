// SettingsVM: the fixed content of the settings and about screen: its five
// rows (battery, killApp, facebook, twitter, appstore) and its five hint
// pages (morvi, instruction, guardPhone, guardLaptop, guardCase) with their
// placement and texts.
#pragma once

#include <vector>

#include "app/SettingsVC/SettingsCellType.h"
#include "app/SettingsVC/SettingsHint.h"

namespace app {

class SettingsVM {
 public:
  SettingsVM();

  std::vector<SettingsCellType> cellTypes;
  std::vector<SettingsHint> hintImages;
};

}  // namespace app
