// CLSDwarfParse: the readers of the call-frame records' fields, shared by
// the call-frame information (CLSDwarf.h), its expression machine and the
// `.eh_frame_hdr` search table. Crash-time code: no allocation, no locks;
// fields are read in place, an indirect pointer only through CLSReadMemory().
#pragma once

#include <cstdint>

// What CLSParseAddressWithEncodingAndAdvance answers for a failure.
inline constexpr uint64_t kCLSParseFailedAddress = ~uint64_t{0};

// Byte readers (little-endian, any alignment); each advances the cursor.
uint8_t CLSParseUint8AndAdvance(const uint8_t** cursor);
uint16_t CLSParseUint16AndAdvance(const uint8_t** cursor);
uint32_t CLSParseUint32AndAdvance(const uint8_t** cursor);
uint64_t CLSParseUint64AndAdvance(const uint8_t** cursor);
// At most 8 bytes are read.
uint64_t CLSParseULEB128AndAdvance(const uint8_t** cursor);
int64_t CLSParseLEB128AndAdvance(const uint8_t** cursor);
const char* CLSParseStringAndAdvance(const uint8_t** cursor);
uint64_t CLSParseRecordLengthAndAdvance(const uint8_t** cursor);
// 0 for "omit"; all bits set on failure.
uint64_t CLSParseAddressWithEncodingAndAdvance(const uint8_t** cursor, uint8_t encoding);
