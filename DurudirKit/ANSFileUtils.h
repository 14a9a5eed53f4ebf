// ANSFileUtils: the file-system utilities of the event pipeline: listing the
// events directory, filtering by extension, sizes and creation dates, and
// path helpers. (The stages' writes go through ANSFileWriter.)
//
// What a caller may rely on:
//  - Paths are plain paths ("file URLs"); listing is not recursive and
//    answers the files of the app's own only (regular files with a single
//    link): a folder, link, FIFO or hard-linked file there is left out, and
//    named in one line with its kind when the caller asks for that. The
//    directory is read without following a link; one that is absent
//    answers an empty set, one that cannot be read (or is not a folder)
//    answers nothing: a listing that failed is never an empty folder.
//    Either is said in one log line.
//  - A look that fails (an I/O error, no memory) is never taken for an
//    absent or empty file: the size and creation date say so apart.
//  - A file is removed only while it is a file of the app's own, looked at
//    and removed within its folder held open; anything else stays, named.
//  - Every file the kit reads is read within kMaxEventFileBytes, more than
//    anything it writes.
//  - Extensions compare exactly (case-sensitive); "gz" is not the extension
//    of a file named "gz".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "os/foundation/Error.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Value.h"

class ANSFileWriter;

// A log is rotated once it passes the payload size the settings give (a
// megabyte or so); its compressed file and package are smaller still.
inline constexpr uint64_t kMaxEventFileBytes = uint64_t{64} << 20;

class ANSFileUtils {
 public:
  // The files of our own in `directory`: none when it is absent (ENOENT,
  // ENOTDIR); nothing (after a line naming it and the reason) when it could
  // not be listed for another reason: the caller cannot tell for now.
  static std::optional<std::set<std::string>> allFilesInDirectory(const std::string& directory,
                                                                  bool nameOthers = false);
  static std::optional<std::set<std::string>> filesWithExtension(const std::string& extension,
                                                                 const std::string& directory);
  // The size of the entry itself (a link not followed), looked at within
  // its folder held open; 0 when absent. Nothing, with `error`, when the
  // look failed for another reason (an I/O error, no memory).
  static std::optional<uint64_t> fileSizeAtURL(const std::string& path,
                                               os::ErrorPtr* error = nullptr);
  // Logs one line naming `path` and `what` happened with the error's reason
  // (its kind when it is not a file of our own). `what` and `path` go in as
  // they are: the logger escapes the line, once.
  static void logFileFailure(const std::string& what, const std::string& path,
                             const os::ErrorPtr& error);
  // Where the kit must make a file of its own at `path`: what stands there
  // that is not a file of ours (a link, a FIFO, a folder, a hard-linked
  // file) is moved aside (os::moveAside), said in one line naming it and
  // its kind. False, after a line, when it cannot be moved, or when what
  // stands there cannot be looked at now.
  static bool moveAsideUnlessOwn(const std::string& path);
  // The folder of `path` held open (a link at its name not followed), and
  // the name of `path` in it: every act below goes through it.
  static os::Found<os::HeldFolder> folderOf(const std::string& path, std::string* name);
  // As os::readOwnFile(), from the folder of `path` held open.
  static os::Found<os::Data> readOwnFile(const std::string& path, uint64_t maxBytes);
  // What stands at `path` when it is not a file of the app's own ("" when
  // it is), looked at within its folder held open; absent when nothing is
  // there, failed when it cannot be looked at now.
  static os::Found<os::FileKind> kindAt(const std::string& path);
  // A file of the kit's own made afresh at `path` (as moveAsideUnlessOwn()
  // first), opened within its folder held open; a failure is said in one
  // line.
  static std::optional<os::OwnFile> openOutput(const std::string& path, unsigned mode = 0644);
  // Removes the file of the kit's own at `path` from its folder, held open
  // (a link at the folder's name not followed): the look and the removal
  // are both made in that folder, wherever its path leads meanwhile. What
  // stands there that is not a file of ours (a link, a FIFO, a folder, a
  // hard-linked file) is named in one line and left as it is, with errno
  // ELOOP, EISDIR, EMLINK or EINVAL. 0 once removed, else -1 with errno
  // (ENOENT when nothing is there).
  static int unlinkOwnFile(const std::string& path);
  // As unlinkOwnFile(), naming any failure but absence in one line. True
  // when nothing of the kit's own stands at `path` any more.
  static bool removeOwnFile(const std::string& path);
  // When `path` was made; `defaultDate` when it is absent or cannot be
  // looked at, `error` set only in the second case.
  static os::Date fileCreatedDateAtURL(const std::string& path, os::Date defaultDate,
                                       os::ErrorPtr* error = nullptr);
  // Whether `error` says that nothing is there (ENOENT, ENOTDIR), as
  // opposed to a look or read that failed for now.
  static bool isAbsence(const os::ErrorPtr& error);

  // Path helpers: the extension after the last '.' of the last component
  // ("" when none, or when the name starts with its only '.'), the name
  // without it, and the path with it replaced.
  static std::string pathExtension(const std::string& path);
  static std::string lastPathComponent(const std::string& path);
  static std::string baseName(const std::string& path);
  static std::string replacingPathExtension(const std::string& path, const std::string& ext);

  // Ends a stage: its finished output, written under `temporary`, is renamed
  // durably to `output` (no rename when `temporary` is empty: the output is
  // already there), and only then is the stage's `input` removed through
  // `writer` (`inputStage` "log" or "gz"), before the stage's operation
  // finishes. A kill between the two leaves the input and its output with
  // the same lines, which the next start resolves; nothing else ever holds
  // the same lines in two stages. When the input cannot be removed, the
  // output goes again, so that the lines are not sent now and once more
  // from the input later. True when the output is in place and the input
  // gone; every failure is logged with the file and the system's reason.
  static bool finishStage(const std::string& temporary, const std::string& output,
                          const std::string& input, ANSFileWriter& writer,
                          std::string_view inputStage);
};
