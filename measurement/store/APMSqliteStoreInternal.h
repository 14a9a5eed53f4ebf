// Private to the APMSqliteStore*.cpp files: the small helpers the parts of
// the store share. Nothing outside them includes it.
#pragma once

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

#include "measurement/runtime/APMError.h"
#include "measurement/runtime/APMMonitor.h"
#include "os/foundation/Error.h"

struct sqlite3;

namespace apm_sqlite_store {

inline APMMonitor& storeMonitor() {
  return *APMMonitor::shared();
}

// The folder a file path names its file in ("." for none, "/" at the root).
inline std::string parentFolder(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return slash == 0 ? "/" : ".";
  return path.substr(0, slash);
}

inline bool containsNoCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// One check an operation makes of its arguments: whether the fault is there,
// and the message that reports it.
struct ArgumentFault {
  bool present;
  std::string_view message;
};

// The checks an operation makes before it touches the file, in their order:
// the first fault present is error 1 with its message. True when none is.
inline bool checkArguments(std::initializer_list<ArgumentFault> faults, os::ErrorPtr* error) {
  for (const auto& fault : faults) {
    if (fault.present) {
      APMMakeErrorWithCode(error, 1, fault.message);
      return false;
    }
  }
  return true;
}

// The same, then a closed connection (no handle) as error 2 with
// `closedMessage`.
inline bool checkArguments(std::initializer_list<ArgumentFault> faults, const sqlite3* handle,
                           std::string_view closedMessage, os::ErrorPtr* error) {
  if (!checkArguments(faults, error)) return false;
  if (handle == nullptr) {
    APMMakeErrorWithCode(error, 2, closedMessage);
    return false;
  }
  return true;
}

}  // namespace apm_sqlite_store
