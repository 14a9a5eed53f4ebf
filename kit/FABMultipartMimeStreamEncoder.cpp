/*
 * Builds a multipart/form-data body by pushing text and file parts through one write function to
 * an output stream. encode() opens the stream, runs the caller's block, which adds the parts, then
 * writes the closing boundary and closes the stream. The byte count and the failure flag are
 * shared by all the writes: after a failure the remaining calls write nothing more. The
 * Content-Length value is therefore meaningful once encoding has ended.
 */
#include "kit/FABMultipartMimeStreamEncoder.h"

#include <cstdio>
#include <cstring>

#include "kit/FABFunctions.h"
#include "kit/FABLog.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

namespace {

// Strings go out as they are; other values are written in the form their description() gives.
std::string describe(const os::Value& value) {
  return value.isString() ? *value.getString() : value.description();
}

}  // namespace

std::string FABMultipartMimeStreamEncoder::generateBoundary() {
  return FABNewUUIDString();
}

std::string FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(
    const std::string& boundary) {
  return "multipart/form-data; boundary=" + boundary;
}

std::shared_ptr<FABMultipartMimeStreamEncoder> FABMultipartMimeStreamEncoder::encoderWithStream(
    std::shared_ptr<FABOutputStream> stream, std::optional<std::string> boundary) {
  // A missing stream is refused here because beginEncoding() uses it without a test; code calling
  // the constructor directly must pass a stream.
  if (!stream) return nullptr;
  return std::make_shared<FABMultipartMimeStreamEncoder>(std::move(stream), std::move(boundary));
}

FABMultipartMimeStreamEncoder::FABMultipartMimeStreamEncoder(
    std::shared_ptr<FABOutputStream> stream, std::optional<std::string> boundary)
    : boundary_(boundary ? *boundary : generateBoundary()), outputStream_(std::move(stream)) {}

void FABMultipartMimeStreamEncoder::encode(
    const std::function<void(FABMultipartMimeStreamEncoder&)>& block) {
  beginEncoding();
  // An empty block is allowed and gives a body without parts. With a boundary of 36 characters
  // that is 19 bytes of preamble and 42 of footer, 61 in all.
  if (block) block(*this);
  endEncoding();
}

void FABMultipartMimeStreamEncoder::beginEncoding() {
  // Count and failure flag start afresh with each encoding, before the preamble is written, so
  // that its bytes are counted too.
  length_ = 0;
  failed_ = false;
  outputStream_->open();
  writeData(headerData());
}

void FABMultipartMimeStreamEncoder::endEncoding() {
  // After a failure this write does nothing, so a broken body gets no closing boundary, but the
  // stream is closed all the same.
  writeData(footerData());
  outputStream_->close();
}

void FABMultipartMimeStreamEncoder::addValue(const os::Value& value, const std::string& fieldName) {
  // The test comes before the first write, so a refused value leaves no half-written part behind.
  if (value.isNull() || fieldName.empty()) {
    FABLog("name (" + fieldName + ") or value (" + (value.isNull() ? "(null)" : describe(value)) +
           ") is invalid");
    return;
  }
  writeData("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + fieldName +
            "\"\r\n");
  // The second line break ends the part's headers; what follows it is content. The line break
  // after the value belongs to the next boundary, not to the value.
  writeData("Content-Type: text/plain\r\n\r\n");
  writeData(describe(value) + "\r\n");
}

