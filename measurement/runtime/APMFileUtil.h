// File locations of the measurement engine and the operations on them.
//  - APMLibraryPreferencesPath: the preferences file of a suite (the file the
//    platform's user defaults keep for that suite, under Library/Preferences);
//    "" for an empty name.
//  - APMApplicationSupportPath: Application Support/"Rarivu/Measurement"/name;
//    "" for an empty name.
//  - APMExcludeFromBackup: flags a file as excluded from backup.
//  - APMDeleteFile: removes a file of the app's own; anything else there (a
//    link, a FIFO, a folder, a file with more links) fails with code 2 and
//    stays; an empty path fails with code 1.
//  - APMSetFolderReport: where the helpers report a platform folder they
//    cannot find (level, code, message). The monitor sits above these
//    helpers and keeps its own record through them, so it hands them its
//    report as the program starts; with none installed nothing is reported.
// Thread-safe; nothing throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/foundation/Error.h"

std::string APMLibraryPreferencesPath(std::string_view suiteName);
std::string APMApplicationSupportPath(std::string_view name);
bool APMExcludeFromBackup(const std::string& path, os::ErrorPtr* error);
bool APMDeleteFile(const std::string& path, os::ErrorPtr* error);

using APMFolderReport = void (*)(int level, int64_t code, const char* message);
void APMSetFolderReport(APMFolderReport report);
