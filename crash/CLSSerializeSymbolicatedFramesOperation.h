// CLSSerializeSymbolicatedFramesOperation: writes a thread array as the
// symbolicated record file beside a crash file: one "threads" section, one
// array per thread, one object per frame with "symbol" (null when missing),
// "raw_symbol" (only when it differs), "offset" and "library".
//
// The record is written at outputPath(), or, given a folder held open
// (setOutput), at its name in that folder, reached through the folder's
// descriptor. Only a file of the report's own is written: whatever else
// stands there is named in one console line and left as it is.
#pragma once

#include <memory>
#include <string>

#include "crash/CLSThreadArrayOperation.h"
#include "os/foundation/OwnFile.h"

class CLSSerializeSymbolicatedFramesOperation : public CLSThreadArrayOperation {
 public:
  using CLSThreadArrayOperation::CLSThreadArrayOperation;
  void main() override;
  const std::string& outputPath() const { return outputPath_; }
  // The system's error when the record could not be opened for writing
  // (0 once it was, or before main()).
  int openError() const { return openError_; }
  void setOutputPath(std::string path) { outputPath_ = std::move(path); }
  // The record `name` in `folder` (outputPath() names it for lines).
  void setOutput(std::shared_ptr<const os::HeldFolder> folder, std::string name) {
    outputPath_ = folder ? folder->pathOf(name) : std::string();
    outputFolder_ = std::move(folder);
    outputName_ = std::move(name);
  }

 private:
  std::string outputPath_;
  std::shared_ptr<const os::HeldFolder> outputFolder_;
  std::string outputName_;
  int openError_ = 0;
};
