/*
 * Runs a whole buffer through zlib in one call, collecting the output through a 1024-byte stack
 * chunk into a growing os::Data. Both directions reject lengths that zlib's 32-bit input counter
 * cannot hold, then loop until Z_STREAM_END. Once init has succeeded, the error returns and the
 * normal one alike end the stream, which releases the state zlib allocated.
 */
#include "Analytics/Library/ZORCompressionUtil.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

std::optional<os::Data> ZORCompressionUtil::compress(const void* bytes, size_t length, int level,
                                                     int mode) {
  if (!bytes || length == 0 || length > 4294967295ULL) return std::nullopt;
  // -1 has to bypass the clamp, which would turn it into 1; 0 becomes 1 and 12 becomes 9.
  if (level != -1) level = std::clamp(level, 1, 9);
  // Adding 16 to the 15-bit window asks zlib for a gzip wrapper, a negative value for no wrapper.
  const int windowBits = mode == kGzip ? 31 : (mode == kRawDeflate ? -15 : 15);
  z_stream stream{};
  int rc = deflateInit2(&stream, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    fprintf(stderr, "Failed to init for deflate w/ level %d, error %d\n", level, rc);
    return std::nullopt;
  }
  os::Data out;
  out.reserve(length / 4);
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  stream.avail_in = static_cast<uInt>(length);
  unsigned char chunk[1024];
  do {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    // Z_OK here means the chunk filled before the end: 2500 compressed bytes leave in rounds of
    // 1024, 1024 and 452.
    rc = ::deflate(&stream, Z_FINISH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      fprintf(stderr, "Error trying to deflate some of the payload, error %d\n", rc);
      deflateEnd(&stream);
      return std::nullopt;
    }
    out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
  } while (rc != Z_STREAM_END);
  if (stream.avail_in != 0) {
    fprintf(stderr, "finished deflate w/o using all input, %u bytes left\n", stream.avail_in);
  }
  deflateEnd(&stream);
  return out;
}

std::optional<os::Data> ZORCompressionUtil::inflate(const void* bytes, size_t length, bool raw) {
  if (!bytes || length == 0 || length > 4294967295ULL) return std::nullopt;
  z_stream stream{};
  // 47 is the 15-bit window plus 32, which makes zlib tell gzip from zlib by the header.
  int rc = inflateInit2(&stream, raw ? -15 : 47);
  if (rc != Z_OK) {
    fprintf(stderr, "Failed to init for inflate, error %d\n", rc);
    return std::nullopt;
  }
  os::Data out;
  out.reserve(std::min<size_t>(length * 4, 1 << 20));
  stream.next_in = static_cast<Bytef*>(const_cast<void*>(bytes));
  stream.avail_in = static_cast<uInt>(length);
  unsigned char chunk[1024];
  do {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    rc = ::inflate(&stream, Z_NO_FLUSH);
    if (rc < 0 || rc > Z_STREAM_END ||
        (rc == Z_OK && stream.avail_in == 0 && stream.avail_out == sizeof chunk)) {
      // A negative code, a need for a dictionary, or input that ends before
      // the stream does.
      fprintf(stderr, "Error trying to inflate some of the payload, error %d: %s\n", rc,
              stream.msg ? stream.msg : "truncated input");
      inflateEnd(&stream);
      return std::nullopt;
    }
    out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
  } while (rc != Z_STREAM_END);
  // Read before the stream is ended. Trailing bytes, such as a second gzip member, turn the whole
  // result into nullopt.
  const unsigned left = stream.avail_in;
  inflateEnd(&stream);
  if (left != 0) {
    fprintf(stderr, "finished inflate w/o using all input, %u bytes left\n", left);
    return std::nullopt;
  }
  return out;
}
