/*
 * Scanning slices the log into blocks, checks each physical record and joins fragments into
 * logical records, which must then parse as write batches with sequence numbers that do not go
 * back. Reader does the first half and scan() the second, and both append to one drop list, so the
 * drops stand in the order they were met. Framing runs the other way, cutting records into
 * checksummed fragments that fit the blocks. The cut-off size is known only once the reader has
 * reached the end of the log.
 */
#include "Rudivoze/Database/persistence/FCacheLogScan.h"

#include <algorithm>
#include <array>
#include <optional>

// Named: the unity build puts this file beside others with names of their
// own for the same things.
namespace log_scan {

constexpr size_t kBlock = 32768;
constexpr size_t kHeader = 7;
enum : unsigned { kZero = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };
// What a physical read answers besides a record type.
enum : unsigned { kEof = 5, kBad = 6 };
// A batch: 8-byte sequence number and 4-byte count before its records.
constexpr size_t kBatchHeader = 12;
// LevelDB packs a sequence number into 64 bits together with an 8-bit value type, which leaves 56
// bits for the number.
constexpr uint64_t kMaxSequence = (uint64_t{1} << 56) - 1;

// Builds the byte-wise table for the reflected Castagnoli polynomial at compile time: entry i is
// the remainder after shifting the eight bits of i out, lowest first.
constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kTable = makeTable();

// Reads little-endian, so 01 02 00 00 gives 513. The caller must have checked that four bytes
// stand at `at`. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended.
uint32_t fixed32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

uint64_t fixed64(std::string_view s, size_t at) {
  return fixed32(s, at) | (static_cast<uint64_t>(fixed32(s, at + 4)) << 32);
}

void putFixed32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A varint32-prefixed piece of `in`, taken off its front.
bool takeLengthPrefixed(std::string_view& in) {
  uint32_t length = 0;
  size_t used = 0;
  // Seven bits a byte, lowest group first, at most five bytes: ac 02 gives 0x2c + (2 << 7) = 300.
  // On failure `in` may already be partly consumed, so the caller must give up on the batch.
  for (int shift = 0; shift <= 28; shift += 7) {
    if (used >= in.size()) return false;
    const auto byte = static_cast<unsigned char>(in[used++]);
    length |= static_cast<uint32_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) {
      in.remove_prefix(used);
      if (in.size() < length) return false;
      in.remove_prefix(length);
      return true;
    }
  }
  return false;
}

// Why a write batch's framing does not hold; nullopt when it does.
std::optional<std::string> batchFault(std::string_view batch, uint64_t* sequence, uint32_t* count) {
  if (batch.size() < kBatchHeader) return "log record too small";
  *sequence = fixed64(batch, 0);
  *count = fixed32(batch, 8);
  std::string_view in = batch.substr(kBatchHeader);
  uint32_t found = 0;
  while (!in.empty()) {
    ++found;
    const char tag = in.front();
    in.remove_prefix(1);
    // A put carries a key and a value, a delete only a key.
    if (tag == 1) {
      if (!takeLengthPrefixed(in) || !takeLengthPrefixed(in)) return "bad write batch put";
    } else if (tag == 0) {
      if (!takeLengthPrefixed(in)) return "bad write batch delete";
    } else {
      return "unknown write batch tag";
    }
  }
  if (found != *count) return "write batch has wrong count";
  // Written as a subtraction so that nothing can wrap: count has 32 bits and the limit 56. It also
  // keeps sequence + count in scan() within range.
  if (*sequence > kMaxSequence - *count) return "sequence number out of range";
  return std::nullopt;
}

// LevelDB's log reader, checksums checked.
class Reader {
 public:
  Reader(std::string_view log, std::vector<FCacheLogScan::Drop>& drops)
      : log_(log), drops_(drops) {}

