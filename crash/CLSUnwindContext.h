// CLSUnwindContext: one stack walk's cursor (the registers of the frame it
// stands on) and the two steps that need no unwind tables: the frame-pointer
// record ([fp] is the caller's fp, [fp + 8] the return address, the caller's
// sp is fp + 16) and the link register. The walk itself (CLSUnwind.h) and
// the arm64 compact unwind step (CLSCompactUnwind.h) build on them. No
// allocation, no locks; stack memory is read only through CLSReadMemory().
#pragma once

#include <cstdint>

#include "crash/CLSThreadContext.h"

struct CLSUnwindContext {
  CLSThreadContext registers;
  uint32_t frameCount;
  uint64_t lastPC;
  uint32_t repeatCount;
  bool pcIsReturnAddress;
};

bool CLSUnwindWithFramePointer(CLSUnwindContext* context, bool tryLinkRegisterFirst);
bool CLSUnwindWithLRRegister(CLSUnwindContext* context);
