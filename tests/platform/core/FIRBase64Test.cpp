/*
 * Checks the URL-safe base64 encoder against fixed texts and with its line-break options.
 */
#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "platform/core/FIRBase64.h"

namespace {

class FIRBase64Test : public coretest::CoreTest {};

// The bytes FB FF split into the six-bit groups 62, 63 and 60, which become '-', '_' and '8'; no
// '=' fills the fourth place.
TEST_F(FIRBase64Test, URLSafeAlphabetWithoutPadding) {
  struct Case {
    os::Data bytes;
    const char* text;
  } cases[] = {
      {{0xFB, 0xFF}, "-_8"},  // standard: +/8=
      {{}, ""},
      {{'f'}, "Zg"},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xFF, 0xFE, 0xFD, 0xFC}, "__79_A"},  // standard: //79/A==
  };
  for (const auto& c : cases) EXPECT_EQ(fir_base64URLEncodedStringWithOptions(c.bytes), c.text);
}

TEST_F(FIRBase64Test, LineOptions) {
  os::Data bytes(60, 0xFB);  // 80 characters of base64
  std::string lines = fir_base64URLEncodedStringWithOptions(
      bytes, FIRBase64Encoding64CharacterLineLength | FIRBase64EncodingEndLineWithLineFeed);
  // 64 characters, one line feed and the remaining 16 make 81, so nothing follows the last line.
  ASSERT_EQ(lines.size(), 81u);
  EXPECT_EQ(lines[64], '\n');
  std::string crlf =
      fir_base64URLEncodedStringWithOptions(bytes, FIRBase64Encoding76CharacterLineLength);
  // With no line-end option given, the break is CR LF, here after 76 of the 80 characters.
  EXPECT_EQ(crlf.substr(76, 2), "\r\n");
}

}  // namespace
