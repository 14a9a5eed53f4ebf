/*
 * Turns the pc of a frame into the registers of its caller, for an image that carries compact
 * unwind information. CLSCompactUnwindInit has to succeed first: it copies the header and stores
 * the base addresses that the later steps add offsets to. From there
 * CLSCompactUnwindLookupAndCompute drives the work: the first level leaves the chosen page and its
 * bounds in the context, the second level turns those into an encoding and a function range, and
 * the encoding's mode picks how the cursor is stepped. Each first-level match overwrites the
 * context's page fields, so one context serves one lookup at a time.
 */
#include "crash/CLSCompactUnwind.h"

#include <cstring>

#include "crash/CLSContext.h"
#include "crash/CLSDwarf.h"
#include "crash/CLSSDKLog.h"

namespace {

// Copies by memcpy, so the address needs no alignment, but it is read in place and must be mapped.
uint32_t read32(uint64_t address) {
  uint32_t v;
  memcpy(&v, reinterpret_cast<const void*>(address), 4);
  return v;
}

uint16_t read16(uint64_t address) {
  uint16_t v;
  memcpy(&v, reinterpret_cast<const void*>(address), 2);
  return v;
}

// A return address points after the call, which may already be the next function. With a call
// ending at 0x2000, the lookup uses 0x1fff and stays inside the caller.
uint64_t lookupPC(const CLSUnwindContext* cursor) {
  const uint64_t pc = CLSThreadContextGetPC(&cursor->registers);
  return cursor->pcIsReturnAddress ? pc - 1 : pc;
}

}  // namespace

bool CLSCompactUnwindInit(CLSCompactUnwindContext* context, uint64_t unwindInfo, uint64_t ehFrame,
                          uint64_t loadAddress) {
  // The bound of 4096 rejects null and every other address in the first page.
  if (reinterpret_cast<uintptr_t>(context) < 4096) {
    CLS_LOG_WARN("Error: invalid context passed to compact unwind init");
    return false;
  }
  if (unwindInfo < 4096) {
    CLS_LOG_WARN("Error: invalid unwind info passed to compact unwind init");
    return false;
  }
  if (loadAddress < 4096) {
    CLS_LOG_WARN("Error: invalid load address passed to compact unwind init");
    return false;
  }
  // Also clears the page fields left by a lookup made before a repeated init.
  memset(context, 0, sizeof *context);
  // Read through the kernel, so an unmapped unwindInfo ends in false here instead of a fault.
  if (!CLSReadMemory(reinterpret_cast<const void*>(unwindInfo), &context->unwindHeader,
                     sizeof context->unwindHeader)) {
    CLS_LOG_WARN("Error: could not read memory contents of unwindInfo\n");
    return false;
  }
  if (context->unwindHeader.version != 1) {
    CLS_LOG_WARN("Error: bad unwind_info structure version (%d != %d)\n",
                 static_cast<int32_t>(context->unwindHeader.version), 1);
    return false;
  }
  context->unwindInfo = unwindInfo;
  context->ehFrame = ehFrame;
  context->loadAddress = loadAddress;
  return true;
}

bool CLSCompactUnwindLookupFirstLevel(CLSCompactUnwindContext* context, uint64_t pc) {
  // An entry's range ends where the next entry starts, so a single range already takes two
  // entries.
  if (!context || context->unwindHeader.indexCount < 2 || pc < context->loadAddress) return false;
  const uint64_t index = context->unwindInfo + context->unwindHeader.indexSectionOffset;
  if (index == 0) return false;
  const uint64_t offset = pc - context->loadAddress;
  // Entries are 12 bytes: function offset, page offset, LSDA offset. With function offsets 0x1000,
  // 0x5000 and 0x9000, a pc at 0x6000 from the load address matches at i = 2, giving
  // functionOffset 0x5000 and a next offset of 0x9000. An offset at or past the last entry matches
  // nothing.
  for (uint32_t i = 1; i < context->unwindHeader.indexCount; ++i) {
    const uint64_t previous = index + uint64_t{i - 1} * 12, entry = index + uint64_t{i} * 12;
    if (read32(previous) <= offset && offset < read32(entry)) {
      context->functionOffset = read32(previous);
      context->secondLevelPageOffset = read32(previous + 4);
      context->lsdaIndexOffset = read32(previous + 8);
      context->nextFirstLevelFunctionOffset = read32(entry);
      return true;
    }
  }
  return false;
}

