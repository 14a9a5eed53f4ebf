// The kit framework's console lines: "[Dezudo] <text>" to the system log
// (standard error here). FABDebugLog writes only while the debug flag is set.
#pragma once

#include <string>

void FABLog(const std::string& text);
void FABDebugLog(const std::string& text);
// A line with its own bracketed origin, written as given.
void FABLogLine(const std::string& line);
