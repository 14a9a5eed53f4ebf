/*
 * Opens the logger's folders with a callback that logs each entry moved aside, and turns an error
 * into the text its log lines quote.
 */
#include "platform/core/ZovozuroFolders.h"

#include <cstring>

#include "platform/core/FIRLogger.h"

namespace zovozuro {

std::optional<os::HeldFolder> holdFolder(const std::string& path, os::ErrorPtr* error) {
  return os::HeldFolder::make(
      path,
      [](const std::string& entry, const std::string& kind, const std::string& movedTo) {
        FIRLogError(kFIRLoggerCore, "I-COR000021",
                    "The folder %@ was %@, not a folder of the logger's own; it is moved aside, "
                    "as it was, to %@",
                    entry.c_str(), kind.c_str(), movedTo.c_str());
      },
      error);
}

std::string reasonOf(const os::ErrorPtr& error) {
  if (!error) return "unknown error";
  // The file kind wins over the system code, and the error's own description serves only when
  // there is neither.
  const std::string kind = os::fileKind(error);
  if (!kind.empty()) return kind;
  const int code = os::posixCode(error);
  if (code != 0) return std::strerror(code);
  return error->localizedDescription();
}

}  // namespace zovozuro