// Binary search for the last entry whose low 24 bits are at or below target; entries must ascend.
// For offsets 0, 0x40, 0x90 and target 0x50, low goes to 2, then high drops to 2, and the index is
// 1. The index is written only on success.
bool CLSCompactUnwindSearchSecondLevel(uint32_t target, uint32_t* index, uint16_t count,
                                       const uint8_t* entries) {
  if (target == 0 || count == 0 || !index || !entries) return false;
  auto offsetOf = [&](uint32_t i) {
    uint32_t v;
    memcpy(&v, entries + 4 * i, 4);
    return v & 0x00ffffff;
  };
  uint32_t low = 0, high = count;
  while (low < high) {
    uint32_t middle = low + (high - low) / 2;
    if (offsetOf(middle) <= target) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // Even the first entry lies above target, so no entry covers it.
  if (low == 0) return false;
  *index = low - 1;
  return true;
}

bool CLSCompactUnwindLookupSecondLevelCompressed(CLSCompactUnwindContext* context, uint64_t pc,
                                                 CLSCompactUnwindResult* result) {
  const uint64_t page = context->unwindInfo + context->secondLevelPageOffset;
  const uint16_t entryPageOffset = read16(page + 4), entryCount = read16(page + 6);
  const uint16_t encodingsPageOffset = read16(page + 8);
  const uint64_t base = context->loadAddress + context->functionOffset;
  uint32_t target = 0;
  // Here target stays 0, which the search refuses, so this path ends in false after the warning.
  if (base >= pc) {
    CLS_LOG_WARN("Error: PC is invalid\n");
  } else {
    target = static_cast<uint32_t>(pc - base);
  }
  const auto* entries = reinterpret_cast<const uint8_t*>(page + entryPageOffset);
  uint32_t index = 0;
  if (!CLSCompactUnwindSearchSecondLevel(target, &index, entryCount, entries)) {
    CLS_LOG_INFO("Unable to find PC in second level\n");
    return false;
  }
  const uint32_t entry = read32(page + entryPageOffset + 4 * uint64_t{index});
  const uint64_t start = base + (entry & 0x00ffffff);
  // The page's last entry has no successor, so its function ends where the next first-level entry
  // begins.
  const uint64_t end =
      index + 1 < entryCount
          ? base + (read32(page + entryPageOffset + 4 * uint64_t{index + 1}) & 0x00ffffff)
          : context->loadAddress + context->nextFirstLevelFunctionOffset;
  if (pc < start || pc >= end) {
    CLS_LOG_WARN("PC does not match computed function range\n");
    return false;
  }
  // The top 8 bits number one list made of the common encodings followed by the page's own. With 5
  // common encodings, index 3 reads common entry 3 and index 7 reads page entry 2.
  const uint32_t encodingIndex = entry >> 24;
  uint32_t encoding;
  if (encodingIndex < context->unwindHeader.commonEncodingsArrayCount) {
    encoding =
        read32(context->unwindInfo + context->unwindHeader.commonEncodingsArraySectionOffset +
               4 * uint64_t{encodingIndex});
  } else {
    encoding =
        read32(page + encodingsPageOffset +
               4 * uint64_t{encodingIndex - context->unwindHeader.commonEncodingsArrayCount});
  }
  if (encoding == 0) {
    CLS_LOG_INFO("Entry has has no unwind info\n");
    return false;
  }
  result->encoding = encoding;
  result->functionStart = start;
  result->functionEnd = end;
  return true;
}

bool CLSCompactUnwindLookupSecondLevel(CLSCompactUnwindContext* context, uint64_t pc,
                                       CLSCompactUnwindResult* result) {
  if (!context) {
    CLS_LOG_ERROR("Unrecognized header kind - unable to continue\n");
    return false;
  }
  // The page's first word gives its layout, and only the compressed one can yield a result.
  switch (read32(context->unwindInfo + context->secondLevelPageOffset)) {
    case 3:
      CLS_LOG_INFO("Found a second level compressed header\n");
      return CLSCompactUnwindLookupSecondLevelCompressed(context, pc, result);
    case 2:
      CLS_LOG_INFO("Found a second level regular header\n");
      CLS_LOG_WARN("Encountered a regular second-level page\n");
      return false;
    default:
      CLS_LOG_ERROR("Unrecognized header kind - unable to continue\n");
      return false;
  }
}

bool CLSCompactUnwindLookup(CLSCompactUnwindContext* context, uint64_t pc,
                            CLSCompactUnwindResult* result) {
  // Has to come before the second level, which reads the page offset and function bounds this call
  // stores in the context.
  if (!CLSCompactUnwindLookupFirstLevel(context, pc)) {
    CLS_LOG_WARN("Unable to find pc in first level\n");
    return false;
  }
  CLS_LOG_DEBUG("Found first level (second => %u)\n", context->secondLevelPageOffset);
  if (!CLSCompactUnwindLookupSecondLevel(context, pc, result)) {
    CLS_LOG_INFO("Second-level PC lookup failed\n");
    return false;
  }
  return true;
}

// The offset locates the function's FDE within ehFrame, so only this mode depends on the ehFrame
// given to init.
bool CLSCompactUnwindDwarfFrame(CLSCompactUnwindContext* context, uint64_t offset,
                                CLSUnwindContext* cursor) {
  CLS_LOG_INFO("Trying to read dwarf data with offset %p\n", reinterpret_cast<void*>(offset));
  CLSDwarfFDEContext fde;
  if (!CLSDwarfFDEInit(&fde, context->ehFrame, offset)) {
    CLS_LOG_ERROR("Unable to init FDE\n");
    return false;
  }
  if (!CLSDwarfUnwindComputeRegisters(&fde, &cursor->registers, cursor->pcIsReturnAddress)) {
    CLS_LOG_ERROR("Failed to compute DWARF registers\n");
    return false;
  }
  // A signal frame restores the interrupted pc itself, so the next lookup must not subtract 1 from
  // it.
  cursor->pcIsReturnAddress = !fde.cie.signalFrame;
  return true;
}

bool CLSCompactUnwindComputeRegisters(CLSCompactUnwindContext* context,
                                      const CLSCompactUnwindResult* result,
                                      CLSUnwindContext* cursor) {
  if (!context || !result || result->encoding == 0 || !cursor) return false;
  // The mode sits in bits 24 to 27. For 0x03000120 the mode is DWARF and the low 24 bits give the
  // FDE offset 0x120.
  switch (result->encoding & kCLSCompactUnwindModeMask) {
    case kCLSCompactUnwindModeFrame:
      return CLSUnwindWithFramePointer(cursor, false);
    case kCLSCompactUnwindModeDwarf:
      return CLSCompactUnwindDwarfFrame(context, result->encoding & 0x00ffffff, cursor);
    case kCLSCompactUnwindModeFrameless:
      // The caller's pc comes from the link register, which a call sets to its return address,
      // hence the flag.
      if (!CLSUnwindWithLRRegister(cursor)) return false;
      cursor->pcIsReturnAddress = true;
      return true;
    default:
      CLS_LOG_WARN("Invalid encoding 0x%x\n", result->encoding);
      return false;
  }
}

bool CLSCompactUnwindLookupAndCompute(CLSCompactUnwindContext* context, CLSUnwindContext* cursor) {
  if (!context || !cursor) return false;
  // Only the lookup uses the adjusted pc; the cursor's registers keep the real one.
  const uint64_t pc = lookupPC(cursor);
  if (pc < context->loadAddress) return false;
  CLSCompactUnwindResult result;
  memset(&result, 0, sizeof result);
  if (!CLSCompactUnwindLookup(context, pc, &result)) {
    CLS_LOG_INFO("Unable to lookup compact unwind for pc %p\n", reinterpret_cast<void*>(pc));
    return false;
  }
  if (!CLSCompactUnwindComputeRegisters(context, &result, cursor)) {
    CLS_LOG_ERROR("Failed to compute registers\n");
    return false;
  }
  return true;
}
