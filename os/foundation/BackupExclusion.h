// os::BackupExclusion: the "excluded from backup" resource value of a file
// (the platform's NSURLIsExcludedFromBackupKey).
//
// What a caller may rely on:
//  - The flag is kept with the file itself, as the extended attribute
//    "user.morvi.excluded-from-backup" ("1"), so it follows renames and goes
//    away with the file. A backup tool of this system skips flagged files.
//  - isExcludedFromBackup() answers false for a file without the attribute;
//    nullopt and an error (NSCocoaErrorDomain, file codes as in
//    FileManager.h: 4 / 260 no such file, 512 write failed) when the file is
//    missing or its attributes cannot be read or written.
#pragma once

#include <optional>
#include <string>

#include "os/foundation/Error.h"

namespace os {

class BackupExclusion {
 public:
  static std::optional<bool> isExcludedFromBackup(const std::string& path,
                                                  ErrorPtr* error = nullptr);
  static bool setExcludedFromBackup(const std::string& path, bool excluded,
                                    ErrorPtr* error = nullptr);
};

}  // namespace os
