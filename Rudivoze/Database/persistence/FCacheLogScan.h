// FCacheLogScan: reads one of LevelDB's logs record by record with every
// checksum checked, as LevelDB's own reader does when it recovers a
// database, and writes the whole, checksummed write batches again as a log
// of their own. LevelDB's repair reads logs without their checksums: it is
// given only what this scan kept.
//
// What a caller may rely on:
//  - scan() keeps exactly the logical records LevelDB's checked reader
//    hands back: 32 KiB blocks, 7-byte headers (masked crc32c of type and
//    payload, 16-bit little-endian length, type), fragments joined; a
//    record whose checksum or length is wrong drops the rest of its block,
//    fragments without their start or end are dropped.
//  - Of those, only write batches whose own framing holds are kept: an
//    8-byte sequence number at least the end of the batch before it, a
//    4-byte count, then exactly that many puts and deletes.
//  - A log that ends inside a record (a write cut off by a crash) loses
//    that record without a drop being named: cutOffBytes counts it.
//  - Each dropped stretch is named with its offset, size and reason.
//  - log() is the kept records framed as LevelDB frames them, read back
//    by this scan unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class FCacheLogScan {
 public:
  struct Drop {
    size_t offset = 0;
    size_t bytes = 0;
    std::string reason;
  };

  static FCacheLogScan scan(std::string_view log);

  // The kept write batches, in order.
  const std::vector<std::string>& batches() const { return batches_; }
  const std::vector<Drop>& drops() const { return drops_; }
  size_t cutOffBytes() const { return cutOff_; }
  // "checksum mismatch: 32768 bytes at 0; ..." for the drops.
  std::string dropText() const;
  // The kept batches as a log.
  std::string log() const;

  // LevelDB's crc32c (Castagnoli) and the mask it stores checksums with.
  static uint32_t crc32c(std::string_view bytes, uint32_t crc = 0);
  static uint32_t mask(uint32_t crc);
  // Frames `records` as a LevelDB log.
  static std::string frame(const std::vector<std::string>& records);

 private:
  std::vector<std::string> batches_;
  std::vector<Drop> drops_;
  size_t cutOff_ = 0;
};
