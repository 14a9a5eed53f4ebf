#include "crash/CLSUnwind.h"

#include <cstring>

#include "crash/CLSCompactUnwind.h"
#include "crash/CLSDwarf.h"
#include "crash/CLSSDKLog.h"

// Reads one value of an .eh_frame_hdr in its encoding (absolute, or
// relative to its place or to the header's start).
bool CLSEHFrameHeaderReadValue(const uint8_t** cursor, uint8_t encoding, uint64_t header,
                               uint64_t* out) {
  if (encoding == 0xff || (encoding & 0x80)) return false;
  // Relative to the table's start is the search table's own form; the other
  // applications are those of the call-frame records.
  const bool fromHeader = (encoding & 0x70) == 0x30;
  uint64_t value =
      CLSParseAddressWithEncodingAndAdvance(cursor, fromHeader ? encoding & 0x0f : encoding);
  if (value == ~uint64_t{0}) return false;
  *out = fromHeader ? value + header : value;
  return true;
}

bool CLSUnwindInit(CLSUnwindContext* context, const CLSThreadContext* registers,
                   bool pcIsReturnAddress) {
  if (reinterpret_cast<uintptr_t>(context) < 4096 || !registers) return false;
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

const uint8_t* CLSEHFrameHeaderFindFDE(uint64_t ehFrameHeader, uint64_t pc) {
  if (ehFrameHeader < 4096) return nullptr;
  const auto* header = reinterpret_cast<const uint8_t*>(ehFrameHeader);
  if (header[0] != 1) return nullptr;
  const uint8_t framePointerEncoding = header[1], countEncoding = header[2],
                tableEncoding = header[3];
  const uint8_t* cursor = header + 4;
  uint64_t ehFrame = 0, count = 0;
  if (!CLSEHFrameHeaderReadValue(&cursor, framePointerEncoding, ehFrameHeader, &ehFrame) ||
      !CLSEHFrameHeaderReadValue(&cursor, countEncoding, ehFrameHeader, &count) || count == 0) {
    return nullptr;
  }
  // Entries are pairs of one size (4 bytes for the usual signed 4-byte form).
  size_t entrySize;
  switch (tableEncoding & 0x0f) {
    case 0x03:
    case 0x0b:
      entrySize = 8;
      break;
    case 0x04:
    case 0x0c:
      entrySize = 16;
      break;
    default:
      return nullptr;
  }
  const uint8_t* table = cursor;
  uint64_t low = 0, high = count;
  uint64_t found = count;
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    const uint8_t* entry = table + middle * entrySize;
    uint64_t start = 0;
    if (!CLSEHFrameHeaderReadValue(&entry, tableEncoding, ehFrameHeader, &start)) return nullptr;
    if (start <= pc) {
      found = middle;
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (found == count) return nullptr;
  const uint8_t* entry = table + found * entrySize;
  uint64_t start = 0, fde = 0;
  if (!CLSEHFrameHeaderReadValue(&entry, tableEncoding, ehFrameHeader, &start) ||
      !CLSEHFrameHeaderReadValue(&entry, tableEncoding, ehFrameHeader, &fde)) {
    return nullptr;
  }
  return reinterpret_cast<const uint8_t*>(fde);
}

bool CLSUnwindWithEHFrameHeader(CLSUnwindContext* context, uint64_t ehFrameHeader) {
  const uint64_t pc = CLSThreadContextGetPC(&context->registers);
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
  if (lookup < fdeContext.fde.pcBegin ||
      lookup - fdeContext.fde.pcBegin >= fdeContext.fde.pcRange) {
    CLS_LOG_INFO("No FDE covers pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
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

bool CLSUnwindWithLRRegister(CLSUnwindContext* context) {
  if (reinterpret_cast<uintptr_t>(context) < 4096) return false;
  uint64_t lr = CLSThreadContextGetLR(&context->registers);
  if (lr < 4096) {
    CLS_LOG_WARN("Error: LR value is invalid\n");
    return false;
  }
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
  return CLSThreadContextSetSP(&context->registers, fp + 16);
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
      if (CLSThreadContextGetFP(&context->registers) == 0) {
        CLS_LOG_WARN("FP is zero, aborting unwind\n");
        CLSThreadContextSetPC(&context->registers, 0);
      } else if (!CLSUnwindWithFramePointer(context, context->frameCount == 1)) {
        CLS_LOG_ERROR("Unable to use frame pointer\n");
        CLS_LOG_ERROR("Failed to advance to the next frame\n");
        return false;
      }
    }
    if (CLSThreadContextGetPC(&context->registers) < 4096) return false;
    if (CLSThreadContextGetSP(&context->registers) < 4096) {
      CLS_LOG_WARN("Error: SP (%p) isn't a valid pointer\n",
                   reinterpret_cast<void*>(CLSThreadContextGetSP(&context->registers)));
      return false;
    }
  }
  const uint64_t pc = CLSThreadContextGetPC(&context->registers);
  context->repeatCount = pc == context->lastPC ? context->repeatCount + 1 : 0;
  context->frameCount += 1;
  context->lastPC = pc;
  return true;
}
