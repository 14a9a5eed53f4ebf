/*
 * Walks a thread's stack one frame per call, keeping the current frame's registers in the context.
 * CLSUnwindInit has to come first; the first CLSUnwindNextFrame then only checks and counts, and
 * later calls try the image's unwind tables before the frame pointer. Each successful step also
 * sets pcIsReturnAddress, which decides how the next step looks up its pc.
 */
#include "crash/CLSUnwind.h"

#include <cstring>

#include "crash/CLSBinaryImage.h"
#include "crash/CLSCompactUnwind.h"
#include "crash/CLSDwarf.h"
#include "crash/CLSEHFrameHeader.h"
#include "crash/CLSSDKLog.h"

bool CLSUnwindInit(CLSUnwindContext* context, const CLSThreadContext* registers,
                   bool pcIsReturnAddress) {
  if (reinterpret_cast<uintptr_t>(context) < 4096 || !registers) return false;
  // Zeroing sets frameCount to 0, which is what makes the first CLSUnwindNextFrame report these
  // registers without unwinding.
  memset(context, 0, sizeof *context);
  context->registers = *registers;
  context->pcIsReturnAddress = pcIsReturnAddress;
  return true;
}

uint64_t CLSUnwindGetPC(const CLSUnwindContext* context) {
  return context ? CLSThreadContextGetPC(&context->registers) : 0;
}

uint32_t CLSUnwindGetRepeatCount(const CLSUnwindContext* context) {
  return context ? context->repeatCount : 0;
}

bool CLSUnwindContextHasValidPCAndSP(const CLSUnwindContext* context) {
  return context && CLSThreadContextGetPC(&context->registers) >= 4096 &&
         CLSThreadContextGetSP(&context->registers) >= 4096;
}

bool CLSUnwindWithEHFrameHeader(CLSUnwindContext* context, uint64_t ehFrameHeader) {
  const uint64_t pc = CLSThreadContextGetPC(&context->registers);
  // A call can be the last instruction of its function, so the return address may already belong
  // to the next one. For a function covering 0x1000 to 0x10ff, return address 0x1100 is looked up
  // as 0x10ff.
  const uint64_t lookup = context->pcIsReturnAddress ? pc - 1 : pc;
  const uint8_t* fde = CLSEHFrameHeaderFindFDE(ehFrameHeader, lookup);
  if (!fde) {
    CLS_LOG_INFO("Unable to find an FDE for pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  CLSDwarfFDEContext fdeContext;
  if (!CLSDwarfFDEInitAt(&fdeContext, fde)) {
    CLS_LOG_ERROR("Unable to init FDE\n");
    return false;
  }
  // The entry must really cover the address: with pcBegin 0x1000 and pcRange 0x40, 0x103f passes
  // and 0x1040 does not. The first test keeps the unsigned subtraction from wrapping.
  if (lookup < fdeContext.fde.pcBegin ||
      lookup - fdeContext.fde.pcBegin >= fdeContext.fde.pcRange) {
    CLS_LOG_INFO("No FDE covers pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  // Computed on a copy, so a failure part way leaves the context's registers intact for the
  // frame-pointer fallback.
  CLSThreadContext registers = context->registers;
  if (!CLSDwarfUnwindComputeRegisters(&fdeContext, &registers, context->pcIsReturnAddress)) {
    CLS_LOG_ERROR("Failed to compute DWARF registers\n");
    return false;
  }
  context->registers = registers;
  // The frame above a signal frame was interrupted, not called.
  context->pcIsReturnAddress = !fdeContext.cie.signalFrame;
  return true;
}

bool CLSUnwindNextFrame(CLSUnwindContext* context) {
  if (reinterpret_cast<uintptr_t>(context) < 4096) {
    CLS_LOG_WARN("Error: invalid inputs\n");
    return false;
  }
  if (!CLSUnwindContextHasValidPCAndSP(context)) {
    if (context->frameCount == 0) {
      CLS_LOG_WARN("Cancelling unwind for thread with invalid PC/SP\n");
    } else {
      CLS_LOG_WARN("Error: thread PC/SP invalid before unwind\n");
    }
    return false;
  }
  if (context->frameCount >= kCLSUnwindMaximumFrames) {
    CLS_LOG_WARN("Exceeded maximum number of frames\n");
    CLS_LOG_ERROR("Failed to advance to the next frame\n");
    return false;
  }
  if (context->frameCount > 0) {
    const uint64_t pc = CLSThreadContextGetPC(&context->registers);
    const uint64_t lookup = context->pcIsReturnAddress ? pc - 1 : pc;
    if (lookup < 4096) {
      CLS_LOG_ERROR("PC is invalid\n");
      return false;
    }
    bool advanced = false;
    CLSBinaryImageRuntimeNode node;
    if (!CLSBinaryImageSafeFindImageForAddress(lookup, &node)) {
      CLS_LOG_WARN("Unable to find binary for %p\n", reinterpret_cast<void*>(lookup));
    } else if (!CLSBinaryImageHasUnwindInfo(&node)) {
      CLS_LOG_INFO("Binary image at %p has no unwind info\n",
                   reinterpret_cast<void*>(node.baseAddress.load()));
    } else if (context->registers.architecture == CLSArchitecture::ARM64) {
      CLSCompactUnwindContext compact;
      if (!CLSCompactUnwindInit(&compact, node.unwindInfo, node.ehFrame, node.baseAddress.load())) {
        CLS_LOG_ERROR("Unable to read unwind info\n");
      } else {
        advanced = CLSCompactUnwindLookupAndCompute(&compact, context);
      }
    } else {
      advanced = CLSUnwindWithEHFrameHeader(context, node.unwindInfo);
    }
    if (!advanced) {
      // A zero fp means there is no record to follow; clearing pc makes the check below end the
      // walk. Otherwise the link register is tried only when leaving the first frame (frameCount
      // 1), as its value belongs to the thread's innermost code. On x86_64 it reads as 0, so the
      // frame record is used.
      if (CLSThreadContextGetFP(&context->registers) == 0) {
        CLS_LOG_WARN("FP is zero, aborting unwind\n");
        CLSThreadContextSetPC(&context->registers, 0);
      } else if (!CLSUnwindWithFramePointer(context, context->frameCount == 1)) {
        CLS_LOG_ERROR("Unable to use frame pointer\n");
        CLS_LOG_ERROR("Failed to advance to the next frame\n");
        return false;
      }
    }
    // Checked before the counters change, so a step that ends the walk is not counted as a frame.
    if (CLSThreadContextGetPC(&context->registers) < 4096) return false;
    if (CLSThreadContextGetSP(&context->registers) < 4096) {
      CLS_LOG_WARN("Error: SP (%p) isn't a valid pointer\n",
                   reinterpret_cast<void*>(CLSThreadContextGetSP(&context->registers)));
      return false;
    }
  }
  const uint64_t pc = CLSThreadContextGetPC(&context->registers);
  // Counts repeats, not frames: three equal pcs in a row give 0, 1, 2, and a different pc resets
  // it. The first frame is no repeat, because lastPC starts at 0 and pc is at least 4096 here.
  context->repeatCount = pc == context->lastPC ? context->repeatCount + 1 : 0;
  context->frameCount += 1;
  context->lastPC = pc;
  return true;
}
