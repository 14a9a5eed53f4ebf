#include "crash/CLSConsoleLog.h"

#include "kit/FABLog.h"
#include "os/foundation/Strings.h"

void CLSConsoleLog(const std::string& line) {
  FABLogLine(os::Strings::escapingStrayBytes(line));
}
