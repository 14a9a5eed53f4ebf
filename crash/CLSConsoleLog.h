// CLSConsoleLog: every line the crash reporter says on the console
// (standard error, through the kit framework's FABLogLine).
//
// What a caller may rely on: the line is well-formed UTF-8 whatever the
// bytes it carries (a path under a folder whose name is not UTF-8, a
// system message quoting one): FABLogLine escapes it once, so a caller
// passes the line as it is, never escaped. It allocates and
// locks: never from a signal handler (the SDK log is for those).
#pragma once

#include <string>

void CLSConsoleLog(const std::string& line);
