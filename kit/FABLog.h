// The kit framework's console lines: "[Dezudo] <text>" to the system log
// (standard error here). FABDebugLog writes only while the debug flag is set.
//
// FABLogLine escapes the whole line, exactly once
// (os::Strings::escapingStrayBytes), as it writes it: every caller, the
// crash reporter's CLSConsoleLog among them, passes paths and system
// reasons as they are, never escaped.
#pragma once

#include <string>

void FABLog(const std::string& text);
void FABDebugLog(const std::string& text);
// A line with its own bracketed origin, written as given but escaped.
void FABLogLine(const std::string& line);
