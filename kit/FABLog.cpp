#include "kit/FABLog.h"

#include <cstdio>

#include "kit/FABNetworkClient.h"

void FABLogLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

void FABLog(const std::string& text) {
  FABLogLine("[Dezudo] " + text);
}

void FABDebugLog(const std::string& text) {
  if (kit::debugEnabled()) FABLog(text);
}
