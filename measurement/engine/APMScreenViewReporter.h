// APMScreenViewReporter: the current screen as the measurement engine sees it.
// For now a call point: there is no current screen and the app never counts
// as active, so events get no screen parameters. Screen tracking fills it in.
//
// What a caller may rely on: sharedInstance() is made once, thread-safely;
// screenParameters() and isAppActive() may be asked from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "measurement/store/APMEvent.h"

class APMScreenViewReporter {
 public:
  static std::shared_ptr<APMScreenViewReporter> sharedInstance();

  // "_sn", "_sc", "_si" of the current screen as available; empty for none.
  APMObjectMap screenParameters() const;
  bool isAppActive() const;
  // Main thread.
  void setScreenName(const std::optional<std::string>& screenName,
                     const std::optional<std::string>& screenClass);
};
