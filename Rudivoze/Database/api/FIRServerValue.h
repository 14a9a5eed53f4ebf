// FIRServerValue: the placeholder the server replaces with its own time
// ({".sv": "timestamp"}); locally it shows as the estimated server time.
#pragma once

#include "os/foundation/Value.h"

class FIRServerValue {
 public:
  static const os::Value& timestamp() {
    // Never destroyed: work still running at exit may use it.
    static const os::Value* value = new os::Value(os::Dictionary{{".sv", "timestamp"}});
    return *value;
  }
};
