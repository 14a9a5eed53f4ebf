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
//  - The flag is read and set through the entry itself, opened as the app's
//    own files are (see OwnFile.h): a file of our own or a folder. A link
//    (never what it leads to), a FIFO or a file with a second name fails,
//    with its kind under kFileKindErrorKey.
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
  // The same, for the entry `name` of the open folder `folder` (errors name
  // `path`).
  static std::optional<bool> isExcludedFromBackupAt(int folder, const std::string& name,
                                                    const std::string& path,
                                                    ErrorPtr* error = nullptr);
  static bool setExcludedFromBackupAt(int folder, const std::string& name, const std::string& path,
                                      bool excluded, ErrorPtr* error = nullptr);
};

}  // namespace os
