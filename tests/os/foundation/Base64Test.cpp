/*
 * Checks Base64 in the standard and the URL alphabet, in both directions. decode() insists on full
 * padding, while decodeURL() takes full padding or none. Bad input gives nullopt, which differs
 * from the empty data that empty text decodes to.
 */
#include <gtest/gtest.h>

#include "os/foundation/Base64.h"

namespace os {
namespace {

TEST(Base64Test, RFC4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64::encode(plain), encoded);
    auto back = Base64::decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    // The url form without padding decodes either way.
    std::string unpadded = encoded.substr(0, encoded.find('='));
    // Without a '=' find gives npos and substr keeps the whole text, so "Zm9v" is its own unpadded
    // form.
    EXPECT_EQ(Base64::encodeURL(plain), unpadded);
    EXPECT_EQ(Base64::encodeURL(plain, true), encoded);
    EXPECT_EQ(Base64::decodeURL(unpadded), back);
    EXPECT_EQ(Base64::decodeURL(encoded), back);
  }
}

TEST(Base64Test, AlphabetsDifferAndDecodingIsStrict) {
  // In groups of six bits these bytes are 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  const Data bytes{0xFB, 0xFF, 0xBF};
  EXPECT_EQ(Base64::encode(bytes), "+/+/");
  EXPECT_EQ(Base64::encodeURL(bytes), "-_-_");
  EXPECT_EQ(Base64::decode("+/+/"), bytes);
  EXPECT_EQ(Base64::decodeURL("-_-_"), bytes);
  EXPECT_EQ(Base64::decode("-_-_"), std::nullopt);
  EXPECT_EQ(Base64::decodeURL("+/+/"), std::nullopt);

  // "Zh==" fails on its spare bits: two characters carry 12 bits for one byte, and the last four
  // must be zero. 'g' is 100000, 'h' is 100001. "Zm9=" fails likewise on its last two bits.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", " Zm9v", "Zm9v=", "Z",
                          "Zh==", "Zm9=", "Zg==Zg==", "=Zg=", "Zm 9v"}) {
    EXPECT_EQ(Base64::decode(bad), std::nullopt) << bad;
  }
  // Padding may be absent but not partial, so "Zg=" fails; a lone "Z" carries six bits, too few
  // for a byte.
  for (const char* bad : {"Z", "Zg=", "Zh", "Zm9v=", "Zm_v!", "Zg==Zg"}) {
    EXPECT_EQ(Base64::decodeURL(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace os
