// registerAppClasses: makes the app's views known to interface files by their
// class names (the round controls, the number picker, the slider, the
// touch-feedback views, the option tile, the list row, the PIN pad, the
// countdown ring). Idempotent; the app's start code
// and tests call it before loading interface files.
#pragma once

namespace app {

void registerAppClasses();

}  // namespace app
