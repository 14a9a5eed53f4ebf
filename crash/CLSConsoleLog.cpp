#include "crash/CLSConsoleLog.h"

#include "kit/FABLog.h"
#include "os/foundation/Strings.h"

// FABLogLine escapes the line (once): it goes in as it is.
void CLSConsoleLog(const std::string& line) {
  FABLogLine(line);
}
