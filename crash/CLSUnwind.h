// CLSUnwind: the frame-by-frame stack walk of the crash engine.
//
// One CLSUnwindNextFrame() call per frame: the first call yields the
// registers as they stand; each later one finds the image of the pc in the
// image table and restores the caller's registers from the image's
// call-frame information (on x86_64 through the `.eh_frame_hdr` search
// table), falling back to the frame-pointer record ([fp] is the caller's fp,
// [fp + 8] the return address, the caller's sp is fp + 16).
//
// A return address is looked up as pc - 1 (it points after its call); the
// interrupted pc of frame 0, and a pc after a signal frame, are looked up as
// they stand. A run of frames with the same pc is counted in repeatCount.
// The walk ends at a pc below 4096 (the end of the stack), after 100,000
// frames, or when no strategy can leave a frame. No allocation, no locks;
// stack memory is read only through CLSReadMemory().
#pragma once

#include <cstdint>

#include "crash/CLSThreadContext.h"
#include "crash/CLSUnwindContext.h"

inline constexpr uint32_t kCLSUnwindMaximumFrames = 100000;

// `pcIsReturnAddress`: the registers' pc is already a return address (the
// registers describe a caller, as the crash handler's own thread does).
bool CLSUnwindInit(CLSUnwindContext* context, const CLSThreadContext* registers,
                   bool pcIsReturnAddress = false);
bool CLSUnwindNextFrame(CLSUnwindContext* context);
uint64_t CLSUnwindGetPC(const CLSUnwindContext* context);
uint32_t CLSUnwindGetRepeatCount(const CLSUnwindContext* context);
bool CLSUnwindContextHasValidPCAndSP(const CLSUnwindContext* context);

bool CLSUnwindWithEHFrameHeader(CLSUnwindContext* context, uint64_t ehFrameHeader);
