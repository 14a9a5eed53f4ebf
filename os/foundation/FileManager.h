// os::FileManager: file operations on plain paths, for what is not the
// app's own: the bundle (its resources), /proc and other system files, the
// system's certificates, and paths the user names (on the command line, in
// a script). A path here is followed wherever it leads, links included, and
// a FIFO may be waited on.
//
// A file or folder of the app's own (anything below the container, or
// below a folder a component keeps its data in) is never reached through
// these: it goes through os/foundation/OwnFile.h (HeldFolder, OwnFile,
// writeOwnFileAtomicallyAt, moveAsideAt, removeOwnFileAt), which opens it
// from its open folder without following a link at any step.
//
//  - Functions that can fail take an optional ErrorPtr* and report an
//    os::Error in "NSCocoaErrorDomain" with the platform's file codes
//    (4 no such file, 256 read failed, 257 no read permission, 260 read: no
//    such file, 512 write failed, 513 no write permission, 516 file exists,
//    640 out of space) and user info "NSFilePath" (the path),
//    NSLocalizedDescription, and "NSPOSIXErrorCode" (the errno).
//  - writeAtomically() never leaves a half-written file at `path`: it writes a
//    temporary file beside it, fsyncs it, renames it into place and fsyncs the
//    folder. A failed write leaves the old file untouched.
//  - remove() is recursive; removing a path that does not exist is an error
//    (code 4), as on the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

namespace os {

inline constexpr const char* kFilePathErrorKey = "NSFilePath";
inline constexpr const char* kPOSIXErrorCodeKey = "NSPOSIXErrorCode";
// In an error of readRegularFile() or isRegularFile(): what stands at the
// path instead of a regular file ("a symbolic link", "a FIFO", "a folder",
// "a socket", "a device").
inline constexpr const char* kFileKindErrorKey = "MorviFileKind";

class FileManager {
 public:
  static bool exists(const std::string& path);
  static bool isDirectory(const std::string& path);
  // mkdir -p; true when the directory exists afterwards.
  static bool createDirectories(const std::string& path, ErrorPtr* error = nullptr);
  // mkdir -p for the app's own folders: every folder it makes is the user's
  // alone (mode 0700) from the moment it exists; folders that exist already
  // keep their mode. True when the directory exists afterwards.
  static bool createPrivateDirectories(const std::string& path, ErrorPtr* error = nullptr);
  static bool remove(const std::string& path, ErrorPtr* error = nullptr);
  // Names (not paths) of the entries of a directory, sorted; without "." and
  // "..". nullopt and an error when it cannot be read.
  static std::optional<std::vector<std::string>> contentsOfDirectory(const std::string& path,
                                                                     ErrorPtr* error = nullptr);
  static std::optional<Data> readFile(const std::string& path, ErrorPtr* error = nullptr);
  // The bytes of the regular file `path` names itself: a symbolic link
  // there is not followed and a FIFO is not waited on. Anything else at the
  // path fails (code 256) with what it is under kFileKindErrorKey and in the
  // description ("... is a symbolic link, not a regular file").
  static std::optional<Data> readRegularFile(const std::string& path, ErrorPtr* error = nullptr);
  // Whether `path` itself (a symbolic link not followed) is a regular file;
  // when it is not, `error` says why as readRegularFile() does.
  static bool isRegularFile(const std::string& path, ErrorPtr* error = nullptr);
  // `mode` applies to the new file (e.g. 0600); default 0644.
  static bool writeAtomically(const std::string& path, const Data& bytes, ErrorPtr* error = nullptr,
                              std::optional<unsigned> mode = std::nullopt);
  static bool writeAtomically(const std::string& path, std::string_view bytes,
                              ErrorPtr* error = nullptr,
                              std::optional<unsigned> mode = std::nullopt);
  static std::optional<uint64_t> fileSize(const std::string& path, ErrorPtr* error = nullptr);
  static std::optional<Date> modificationDate(const std::string& path, ErrorPtr* error = nullptr);
  // rename(); fails with 516 when `to` exists (as the platform's move does).
  static bool move(const std::string& from, const std::string& to, ErrorPtr* error = nullptr);
  // Puts a finished file in place as writeAtomically() does: fsyncs `from`,
  // renames it to `to` (replacing a file there; same file system) and fsyncs
  // the folder, so a power cut leaves either no file at `to` or the whole one.
  static bool renameDurably(const std::string& from, const std::string& to,
                            ErrorPtr* error = nullptr);
  // fsync() of a folder, so that the entries created, renamed or removed in
  // it last survive a power cut.
  static bool syncDirectory(const std::string& path, ErrorPtr* error = nullptr);
  // Joins path components with one '/'.
  static std::string join(const std::string& a, const std::string& b);
};

}  // namespace os
