// CLSCompactUnwind: the lookup of a pc in an arm64 image's compact unwind
// information (`__unwind_info`) and the step its encoding selects: the
// frame-pointer record, the link register, or the function's DWARF
// call-frame information in `__eh_frame` (arm64 rules, see CLSDwarf.h).
//
// Runs at crash time: no allocation, no locks; the header is read through
// CLSReadMemory(), the rest in place from the loaded image. Regular
// second-level pages are not read (those functions fall back to the frame
// pointer), and a pc at the very start of a page's first function is not
// found, as the format's offsets from that function are searched from 1.
#pragma once

#include <cstdint>

#include "crash/CLSUnwindContext.h"

struct CLSCompactUnwindHeader {
  uint32_t version;
  uint32_t commonEncodingsArraySectionOffset;
  uint32_t commonEncodingsArrayCount;
  uint32_t personalityArraySectionOffset;
  uint32_t personalityArrayCount;
  uint32_t indexSectionOffset;
  uint32_t indexCount;
};

struct CLSCompactUnwindContext {
  uint64_t unwindInfo;
  uint64_t ehFrame;
  uint64_t loadAddress;
  CLSCompactUnwindHeader unwindHeader;
  uint32_t functionOffset;
  uint32_t secondLevelPageOffset;
  uint32_t lsdaIndexOffset;
  uint32_t nextFirstLevelFunctionOffset;
};

struct CLSCompactUnwindResult {
  uint32_t encoding;
  uint64_t functionStart;
  uint64_t functionEnd;
};

inline constexpr uint32_t kCLSCompactUnwindModeMask = 0x0f000000;
inline constexpr uint32_t kCLSCompactUnwindModeFrame = 0x04000000;
inline constexpr uint32_t kCLSCompactUnwindModeDwarf = 0x03000000;
inline constexpr uint32_t kCLSCompactUnwindModeFrameless = 0x02000000;

bool CLSCompactUnwindInit(CLSCompactUnwindContext* context, uint64_t unwindInfo, uint64_t ehFrame,
                          uint64_t loadAddress);
bool CLSCompactUnwindLookupAndCompute(CLSCompactUnwindContext* context, CLSUnwindContext* cursor);
bool CLSCompactUnwindLookup(CLSCompactUnwindContext* context, uint64_t pc,
                            CLSCompactUnwindResult* result);
bool CLSCompactUnwindLookupFirstLevel(CLSCompactUnwindContext* context, uint64_t pc);
bool CLSCompactUnwindLookupSecondLevel(CLSCompactUnwindContext* context, uint64_t pc,
                                       CLSCompactUnwindResult* result);
bool CLSCompactUnwindLookupSecondLevelCompressed(CLSCompactUnwindContext* context, uint64_t pc,
                                                 CLSCompactUnwindResult* result);
bool CLSCompactUnwindSearchSecondLevel(uint32_t target, uint32_t* index, uint16_t count,
                                       const uint8_t* entries);
bool CLSCompactUnwindComputeRegisters(CLSCompactUnwindContext* context,
                                      const CLSCompactUnwindResult* result,
                                      CLSUnwindContext* cursor);
bool CLSCompactUnwindDwarfFrame(CLSCompactUnwindContext* context, uint64_t offset,
                                CLSUnwindContext* cursor);
