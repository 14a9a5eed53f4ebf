/*
 * Compresses bytes to gzip and inflates them again with zlib's streaming calls. zlib counts input
 * and output in 32-bit fields, so both functions feed it in pieces and keep their own size_t
 * positions. Every exit after a successful init ends the stream first, which frees zlib's state.
 */
#include "os/rarivu/GULDataZlib.h"

#include <zlib.h>

#include <climits>
#include <string>

namespace {

void fail(os::ErrorPtr* error, int status, const std::string& what) {
  if (!error) return;
  *error =
      os::makeError(kGULZlibErrorDomain, status, {{os::kLocalizedDescriptionKey, os::Value(what)}});
}

}  // namespace

os::Data gul_dataByGzippingData(const os::Data& data, os::ErrorPtr* error) {
  z_stream s{};
  // 15 window bits + 16: a gzip wrapper instead of zlib's.
  int status = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (status != Z_OK) {
    fail(error, status, "Failed to initialize gzip compression");
    return {};
  }
  // Usually large enough for the whole result; the loop doubles the buffer if it does fill up.
  os::Data out(deflateBound(&s, data.size()) + 32);
  s.next_in = const_cast<Bytef*>(data.data());
  size_t consumed = 0;
  size_t produced = 0;
  do {
    const size_t chunkIn = std::min<size_t>(data.size() - consumed, UINT_MAX);
    s.next_in = const_cast<Bytef*>(data.data()) + consumed;
    s.avail_in = static_cast<uInt>(chunkIn);
    // Only the piece that reaches the end of the input is sent with Z_FINISH. Empty input gives 0
    // + 0 == 0, so the single pass is already the last and still writes a header and trailer.
    const bool last = consumed + chunkIn == data.size();
    do {
      if (produced == out.size()) out.resize(out.size() * 2);
      s.next_out = out.data() + produced;
      s.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT_MAX));
      const size_t before = s.avail_out;
      status = deflate(&s, last ? Z_FINISH : Z_NO_FLUSH);
      // The drop in avail_out is what this call wrote: 100 before and 30 after adds 70.
      produced += before - s.avail_out;
      if (status == Z_STREAM_ERROR) {
        deflateEnd(&s);
        fail(error, status, "Failed to gzip data");
        return {};
      }
    } while (s.avail_out == 0 || (last && status != Z_STREAM_END));
    consumed += chunkIn;
  } while (consumed < data.size());
  deflateEnd(&s);
  out.resize(produced);
  return out;
}

os::Data gul_dataByInflatingGzippedData(const os::Data& data, os::ErrorPtr* error) {
  if (data.empty()) {
    fail(error, Z_DATA_ERROR, "No data to inflate");
    return {};
  }
  os::Data out;
  size_t offset = 0;
  // Each pass reads one gzip member with a fresh stream, and offset then stands on the first byte
  // after it. If a later member is bad, the whole call fails and the bytes inflated so far are
  // dropped.
  while (offset < data.size()) {
    z_stream s{};
    int status = inflateInit2(&s, 15 + 16);  // gzip only
    if (status != Z_OK) {
      fail(error, status, "Failed to initialize inflation");
      return {};
    }
    unsigned char buffer[64 * 1024];
    do {
      s.next_in = const_cast<Bytef*>(data.data()) + offset;
      s.avail_in = static_cast<uInt>(std::min<size_t>(data.size() - offset, UINT_MAX));
      s.next_out = buffer;
      s.avail_out = sizeof buffer;
      const size_t before = s.avail_in;
      status = inflate(&s, Z_NO_FLUSH);
      // Advances only by what inflate took; input it left unread is offered again on the next
      // round.
      offset += before - s.avail_in;
      out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
      if (status != Z_OK && status != Z_STREAM_END) {
        inflateEnd(&s);
        if (status == Z_BUF_ERROR) status = Z_DATA_ERROR;  // no progress: the input ended early
        fail(error, status, "Failed to inflate gzip data");
        return {};
      }
    } while (status != Z_STREAM_END);
    inflateEnd(&s);
  }
  return out;
}
