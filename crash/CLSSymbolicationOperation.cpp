#include "crash/CLSSymbolicationOperation.h"

void CLSSymbolicationOperation::main() {
  if (!symbolResolver_ || !threadArray()) return;
  for (auto& thread : *threadArray()) {
    // A thread's first frame is where it was (its program counter): a crash
    // at a function's first instruction, a stack overflow on its entry,
    // belongs to that function. The other frames are return addresses.
    bool returnAddress = false;
    for (auto& frame : thread) {
      if (frame) symbolResolver_->updateStackFrame(*frame, returnAddress);
      returnAddress = true;
      if (isCancelled()) break;
    }
  }
}
