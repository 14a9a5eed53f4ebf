// CLSEHFrameHeader: the `.eh_frame_hdr` search table of an image's
// call-frame information, read in place at crash time (no allocation, no
// locks): the binary image table reads its `.eh_frame` address from it, the
// stack walk the FDE that covers a pc.
#pragma once

#include <cstdint>

// Reads one value of an `.eh_frame_hdr` in its encoding (4 or 8 bytes,
// absolute, relative to its own place or to the header's start) and advances
// the cursor; false for any other encoding.
bool CLSEHFrameHeaderReadValue(const uint8_t** cursor, uint8_t encoding, uint64_t header,
                               uint64_t* out);
// The FDE covering `pc` through an `.eh_frame_hdr` binary search table.
const uint8_t* CLSEHFrameHeaderFindFDE(uint64_t ehFrameHeader, uint64_t pc);
