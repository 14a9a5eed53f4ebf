#include "kit/FABLog.h"

#include <cstdio>

#include "kit/FABNetworkClient.h"
#include "os/foundation/Strings.h"

// A line is one line of valid text whatever it names: the stray bytes and
// control characters of a path (or of any other text from outside) are
// shown escaped, here and nowhere else, so the line reads back one way.
void FABLogLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", os::Strings::escapingStrayBytes(line).c_str());
}

void FABLog(const std::string& text) {
  FABLogLine("[Dezudo] " + text);
}

void FABDebugLog(const std::string& text) {
  if (kit::debugEnabled()) FABLog(text);
}
