#include "crash/CLSSymbolicationOperation.h"

void CLSSymbolicationOperation::main() {
  if (!symbolResolver_) return;
  enumerateFramesWithBlock(
      [this](CLSStackFrame& frame) { symbolResolver_->updateStackFrame(frame); });
}
