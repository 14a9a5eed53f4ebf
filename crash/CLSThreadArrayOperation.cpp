/*
 * Walks the frames of the thread array in order, handing the block those that are not null.
 */
#include "crash/CLSThreadArrayOperation.h"

void CLSThreadArrayOperation::enumerateFramesWithBlock(
    const std::function<void(CLSStackFrame& frame)>& block) {
  if (!threadArray_ || !block) return;
  for (auto& thread : *threadArray_) {
    for (auto& frame : thread) {
      if (frame) block(*frame);
      if (isCancelled()) break;
    }
  }
}
