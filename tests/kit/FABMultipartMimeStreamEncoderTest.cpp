// The multipart encoder: its exact layout, what it skips, short writes, and
// python3's email parser reading its bodies.
#include <gtest/gtest.h>

#include "kit/FABMultipartMimeStreamEncoder.h"
#include "tests/kit/KitTestSupport.h"

namespace {

const std::string kBoundary = "0D2C1B4A-5E6F-4A8B-9C0D-1E2F3A4B5C6D";

// Takes at most `budget` bytes in all, then only part of a write, then none.
class ShortStream : public FABOutputStream {
 public:
  explicit ShortStream(size_t budget) : budget_(budget) {}
  bool open() override { return true; }
  void close() override {}
  // Reports the count taken, which is less than length once the budget runs out. With a budget of
  // 40, a 19-byte write leaves 21, a 40-byte write then takes 21, and later ones return 0.
  int64_t write(const uint8_t* bytes, size_t length) override {
    size_t n = std::min(length, budget_);
    data.append(reinterpret_cast<const char*>(bytes), n);
    budget_ -= n;
    return static_cast<int64_t>(n);
  }
  std::string data;

 private:
  size_t budget_;
};

// python3's email package reads the body as a MIME message and prints each
// part: name, filename, content type, transfer encoding and payload length.
std::string judge(const std::string& body, const std::string& boundary) {
  // The body lacks the Content-Type header that names the boundary, as that travels in the HTTP
  // request, so the script puts one in front. It adds MIME-Version too, which is why callers cut
  // off the body's own 19-byte line. A failed assert gives a non-zero exit status.
  const std::string script = R"(
import sys, email, email.policy
raw = sys.stdin.buffer.read()
head = b'Content-Type: multipart/form-data; boundary=' + sys.argv[1].encode() + b'\r\nMIME-Version: 1.0\r\n\r\n'
msg = email.message_from_bytes(head + raw, policy=email.policy.HTTP)
assert msg.is_multipart(), 'not multipart'
assert not msg.defects, msg.defects
for part in msg.iter_parts():
    payload = part.get_payload(decode=False)
    raw_payload = part.get_payload(decode=True) or b''
    print('%s|%s|%s|%s|%d' % (part.get_param('name', header='content-disposition'),
        part.get_filename() or '', part.get_content_type(),
        part.get('Content-Transfer-Encoding') or '', len(raw_payload)))
)";
  // The body goes in on standard input; with -c, the first argument after the script is
  // sys.argv[1], the boundary.
  auto result = morvi_test::runTool({"/usr/bin/python3", "-c", script, boundary}, body);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

TEST(FABMultipartMimeStreamEncoderTest, AnEmptyBodyIsThePreambleAndTheClosingLine) {
  auto stream = std::make_shared<FABMemoryOutputStream>();
  FABMultipartMimeStreamEncoder encoder(stream, kBoundary);
  encoder.encode(nullptr);
  EXPECT_EQ("MIME-Version: 1.0\r\n--" + kBoundary + "--\r\n", stream->data());
  // 19 bytes for the preamble line with its CRLF, then 2 + 36 + 2 + 2 for the closing line, make
  // 61.
  EXPECT_EQ(61u, encoder.length());
  EXPECT_EQ("61", encoder.contentLengthHTTPHeaderValue());
  EXPECT_EQ("multipart/form-data; boundary=" + kBoundary, encoder.contentTypeHTTPHeaderValue());
}

TEST(FABMultipartMimeStreamEncoderTest, PartsAreLaidOutExactlyAndInvalidOnesSkipped) {
  auto stream = std::make_shared<FABMemoryOutputStream>();
  FABMultipartMimeStreamEncoder encoder(stream, kBoundary);
  // Holds a zero, a non-ASCII byte, a line end and two dashes, the start of a boundary line, so
  // escaping, text handling or cutting at the zero would show up in the comparison.
  const os::Data binary = {0x00, 0xff, '\r', '\n', '-', '-', 'x'};
  // Four of the eight calls must leave no trace: the null value, the empty field name, the empty
  // data and the empty file name.
  encoder.encode([&](FABMultipartMimeStreamEncoder& e) {
    e.addValue("ios", "app[platform]");
    e.addValue(int64_t{4}, "app[source]");
    e.addValue(os::Value(), "app[skipped]");
    e.addValue("x", "");
    e.addFileData({}, "empty.bin", std::nullopt, "app[empty]");
    e.addFileData(binary, "", std::nullopt, "app[unnamed]");
    e.addFileData(binary, "icon.png", "image/png", "app[icon][data]");
    e.addFileData(binary, "blob.bin", std::nullopt, "app[blob]");
  });
  const std::string b = "--" + kBoundary + "\r\n";
  const std::string bin(binary.begin(), binary.end());
  // With a MIME type given, the file part also carries Content-Transfer-Encoding: binary; without
  // one it falls back to application/octet-stream and has no such header.
  const std::string expected =
      "MIME-Version: 1.0\r\n" + b +
      "Content-Disposition: form-data; name=\"app[platform]\"\r\nContent-Type: text/plain\r\n\r\n"
      "ios\r\n" +
      b +
      "Content-Disposition: form-data; name=\"app[source]\"\r\nContent-Type: text/plain\r\n\r\n"
      "4\r\n" +
      b +
      "Content-Disposition: form-data; name=\"app[icon][data]\"; filename=\"icon.png\"\r\n"
      "Content-Type: image/png\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
      bin + "\r\n" + b +
      "Content-Disposition: form-data; name=\"app[blob]\"; filename=\"blob.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      bin + "\r\n--" + kBoundary + "--\r\n";
  EXPECT_EQ(expected, stream->data());
  EXPECT_EQ(expected.size(), encoder.length());
  EXPECT_EQ(
      "app[platform]||text/plain||3\n"
      "app[source]||text/plain||1\n"
      "app[icon][data]|icon.png|image/png|binary|7\n"
      "app[blob]|blob.bin|application/octet-stream||7\n",
      judge(stream->data().substr(19), kBoundary));
}

TEST(FABMultipartMimeStreamEncoderTest, AShortWriteEndsThatPieceAndIsNotCounted) {
  // 40 bytes cover the 19-byte preamble and 21 of the 40 bytes in the first boundary line.
  auto stream = std::make_shared<ShortStream>(40);
  FABMultipartMimeStreamEncoder encoder(stream, kBoundary);
  encoder.encode([](FABMultipartMimeStreamEncoder& e) { e.addValue("v", "name"); });
  // The preamble (19 bytes) went through; the boundary line was cut short.
  EXPECT_EQ(19u, encoder.length());
  EXPECT_EQ(40u, stream->data.size());
  // The budget is spent, so the stream takes 0 of 3 bytes and the encoder reports failure.
  EXPECT_FALSE(encoder.writeBytes("abc", 3));
}

TEST(FABMultipartMimeStreamEncoderTest, PopulatedRequestCarriesTypeLengthAndBody) {
  os::net::URLRequest request;
  FABMultipartMimeStreamEncoder::populateRequest(
      request, [](FABMultipartMimeStreamEncoder& e) { e.addValue("1.3", "app[display_version]"); });
  auto type = request.valueForHTTPHeaderField("Content-Type");
  ASSERT_TRUE(type);
  // The caller never passes a boundary, so the test reads it back from the header; taking all that
  // follows the first '=' works because no other parameter comes after it.
  const std::string boundary = type->substr(type->find('=') + 1);
  EXPECT_EQ(36u, boundary.size());
  EXPECT_EQ(std::to_string(request.httpBody.size()),
            request.valueForHTTPHeaderField("Content-Length"));
  EXPECT_EQ("app[display_version]||text/plain||3\n", judge(request.httpBody.substr(19), boundary));
}

}  // namespace