  // The next logical record; false at the end of the log.
  bool next(std::string* record, size_t* recordOffset) {
    // The state of an unfinished record lives only within one call: each return either hands over
    // a finished record or ends the log.
    std::string scratch;
    bool fragmented = false;
    size_t start = 0;
    for (;;) {
      std::string_view fragment;
      size_t physical = 0;
      const unsigned type = readPhysical(&fragment, &physical);
      switch (type) {
        case kFull:
          // An empty scratch means no payload was lost. A first fragment may rightly be empty, as
          // frame() writes one when exactly seven bytes are left in a block.
          if (fragmented && !scratch.empty())
            drop(start, scratch.size(), "partial record without end");
          *record = std::string(fragment);
          *recordOffset = physical;
          return true;
        case kFirst:
          if (fragmented && !scratch.empty())
            drop(start, scratch.size(), "partial record without end");
          start = physical;
          scratch.assign(fragment);
          fragmented = true;
          break;
        case kMiddle:
          if (!fragmented) {
            drop(physical, fragment.size(), "missing start of fragmented record");
          } else {
            scratch.append(fragment);
          }
          break;
        case kLast:
          if (!fragmented) {
            drop(physical, fragment.size(), "missing start of fragmented record");
          } else {
            scratch.append(fragment);
            *record = std::move(scratch);
            *recordOffset = start;
            return true;
          }
          break;
        case kEof:
          // A record cut off at the end of the log: a write a crash
          // stopped, which LevelDB passes over in silence.
          cutOff_ = log_.size() - (fragmented ? start : eofAt_);
          return false;
        case kBad:
          if (fragmented) {
            drop(start, scratch.size(), "error in middle of record");
            fragmented = false;
            scratch.clear();
          }
          break;
        default:
          // The byte count takes in the fragments collected so far, while the offset is that of
          // the unknown record itself. Type 0 with a payload ends up here too.
          drop(physical, fragment.size() + (fragmented ? scratch.size() : 0),
               "unknown record type " + std::to_string(type));
          fragmented = false;
          scratch.clear();
          break;
      }
    }
  }

  size_t cutOff() const { return cutOff_; }

 private:
  void drop(size_t offset, size_t bytes, std::string reason) {
    drops_.push_back({offset, bytes, std::move(reason)});
  }

  // Takes one physical record off buffer_, loading the next block when too little is left for a
  // header. Emptying buffer_ skips the rest of a block, because next_ already stands at the
  // block's end.
  unsigned readPhysical(std::string_view* fragment, size_t* physical) {
    for (;;) {
      if (buffer_.size() < kHeader) {
        if (!eof_) {
          // The rest of a block too short for a header is its padding.
          buffer_ = log_.substr(std::min(next_, log_.size()), kBlock);
          next_ += buffer_.size();
          // A short block is the last one. A log whose size is a multiple of 32768 learns this
          // from one more, empty, read.
          if (buffer_.size() < kBlock) eof_ = true;
          continue;
        }
        // A header cut off at the end of the log.
        eofAt_ = next_ - buffer_.size();
        buffer_ = {};
        return kEof;
      }
      const size_t here = next_ - buffer_.size();
      const auto byte = [&](size_t i) { return static_cast<unsigned char>(buffer_[i]); };
      const size_t length = byte(4) | (static_cast<size_t>(byte(5)) << 8);
      const unsigned type = byte(6);
      // A length that runs past a full block is damage. In the short last block it is taken as a
      // write cut off, so no drop is named.
      if (kHeader + length > buffer_.size()) {
        const size_t dropped = buffer_.size();
        buffer_ = {};
        if (!eof_) {
          drop(here, dropped, "bad record length");
          return kBad;
        }
        eofAt_ = here;
        return kEof;
      }
      // No drop is named for this, but kBad still makes next() discard a record whose fragments
      // were being joined.
      if (type == kZero && length == 0) {
        // Room made ready ahead of writes: the rest of the block is empty.
        buffer_ = {};
        return kBad;
      }
      const uint32_t stored = fixed32(buffer_, 0);
      // The checksum covers the type byte at offset 6 and the payload after it, not the length.
      const uint32_t actual = FCacheLogScan::crc32c(buffer_.substr(6, 1 + length));
      if (FCacheLogScan::mask(actual) != stored) {
        // The length may be what is damaged: nothing more of this block
        // is trusted.
        drop(here, buffer_.size(), "checksum mismatch");
        buffer_ = {};
        return kBad;
      }
      *fragment = buffer_.substr(kHeader, length);
      *physical = here;
      // The fragment handed out is a view into the log itself, so it stays valid when buffer_
      // moves on.
      buffer_.remove_prefix(kHeader + length);
      return type;
    }
  }

