// FABMultipartMimeStreamEncoder: writes a multipart/form-data body to an
// output stream, counting the bytes so the caller can set Content-Length.
//
// What a caller may rely on:
//  - The body is "MIME-Version: 1.0\r\n", the parts in the order of the
//    calls, then "--<boundary>--\r\n"; length() counts every byte the stream
//    took, the preamble included.
//  - A part with a missing value, an empty name, or empty file data is
//    skipped with a log line; the body stays well formed. So is a file
//    part whose file is absent or not the app's own (a link, a FIFO, a
//    hard-linked file).
//  - A file that addFile() cannot read for now (an I/O error, no memory,
//    no descriptor left) ends the body as a failed write does: a body
//    without that part is not the one asked for. It is logged with the
//    file and the system's reason; failed() tells.
//  - A stream that takes fewer bytes than given ends the body: that piece
//    and everything after it are not written (a body with a hole in it is
//    of no use), and the failure is logged once, with the stream's reason
//    (its file and the system's text). length() counts only what was taken;
//    failed() tells.
//  - Boundaries are new UUIDs (36 upper-case hex digits and dashes), which
//    never occur in the parts by chance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/FABOutputStream.h"
#include "os/foundation/Value.h"
#include "os/net/URLSession.h"

// The largest file addFile() reads into a part.
inline constexpr uint64_t kMaxPartFileBytes = uint64_t{64} << 20;

class FABMultipartMimeStreamEncoder {
 public:
  static std::string generateBoundary();
  static std::string contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary);
  // A null boundary is replaced by a new one.
  static std::shared_ptr<FABMultipartMimeStreamEncoder> encoderWithStream(
      std::shared_ptr<FABOutputStream> stream, std::optional<std::string> boundary);
  FABMultipartMimeStreamEncoder(std::shared_ptr<FABOutputStream> stream,
                                std::optional<std::string> boundary);

  void encode(const std::function<void(FABMultipartMimeStreamEncoder&)>& block);
  void beginEncoding();
  void endEncoding();

  void addValue(const os::Value& value, const std::string& fieldName);
  void addFileData(const os::Data& data, const std::string& fileName,
                   const std::optional<std::string>& mimeType, const std::string& fieldName);
  void addFile(const std::string& fileURL, const std::string& fileName,
               const std::optional<std::string>& mimeType, const std::string& fieldName);
  // A file part written piece by piece: its head here, its content through
  // writeBytes(), then endFilePart(). The part is as addFileData() writes
  // it; the content must not be empty.
  void beginFilePart(const std::string& fileName, const std::optional<std::string>& mimeType,
                     const std::string& fieldName);
  void endFilePart();

  std::string contentTypeHTTPHeaderValue() const;
  std::string contentLengthHTTPHeaderValue() const;
  std::string headerData() const;
  std::string footerData() const;
  void writeData(std::string_view data);
  bool writeBytes(const void* bytes, size_t length);

  // Runs `block` on an encoder writing to memory, then sets the request's
  // Content-Type, Content-Length and body from it.
  static void populateRequest(os::net::URLRequest& request,
                              const std::function<void(FABMultipartMimeStreamEncoder&)>& block);

  uint64_t length() const { return length_; }
  // The body ended early: the stream took fewer bytes than given, or
  // addFile() could not read its file for now.
  bool failed() const { return failed_; }
  const std::string& boundary() const { return boundary_; }

 private:
  bool writeRange(const void* bytes, size_t length, const char* what);

  uint64_t length_ = 0;
  bool failed_ = false;
  std::string boundary_;
  std::shared_ptr<FABOutputStream> outputStream_;
};
