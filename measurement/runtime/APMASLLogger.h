// APMASLLogger: the monitor's console output through the utility library's
// logger. Each line carries the code as "I-ACS%06ld" under the given tag, at
// the logger level of the monitor level (0-2 error, 3-5 warning, 6 notice,
// 7 debug, above 7 warning); debug lines are forced through. A "%" in the
// message prints literally; GULLogger escapes the line, once.
#pragma once

#include "measurement/runtime/APMLogging.h"
#include "os/rarivu/GULLogger.h"

class APMASLLogger : public APMLogging {
 public:
  void logMessage(const std::string& message, const std::string& logTag, int64_t messageCode,
                  int level) override;

  static GULLoggerLevel GULLoggerLevelFromLogLevel(int level);
  // "I-ACS" and the code in six digits (24000 gives "I-ACS024000").
  static std::string messageCodeString(int64_t messageCode);
};
