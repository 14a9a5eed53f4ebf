// CLSThreadArrayOperation: the common part of the operations that work over
// the frames of one crash file (symbolication, demangling, writing the
// symbolicated file): the shared thread array and the walk over its frames.
// The walk reads the cancel flag after every frame; once it is set the rest
// of the current thread's frames are skipped.
#pragma once

#include <functional>
#include <memory>

#include "crash/CLSStackFrame.h"
#include "os/dispatch/Operation.h"

class CLSThreadArrayOperation : public os::dispatch::Operation {
 public:
  explicit CLSThreadArrayOperation(std::shared_ptr<CLSThreadArray> threadArray)
      : threadArray_(std::move(threadArray)) {}

  const std::shared_ptr<CLSThreadArray>& threadArray() const { return threadArray_; }
  void enumerateFramesWithBlock(const std::function<void(CLSStackFrame& frame)>& block);

 private:
  std::shared_ptr<CLSThreadArray> threadArray_;
};
