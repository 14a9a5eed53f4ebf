// ANSFileUtils: the file-system utilities of the event pipeline: listing the
// events directory, filtering by extension, sizes and creation dates, and
// path helpers. (The stages' writes go through ANSFileWriter.)
//
// What a caller may rely on:
//  - Paths are plain paths ("file URLs"); listing is not recursive and
//    includes subdirectories; a directory that cannot be read answers an
//    empty set after one log line.
//  - Extensions compare exactly (case-sensitive); "gz" is not the extension
//    of a file named "gz".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

class ANSFileWriter;

class ANSFileUtils {
 public:
  static std::set<std::string> allFilesInDirectory(const std::string& directory);
  static std::set<std::string> filesWithExtension(const std::string& extension,
                                                  const std::string& directory);
  static uint64_t fileSizeAtURL(const std::string& path);
  static os::Date fileCreatedDateAtURL(const std::string& path, os::Date defaultDate);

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