  std::string_view log_;
  std::vector<FCacheLogScan::Drop>& drops_;
  // The unread rest of the current block; next_ is the log offset just past it, so next_ -
  // buffer_.size() is where the next header starts.
  std::string_view buffer_;
  size_t next_ = 0;
  bool eof_ = false;
  // Set just before kEof is returned. At a clean end it equals the log's size, which makes cutOff_
  // 0.
  size_t eofAt_ = 0;
  size_t cutOff_ = 0;
};

}  // namespace log_scan

// `crc` is the result for the bytes before these: the first xor undoes the last one of that call,
// so crc32c(b, crc32c(a)) equals the checksum of a and b joined.
uint32_t FCacheLogScan::crc32c(std::string_view bytes, uint32_t crc) {
  uint32_t c = crc ^ 0xffffffffu;
  for (const char ch : bytes)
    c = log_scan::kTable[(c ^ static_cast<unsigned char>(ch)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

// Rotates right by 15 bits and adds a constant, wrapping at 32 bits: a crc of 0 is stored as
// 0xa282ead8.
uint32_t FCacheLogScan::mask(uint32_t crc) {
  return ((crc >> 15) | (crc << 17)) + 0xa282ead8u;
}

FCacheLogScan FCacheLogScan::scan(std::string_view log) {
  FCacheLogScan result;
  log_scan::Reader reader(log, result.drops_);
  std::string record;
  size_t offset = 0;
  // The first sequence number the next batch may carry.
  std::optional<uint64_t> nextSequence;
  while (reader.next(&record, &offset)) {
    uint64_t sequence = 0;
    uint32_t count = 0;
    std::optional<std::string> fault = log_scan::batchFault(record, &sequence, &count);
    // Gaps are accepted, overlaps are not: after a batch at 10 with 3 entries, 13 or 20 may follow
    // but 12 is dropped. A dropped batch leaves the expected number as it was.
    if (!fault && nextSequence && sequence < *nextSequence) fault = "sequence number goes back";
    if (fault) {
      result.drops_.push_back({offset, record.size(), *fault});
      continue;
    }
    nextSequence = sequence + count;
    result.batches_.push_back(std::move(record));
  }
  result.cutOff_ = reader.cutOff();
  return result;
}

std::string FCacheLogScan::dropText() const {
  std::string text;
  for (const Drop& d : drops_) {
    if (!text.empty()) text += "; ";
    text += d.reason + ": " + std::to_string(d.bytes) + " bytes at " + std::to_string(d.offset);
  }
  return text;
}

// The records are laid out afresh from offset 0, so offsets in drops() refer to the scanned log,
// not to this one.
std::string FCacheLogScan::log() const {
  return frame(batches_);
}

std::string FCacheLogScan::frame(const std::vector<std::string>& records) {
  std::string out;
  size_t blockOffset = 0;
  for (const std::string& record : records) {
    std::string_view left = record;
    bool begin = true;
    // The body runs at least once, so an empty record still gets a header, as a full record of
    // length 0.
    do {
      if (log_scan::kBlock - blockOffset < log_scan::kHeader) {
        out.append(log_scan::kBlock - blockOffset, '\0');
        blockOffset = 0;
      }
      // A 40000-byte record at the start of a block finds room for 32761 bytes, written as a first
      // fragment; the other 7239 follow as the last one in the next block. Room is 0 when exactly
      // a header fits.
      const size_t room = log_scan::kBlock - blockOffset - log_scan::kHeader;
      const size_t length = std::min(left.size(), room);
      const bool end = length == left.size();
      const unsigned char type = begin && end ? log_scan::kFull
                                 : begin      ? log_scan::kFirst
                                 : end        ? log_scan::kLast
                                              : log_scan::kMiddle;
      const char typeByte = static_cast<char>(type);
      const uint32_t crc = crc32c(left.substr(0, length), crc32c(std::string_view(&typeByte, 1)));
      log_scan::putFixed32(out, mask(crc));
      // Length is at most 32761, so two bytes hold it.
      out.push_back(static_cast<char>(length & 0xff));
      out.push_back(static_cast<char>(length >> 8));
      out.push_back(typeByte);
      out.append(left.substr(0, length));
      blockOffset += log_scan::kHeader + length;
      left.remove_prefix(length);
      begin = false;
    } while (!left.empty());
  }
  return out;
}
