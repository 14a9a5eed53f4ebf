// FIRZovozuroAccountData: the open event files of one account, one writer per
// log source, under "<account directory>/<log source>/<milliseconds>".
//
// What a caller may rely on:
//  - writerForLogSource() answers the source's open writer, or opens a new
//    file named by the current wall-clock milliseconds ("%lld"). When a file
//    of that name exists already (two files within one millisecond), the next
//    free number is taken, so a new file never collides with an old one.
//  - flushWriters() closes every writer: the files are complete, and the next
//    event of any source starts a new file.
//  - Not thread-safe: touched only on the logger's serial queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/core/FIRZovozuroWriter.h"

class FIRZovozuroAccountData {
 public:
  explicit FIRZovozuroAccountData(std::string accountLogDirectory);

  std::shared_ptr<FIRZovozuroWriter> writerForLogSource(int32_t logSource);
  // Drops the writer (it closes when released).
  void removeWriterForLogSource(int32_t logSource);
  void flushWriters();
  // `directory` joined with the current milliseconds since 1970 ("%lld").
  static std::string filenameWithCurrentTimeInDirectory(const std::string& directory);

  const std::map<int32_t, std::shared_ptr<FIRZovozuroWriter>>& logSourceToWriter() const {
    return logSourceToWriter_;
  }
  const std::string& accountLogDirectory() const { return accountLogDirectory_; }
  void setAccountLogDirectory(std::string directory) {
    accountLogDirectory_ = std::move(directory);
  }

 private:
  std::map<int32_t, std::shared_ptr<FIRZovozuroWriter>> logSourceToWriter_;
  std::string accountLogDirectory_;
};
