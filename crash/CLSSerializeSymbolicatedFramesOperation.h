// CLSSerializeSymbolicatedFramesOperation: writes a thread array as the
// symbolicated record file beside a crash file: one "threads" section, one
// array per thread, one object per frame with "symbol" (null when missing),
// "raw_symbol" (only when it differs), "offset" and "library".
#pragma once

#include <string>

#include "crash/CLSThreadArrayOperation.h"

class CLSSerializeSymbolicatedFramesOperation : public CLSThreadArrayOperation {
 public:
  using CLSThreadArrayOperation::CLSThreadArrayOperation;
  void main() override;
  const std::string& outputPath() const { return outputPath_; }
  void setOutputPath(std::string path) { outputPath_ = std::move(path); }

 private:
  std::string outputPath_;
};
