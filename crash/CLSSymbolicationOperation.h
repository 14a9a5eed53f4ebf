// CLSSymbolicationOperation: resolves every frame of a thread array with a
// symbol resolver (frames that cannot be resolved keep their address only).
// Each thread's first frame is taken as its program counter, the others as
// return addresses.
#pragma once

#include <memory>

#include "crash/CLSSymbolResolver.h"
#include "crash/CLSThreadArrayOperation.h"

class CLSSymbolicationOperation : public CLSThreadArrayOperation {
 public:
  CLSSymbolicationOperation(std::shared_ptr<CLSThreadArray> threadArray,
                            std::shared_ptr<CLSSymbolResolver> resolver)
      : CLSThreadArrayOperation(std::move(threadArray)), symbolResolver_(std::move(resolver)) {}
  void main() override;
  const std::shared_ptr<CLSSymbolResolver>& symbolResolver() const { return symbolResolver_; }

 private:
  std::shared_ptr<CLSSymbolResolver> symbolResolver_;
};
