#include "crash/CLSEHFrameHeader.h"

#include <cstddef>

#include "crash/CLSDwarfParse.h"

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
