/*
 * Decodes the fixed-width, variable-length and pointer-encoded fields of call-frame records. Each
 * reader takes the address of the caller's cursor and moves it past what it read, so fields must
 * be read in record order. The readers take no end pointer, so the caller must know that the bytes
 * are there.
 */
#include "crash/CLSDwarfParse.h"

#include <cstring>

#include "crash/CLSContext.h"
#include "crash/CLSSDKLog.h"

uint8_t CLSParseUint8AndAdvance(const uint8_t** cursor) {
  uint8_t v = **cursor;
  *cursor += 1;
  return v;
}

uint16_t CLSParseUint16AndAdvance(const uint8_t** cursor) {
  uint16_t v;
  memcpy(&v, *cursor, 2);
  *cursor += 2;
  return v;
}

uint32_t CLSParseUint32AndAdvance(const uint8_t** cursor) {
  uint32_t v;
  memcpy(&v, *cursor, 4);
  *cursor += 4;
  return v;
}

uint64_t CLSParseUint64AndAdvance(const uint8_t** cursor) {
  uint64_t v;
  memcpy(&v, *cursor, 8);
  *cursor += 8;
  return v;
}

// Each byte gives seven bits, lowest group first, and a clear top bit ends the number: 0x80 0x02
// gives 0 + (2 << 7) = 256.
uint64_t CLSParseULEB128AndAdvance(const uint8_t** cursor) {
  uint64_t result = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t byte = CLSParseUint8AndAdvance(cursor);
    result |= uint64_t{byte & 0x7fu} << (7 * i);
    if (!(byte & 0x80)) break;
  }
  return result;
}

int64_t CLSParseLEB128AndAdvance(const uint8_t** cursor) {
  uint64_t result = 0;
  int shift = 0;
  uint8_t byte = 0;
  for (int i = 0; i < 8; ++i) {
    byte = CLSParseUint8AndAdvance(cursor);
    result |= uint64_t{byte & 0x7fu} << shift;
    shift += 7;
    if (!(byte & 0x80)) break;
  }
  // Bit 0x40 of the last byte is the sign. The single byte 0x7e leaves shift at 7, so bits 7 and
  // up are filled and the result is -2.
  if ((byte & 0x40) && shift < 64) result |= ~uint64_t{0} << shift;
  return static_cast<int64_t>(result);
}

const char* CLSParseStringAndAdvance(const uint8_t** cursor) {
  const char* s = reinterpret_cast<const char*>(*cursor);
  *cursor += strlen(s) + 1;
  return s;
}

uint64_t CLSParseRecordLengthAndAdvance(const uint8_t** cursor) {
  uint64_t length = CLSParseUint32AndAdvance(cursor);
  // The all-ones word is an escape: the real length follows in 8 bytes, so the cursor moves 12
  // bytes instead of 4.
  if (length == 0xffffffff) length = CLSParseUint64AndAdvance(cursor);
  return length;
}

uint64_t CLSParseAddressWithEncodingAndAdvance(const uint8_t** cursor, uint8_t encoding) {
  if (encoding == 0xff) return 0;
  if (!cursor || !*cursor) return kCLSParseFailedAddress;
  // Taken before the read moves the cursor, because a relative value counts from the field's own
  // first byte.
  const uint64_t place = reinterpret_cast<uintptr_t>(*cursor);
  uint64_t value;
  switch (encoding & 0x0f) {
    case 0x0:
    case 0x4:
    case 0xc:
      value = CLSParseUint64AndAdvance(cursor);
      break;
    case 0x1:
      value = CLSParseULEB128AndAdvance(cursor);
      break;
    case 0x2:
      value = CLSParseUint16AndAdvance(cursor);
      break;
    case 0x3:
      value = CLSParseUint32AndAdvance(cursor);
      break;
    case 0x9:
      value = static_cast<uint64_t>(CLSParseLEB128AndAdvance(cursor));
      break;
    case 0xa:
      value = static_cast<uint64_t>(
          static_cast<int64_t>(static_cast<int16_t>(CLSParseUint16AndAdvance(cursor))));
      break;
    case 0xb:
      value = static_cast<uint64_t>(
          static_cast<int64_t>(static_cast<int32_t>(CLSParseUint32AndAdvance(cursor))));
      break;
    default:
      CLS_LOG_WARN("Unhandled: encoding 0x%x\n", encoding);
      return kCLSParseFailedAddress;
  }
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:
      // Unsigned wrap-around makes negative offsets work: -16 read at 0x5000 gives 0x4ff0.
      value += place;
      break;
    default:
      CLS_LOG_WARN("Unhandled: relative encoding 0x%x\n", encoding);
      return kCLSParseFailedAddress;
  }
  if (encoding & 0x80) {
    if (value == 0) return kCLSParseFailedAddress;
    uint64_t target;
    if (!CLSReadMemory(reinterpret_cast<const void*>(value), &target, 8)) return kCLSParseFailedAddress;
    value = target;
  }
  return value;
}
