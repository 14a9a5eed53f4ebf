// ANSCleanupFilesOperation: tidies the events directory at start and
// reports what is left to resume: log files, compressed files whose log is
// gone, and at most `maximumPendingMultipartFiles` packages (the newest).
//
// What a caller may rely on:
//  - Entries with an extension other than "log", "gz" and "multipartmime"
//    are removed (subdirectories and unfinished "partial" files too).
//  - A compressed file whose log is still there is removed (the log is
//    compressed again).
//  - Removal failures never fail the operation.
//  - A listing that fails for now reports nothing and removes nothing; a
//    package whose age cannot be looked at for now keeps every package
//    (which are the oldest cannot be told): what waits stays for later.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "os/dispatch/Operation.h"

class ANSCleanupFilesOperation : public os::dispatch::Operation {
 public:
  using SuccessBlock =
      std::function<void(const std::set<std::string>& logs, const std::set<std::string>& compressed,
                         const std::set<std::string>& packages)>;
  ANSCleanupFilesOperation(std::string directoryUrl, int64_t maximumPendingMultipartFiles)
      : directoryUrl_(std::move(directoryUrl)),
        maximumPendingMultipartFiles_(maximumPendingMultipartFiles) {}
  void main() override;
  static std::vector<std::string> URLsByRemovingOldFiles(const std::vector<std::string>& urls,
                                                         int64_t maximumFileCount);
  void setSuccessBlock(SuccessBlock block) { successBlock_ = std::move(block); }
  const std::string& directoryUrl() const { return directoryUrl_; }
  int64_t maximumPendingMultipartFiles() const { return maximumPendingMultipartFiles_; }

 private:
  SuccessBlock successBlock_;
  std::string directoryUrl_;
  int64_t maximumPendingMultipartFiles_;
};
