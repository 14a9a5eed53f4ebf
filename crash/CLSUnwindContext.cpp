/*
 * Moves a cursor to the caller's frame without unwind tables, using the link register or the
 * two-word record at fp.
 */
#include "crash/CLSUnwindContext.h"

#include "crash/CLSContext.h"
#include "crash/CLSSDKLog.h"

bool CLSUnwindWithLRRegister(CLSUnwindContext* context) {
  if (reinterpret_cast<uintptr_t>(context) < 4096) return false;
  uint64_t lr = CLSThreadContextGetLR(&context->registers);
  if (lr < 4096) {
    CLS_LOG_WARN("Error: LR value is invalid\n");
    return false;
  }
  // Only pc changes; fp and sp stay, so a later frame-pointer step reads the record fp points to
  // now.
  return CLSThreadContextSetPC(&context->registers, lr);
}

bool CLSUnwindWithFramePointer(CLSUnwindContext* context, bool tryLinkRegisterFirst) {
  if (tryLinkRegisterFirst) {
    if (CLSUnwindWithLRRegister(context)) {
      context->pcIsReturnAddress = true;
      return true;
    }
    CLS_LOG_WARN("Unable to use LR, skipping\n");
  }
  const uint64_t fp = CLSThreadContextGetFP(&context->registers);
  uint64_t record[2];
  if (!CLSReadMemory(reinterpret_cast<const void*>(fp), record, sizeof record)) {
    CLS_LOG_WARN("Error: failed to read memory at address %p\n", reinterpret_cast<void*>(fp));
    return false;
  }
  if (!CLSThreadContextSetPC(&context->registers, record[1])) return false;
  if (!CLSThreadContextSetFP(&context->registers, record[0])) return false;
  context->pcIsReturnAddress = true;
  // Uses the fp saved before it was overwritten: for 0x7000, the record fills 0x7000 to 0x700f and
  // sp becomes 0x7010.
  return CLSThreadContextSetSP(&context->registers, fp + 16);
}