void FABMultipartMimeStreamEncoder::addFileData(const os::Data& data, const std::string& fileName,
                                                const std::optional<std::string>& mimeType,
                                                const std::string& fieldName) {
  // Both checks stand before beginFilePart(), since a part whose head is written can no longer be
  // left out.
  if (data.empty()) {
    FABLog("Unable to MIME encode data with zero length (" + fieldName + ")");
    return;
  }
  if (fieldName.empty() || fileName.empty()) {
    FABLog("name (" + fieldName + ") or fieldname (" + fileName + ") is invalid");
    return;
  }
  beginFilePart(fileName, mimeType, fieldName);
  writeData(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  endFilePart();
}

void FABMultipartMimeStreamEncoder::beginFilePart(const std::string& fileName,
                                                  const std::optional<std::string>& mimeType,
                                                  const std::string& fieldName) {
  writeData("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + fieldName +
            "\"; filename=\"" + fileName + "\"\r\n");
  // Either branch ends with the blank line that closes the part's headers, so the content must be
  // the next thing written.
  if (mimeType) {
    writeData("Content-Type: " + *mimeType + "\r\n");
    writeData("Content-Transfer-Encoding: binary\r\n\r\n");
  } else {
    writeData("Content-Type: application/octet-stream\r\n\r\n");
  }
}

void FABMultipartMimeStreamEncoder::endFilePart() {
  // This line break separates the content from the next "--" boundary; without it the boundary
  // would not begin a line and would read as part of the file.
  writeData("\r\n");
}

void FABMultipartMimeStreamEncoder::addFile(const std::string& fileURL, const std::string& fileName,
                                            const std::optional<std::string>& mimeType,
                                            const std::string& fieldName) {
  // A file of the app's own only, read within a bound far above any part
  // the kits make: a link, a FIFO or a hard-linked file is named and not
  // read, so its part is left out as an empty one would be.
  auto data = os::readOwnFile(fileURL, kMaxPartFileBytes);
  // Three outcomes arrive here: an entry that is not a file of ours, an absent file, and a read
  // that failed. All are logged and skipped, but the last one alone sets failed_.
  if (!data.isHere()) {
    const std::string kind = data.kind();
    FABLog("Unable to MIME encode " + fileURL + ": " +
           (!kind.empty() ? "it is " + kind + ", not a file of the app's own"
                          : std::string(std::strerror(data.code()))));
    // A read that failed is no empty part: the body, which would lack it,
    // ends here, as after a write that failed (failed() tells).
    if (data.hasFailed()) failed_ = true;
    return;
  }
  // An empty file passes the test above and is turned away by addFileData(), which logs it and
  // leaves the encoding going.
  addFileData(*data, fileName, mimeType, fieldName);
}

std::string FABMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
  return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

std::string FABMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const {
  return std::to_string(length_);
}

std::string FABMultipartMimeStreamEncoder::headerData() const {
  return "MIME-Version: 1.0\r\n";
}

std::string FABMultipartMimeStreamEncoder::footerData() const {
  return "--" + boundary_ + "--\r\n";
}

void FABMultipartMimeStreamEncoder::writeData(std::string_view data) {
  writeRange(data.data(), data.size(), "data");
}

bool FABMultipartMimeStreamEncoder::writeBytes(const void* bytes, size_t length) {
  return writeRange(bytes, length, "bytes");
}

// All output passes through here, which keeps length_ and failed_ in step with the stream. `what`
// is used for the log text alone.
bool FABMultipartMimeStreamEncoder::writeRange(const void* bytes, size_t length, const char* what) {
  if (failed_) return false;
  int64_t n = outputStream_->write(static_cast<const uint8_t*>(bytes), length);
  // The sign is tested before the cast, as a negative result would otherwise become a huge
  // unsigned number. Setting failed_ makes later calls return at the top, which is why the log
  // shows one line and not one for each later piece.
  if (n < 0 || static_cast<uint64_t>(n) != length) {
    failed_ = true;
    const std::string reason = outputStream_->failureReason();
    FABLog(std::string("Failed to write ") + what + " to stream" +
           (reason.empty() ? std::string(n < 0 ? "" : ": short write") : ": " + reason));
    return false;
  }
  length_ += length;
  return true;
}

void FABMultipartMimeStreamEncoder::populateRequest(
    os::net::URLRequest& request,
    const std::function<void(FABMultipartMimeStreamEncoder&)>& block) {
  auto stream = std::make_shared<FABMemoryOutputStream>();
  FABMultipartMimeStreamEncoder encoder(stream, generateBoundary());
  encoder.encode(block);
  // Both headers are read after encode(): the length is final by then, and the type names the same
  // boundary that the body was written with.
  request.setValue(encoder.contentTypeHTTPHeaderValue(), "Content-Type");
  request.setValue(encoder.contentLengthHTTPHeaderValue(), "Content-Length");
  request.httpBody = stream->data();
}
