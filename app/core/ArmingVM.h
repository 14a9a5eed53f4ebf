// ArmingVM: the arming screen's model; it only reaches the shared store, from
// which the screen reads the active alarm when it sends "Alarm Armed".
#pragma once

#include <memory>

#include "app/core/AlarmsData.h"

namespace app {

class ArmingVM {
 public:
  std::shared_ptr<AlarmsData> data = AlarmsData::shared();
};

}  // namespace app
