#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "os/foundation/Strings.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/PercentEncodingTable.h"

namespace os {
namespace {

// Each of `inputs` as a line of hex digits in `given`, and as the escaping
// shows it, a line each, in `shown`: what the python judges read.
void appendHexAndShown(const std::vector<std::string>& inputs, std::string& given,
                       std::string& shown) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& bytes : inputs) {
    for (unsigned char c : bytes) {
      given += kHex[c >> 4];
      given += kHex[c & 0xF];
    }
    given += "\n";
    shown += Strings::escapingStrayBytes(bytes) + "\n";
  }
}

// "a", U+00E9, U+1F600 (two units), U+20AC, "z"
const std::string kMixed =
    "a\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC"
    "z";

TEST(StringsTest, UTF16View) {
  EXPECT_EQ(Strings::utf16Length(kMixed), 6u);
  EXPECT_EQ(Strings::utf16Length(""), 0u);
  const uint16_t units[] = {'a', 0xE9, 0xD83D, 0xDE00, 0x20AC, 'z'};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Strings::utf16CodeUnitAt(kMixed, i), units[i]) << i;
  EXPECT_EQ(Strings::utf16CodeUnitAt(kMixed, 6), 0);
  EXPECT_EQ(Strings::toUTF16(kMixed), (std::u16string{u'a', 0xE9, 0xD83D, 0xDE00, 0x20AC, u'z'}));
  EXPECT_EQ(Strings::fromUTF16(Strings::toUTF16(kMixed)), kMixed);
  EXPECT_EQ(Strings::fromUTF16(std::u16string{0xD83D, u'x'}), "\xEF\xBF\xBDx");

  EXPECT_EQ(Strings::utf16Substring(kMixed, 2, 2), "\xF0\x9F\x98\x80");
  EXPECT_EQ(Strings::utf16Substring(kMixed, 1, 3), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(Strings::utf16Substring(kMixed, 3, 100),
            "\xEF\xBF\xBD\xE2\x82\xAC"
            "z");  // half a pair
  EXPECT_EQ(Strings::utf16Substring(kMixed, 10, 1), "");
  // Invalid bytes count as one U+FFFD each.
  EXPECT_EQ(Strings::utf16Length("a\xFF\xC3"), 3u);
  EXPECT_FALSE(Strings::isValidUTF8("a\xFF"));
  EXPECT_FALSE(Strings::isValidUTF8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_FALSE(Strings::isValidUTF8("\xC0\xAF"));      // overlong
  EXPECT_TRUE(Strings::isValidUTF8(kMixed + "\xEF\xBF\xBD"));
}

TEST(StringsTest, CompareByUTF16Units) {
  // By code point U+1F600 is after U+FF61; by UTF-16 units its lead surrogate
  // 0xD83D comes first.
  const std::string emoji = "\xF0\x9F\x98\x80", halfwidth = "\xEF\xBD\xA1";
  EXPECT_LT(Strings::compareUTF16(emoji, halfwidth), 0);
  EXPECT_GT(Strings::compareUTF16(halfwidth, emoji), 0);
  EXPECT_LT(Strings::compareUTF16("\xED\x9F\xBF", emoji), 0);  // U+D7FF
  EXPECT_LT(Strings::compareUTF16("\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81"), 0);
  EXPECT_LT(Strings::compareUTF16("ab", "abc"), 0);
  EXPECT_EQ(Strings::compareUTF16(kMixed, kMixed), 0);
  EXPECT_GT(Strings::compareUTF16("b", "a\xF0\x9F\x98\x80"), 0);
}

TEST(StringsTest, ASCIIAlphanumericsOnly) {
  int count = 0;
  for (int b = 0; b < 256; ++b) count += Strings::isASCIIAlphanumeric(static_cast<char>(b));
  EXPECT_EQ(count, 62);
  for (char c : std::string("azAZ09")) EXPECT_TRUE(Strings::isASCIIAlphanumeric(c)) << c;
  // Neighbours of the ranges, separators, and the bytes of U+00E9 and U+00AA
  // (a letter outside ASCII).
  for (char c : std::string("/:@[`{-_. \xC3\xA9\xC2\xAA"))
    EXPECT_FALSE(Strings::isASCIIAlphanumeric(c)) << int(static_cast<unsigned char>(c));
}

// Every byte value under each character set: the kept bytes are exactly the
// set's, every other byte is its own %XX (a space '+' where the set says so).
TEST(StringsTest, PercentEncodingKeepsExactlyItsSet) {
  using testsupport::bytesInOrder;
  using testsupport::kAlphanumerics;
  struct Case {
    const char* name;
    URLCharacterSet set;
    std::string kept;
    std::map<int, std::string> other;
  };
  const std::string alnum(kAlphanumerics);
  const Case cases[] = {
      {"unreserved", URLCharacterSet::of(URLCharacters::Unreserved), alnum + "-._~", {}},
      {"query", URLCharacterSet::of(URLCharacters::Query), alnum + "!$&'()*+,-./:;=?@_~", {}},
      {"path", URLCharacterSet::of(URLCharacters::Path), alnum + "!$&'()*+,-./:=@_~", {}},
      {"fragment", URLCharacterSet::of(URLCharacters::Fragment), alnum + "!$&'()*+,-./:;=?@_~", {}},
      {"host", URLCharacterSet::of(URLCharacters::Host), alnum + "!$&'()*+,-.:;=[]_~", {}},
      {"user", URLCharacterSet::of(URLCharacters::User), alnum + "!$&'()*+,-.;=_~", {}},
      {"password", URLCharacterSet::of(URLCharacters::Password), alnum + "!$&'()*+,-.;=_~", {}},
      {"letters and digits", URLCharacterSet::alphanumericsAnd(""), alnum, {}},
      {"form",
       URLCharacterSet::alphanumericsAnd("-.").withSpaceAsPlus(),
       alnum + "-.",
       {{' ', "+"}}},
      {"visible but quotes",
       URLCharacterSet::visibleExcept("\"'"),
       testsupport::visibleASCIIExcept("\"'"),
       {}},
  };
  for (const Case& c : cases) {
    auto table = testsupport::percentEncodingTable(
        [&](std::string_view text) { return Strings::percentEncode(text, c.set); });
    EXPECT_EQ(table.kept, bytesInOrder(c.kept)) << c.name;
    EXPECT_EQ(table.other, c.other) << c.name;
    for (int b = 0; b < 256; ++b) {
      EXPECT_EQ(c.set.contains(static_cast<unsigned char>(b)),
                c.kept.find(static_cast<char>(b)) != std::string::npos)
          << c.name << " " << b;
    }
  }
  // Longer text is the bytes' answers in order.
  EXPECT_EQ(Strings::percentEncode("a b\xC3\xA9",
                                   URLCharacterSet::alphanumericsAnd("").withSpaceAsPlus()),
            "a+b%C3%A9");
}

TEST(StringsTest, PercentEscaping) {
  EXPECT_EQ(Strings::percentEncode("a b&c=d/\xC3\xA9~"), "a%20b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(Strings::percentEncode("a b&c=d/?#", URLCharacters::Query), "a%20b&c=d/?%23");
  EXPECT_EQ(Strings::percentEncode("a b;c/?", URLCharacters::Path), "a%20b%3Bc/%3F");
  EXPECT_EQ(Strings::percentEncode("u:s@h", URLCharacters::User), "u%3As%40h");
  EXPECT_EQ(Strings::percentDecode("a%20b%C3%A9+"), "a b\xC3\xA9+");
  EXPECT_EQ(Strings::percentDecode("%2"), std::nullopt);
  EXPECT_EQ(Strings::percentDecode("%zz"), std::nullopt);
  EXPECT_EQ(Strings::percentDecode("%FF"), std::nullopt);  // not UTF-8

  for (const std::string& name : std::vector<std::string>{"..", ".", "a/b", "../x", "100%",
                                                          "ok.name", std::string("nul\0x", 5)}) {
    std::string f = Strings::escapeFileName(name);
    EXPECT_EQ(f.find('/'), std::string::npos) << f;
    EXPECT_NE(f, ".");
    EXPECT_NE(f, "..");
    EXPECT_NE(f.front(), '.');
    EXPECT_EQ(f.find('\0'), std::string::npos);
    EXPECT_EQ(Strings::percentDecode(f), name);
  }
  EXPECT_EQ(Strings::escapeFileName("com.example.app"), "com.example.app");
}

// 300 random joins of whole characters, stray bytes and cut sequences, so
// that every kind of byte meets every other at a boundary; `seed` picks
// which.
std::vector<std::string> randomJoins(uint32_t seed) {
  const std::vector<std::string> pieces{
      "a",    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE9", "\x80",
      "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80",     "\xFF", "\xBF"};
  std::vector<std::string> joins;
  for (int n = 0; n < 300; ++n) {
    std::string bytes;
    for (int k = 0; k < 1 + n % 9; ++k) {
      seed = seed * 1103515245 + 12345;
      bytes += pieces[(seed >> 16) % pieces.size()];
    }
    joins.push_back(bytes);
  }
  return joins;
}

// Bytes of unknown encoding made text: well-formed UTF-8 is kept, every other
// byte read as ISO 8859-1. Python judges: its strict UTF-8 decoder accepts
// every result, and its own decoder with an error handler that reads each
// refused byte as ISO 8859-1 gives the same text, for a table of cases and
// for random bytes.
TEST(StringsTest, TextFromBytesKeepsUTF8AndReadsOtherBytesAsLatin1) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"de_CH", "de_CH"},
      {kMixed, kMixed},
      {"fr\xE9_FR", "fr\xC3\xA9_FR"},
      {"1.0\xE9", "1.0\xC3\xA9"},
      {"\xFF\xFE", "\xC3\xBF\xC3\xBE"},
      {"\x80", "\xC2\x80"},
      {"\xC3", "\xC3\x83"},                                      // a lead byte at the end
      {"\xE2\x82", "\xC3\xA2\xC2\x82"},                          // a cut sequence
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                          // overlong
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},              // a surrogate
      {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // past U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // U+FFFD itself stays
      {"caf\xC3\xA9 caf\xE9", "caf\xC3\xA9 caf\xC3\xA9"},
  };
  std::vector<std::string> inputs;
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Strings::textFromBytes(bytes), text) << bytes;
    inputs.push_back(bytes);
  }
  const auto joins = randomJoins(12345);
  inputs.insert(inputs.end(), joins.begin(), joins.end());
  std::string input, ours;
  for (const auto& bytes : inputs) {
    const std::string text = Strings::textFromBytes(bytes);
    EXPECT_TRUE(Strings::isValidUTF8(text)) << bytes;
    input += bytes + "\n";
    ours += text + "\n";
  }
  auto judged = morvi_test::runPython(
      "import codecs, sys\n"
      "codecs.register_error('latin', lambda e: (''.join(chr(b) for b in "
      "e.object[e.start:e.end]), e.end))\n"
      "data = sys.stdin.buffer.read()\n"
      "sys.stdout.buffer.write(data.decode('utf-8', 'latin').encode('utf-8', 'strict'))\n",
      {}, input);
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  EXPECT_EQ(judged.output, ours);
  auto strict = morvi_test::runPython(
      "import sys\nsys.stdin.buffer.read().decode('utf-8', 'strict')\nprint('ok')\n", {}, ours);
  EXPECT_EQ(strict.output, "ok\n");
}

// Bytes shown to a person: well-formed UTF-8 kept, every stray byte written
// \xNN, judged against python's own reading with 'backslashreplace'.
TEST(StringsTest, EscapingStrayBytesGivesValidTextThatStillShowsThem) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"/home/ana/.local/share/morvi", "/home/ana/.local/share/morvi"},
      {kMixed, kMixed},
      {"/data/caf\xE9", "/data/caf\\xe9"},
      {"\xFF\xFE", "\\xff\\xfe"},
      {"\xC3", "\\xc3"},                             // a lead byte at the end
      {"\xE2\x82/x", "\\xe2\\x82/x"},                // a cut sequence
      {"\xC0\xAF", "\\xc0\\xaf"},                    // overlong
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},              // U+FFFD itself stays
      {"caf\xC3\xA9 caf\xE9", "caf\xC3\xA9 caf\\xe9"},
  };
  std::string input, ours;
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Strings::escapingStrayBytes(bytes), text) << bytes;
    input += bytes + "\n";
    ours += Strings::escapingStrayBytes(bytes) + "\n";
  }
  for (const auto& bytes : randomJoins(54321)) {
    const std::string text = Strings::escapingStrayBytes(bytes);
    EXPECT_TRUE(Strings::isValidUTF8(text)) << bytes;
    input += bytes + "\n";
    ours += text + "\n";
  }
  auto judged = morvi_test::runPython(
      "import sys\n"
      "data = sys.stdin.buffer.read()\n"
      "sys.stdout.buffer.write(data.decode('utf-8', 'backslashreplace').encode('utf-8', "
      "'strict'))\n",
      {}, input);
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  EXPECT_EQ(judged.output, ours);
}

// A line shows no character a terminal or an editor may take for a line
// break or a command: every C0 character (tab, newline and carriage return
// among them), DEL, every C1 character and U+2028 and U+2029 are written
// byte by byte as \xNN, as a stray byte is, and a backslash is doubled; the
// rest of well-formed UTF-8 is kept. Python judges each case, read as hex so
// that the cases' own newlines do not matter: its decoder keeping stray
// bytes apart ('surrogateescape'), then each character by the same rule.
TEST(StringsTest, EscapingStrayBytesWritesControlCharactersAsEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {std::string("\0", 1), "\\x00"},
      {"\x01\x02\x1F", "\\x01\\x02\\x1f"},
      {"rel\nhome", "rel\\x0ahome"},
      {"a\tb", "a\\x09b"},
      {"a\r\nb", "a\\x0d\\x0ab"},
      {"\x1B[31mred", "\\x1b[31mred"},
      {"del\x7F", "del\\x7f"},
      {"\x0B\x0C", "\\x0b\\x0c"},
      {" ~", " ~"},
      {"caf\xE9\n", "caf\\xe9\\x0a"},
      {"\xC3\n", "\\xc3\\x0a"},  // a lead byte before a newline
      {"\xC3\xA9\n\xE2\x82\xAC\t\xF0\x9F\x98\x80",
       "\xC3\xA9\\x0a\xE2\x82\xAC\\x09\xF0\x9F\x98\x80"},
      {"next\xC2\x85line", "next\\xc2\\x85line"},                            // U+0085
      {"\xC2\x80\xC2\x9B[2J\xC2\x9F", "\\xc2\\x80\\xc2\\x9b[2J\\xc2\\x9f"},  // C1 at both ends
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},  // U+2028, U+2029
      {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xEF\xBF\xBD",
       "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xEF\xBF\xBD"},  // U+00A0, U+2027, U+202A, U+FFFD kept
      {"\xC2\x85\xC2", "\\xc2\\x85\\xc2"},               // U+0085, then a lone lead byte
      {"a\\x0ab", "a\\\\x0ab"},                          // text that looks escaped
      {"C:\\dir\\", "C:\\\\dir\\\\"},
  };
  std::string input, ours;
  for (const auto& [bytes, text] : cases) {
    const std::string shown = Strings::escapingStrayBytes(bytes);
    EXPECT_EQ(shown, text) << Strings::escapingStrayBytes(bytes);
    for (unsigned char c : shown) EXPECT_FALSE(c < 0x20 || c == 0x7F) << shown;
    EXPECT_EQ(shown.find("\xC2\x85"), std::string::npos) << shown;
  }
  // Every byte value alone, each between well-formed characters, and every
  // character from U+0080 to U+00A0 and from U+2020 to U+2030.
  std::vector<std::string> inputs;
  for (const auto& [bytes, text] : cases) inputs.push_back(bytes);
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    inputs.push_back(byte);
    inputs.push_back("\xC3\xA9" + byte + "\xE2\x82\xAC");
  }
  for (int c = 0x80; c <= 0xA0; ++c) {
    inputs.push_back(std::string{'x', static_cast<char>(0xC0 | (c >> 6)),
                                 static_cast<char>(0x80 | (c & 0x3F)), 'y'});
  }
  for (int c = 0x2020; c <= 0x2030; ++c) {
    inputs.push_back(std::string{static_cast<char>(0xE0 | (c >> 12)),
                                 static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                                 static_cast<char>(0x80 | (c & 0x3F))});
  }
  appendHexAndShown(inputs, input, ours);
  auto judged = morvi_test::runPython(
      "import sys\n"
      "def shown(ch):\n"
      "    o = ord(ch)\n"
      "    if ch == '\\\\': return '\\\\\\\\'\n"
      "    if 0xdc80 <= o <= 0xdcff: return '\\\\x%02x' % (o - 0xdc00)\n"
      "    if o < 0x20 or 0x7f <= o <= 0x9f or o in (0x2028, 0x2029):\n"
      "        return ''.join('\\\\x%02x' % b for b in ch.encode('utf-8'))\n"
      "    return ch\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    text = bytes.fromhex(line).decode('utf-8', 'surrogateescape')\n"
      "    text = ''.join(shown(ch) for ch in text)\n"
      "    sys.stdout.buffer.write(text.encode('utf-8', 'strict') + b'\\n')\n",
      {}, input);
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  EXPECT_EQ(judged.output, ours);
}

// A line reads back one way: python, reading \\ as a backslash and \xNN as
// the byte NN, gets the very bytes, for names that differ only in how they
// could be misread (the four characters \x0a and a newline, a backslash
// before an escape, U+0085 and the two bytes \xc2\x85 written out), and
// each of those names gives a line of its own.
TEST(StringsTest, EscapedLinesReadBackToTheirBytes) {
  const std::vector<std::string> names{
      "a\nb",
      "a\\x0ab",
      "a\\\nb",
      "a\\\\x0ab",
      "\xC2\x85",
      "\\xc2\\x85",
      "\xE2\x80\xA8",
      "\\xe2\\x80\\xa8",
      "\x1B[2J\xC2\x85",
      "\\",
      "\\\\",
      "\xFF\\xff",
      "\\\xFF",
      "x\\",
      std::string("\0\\0", 3),
  };
  std::vector<std::string> lines;
  for (const auto& bytes : names) {
    const std::string line = Strings::escapingStrayBytes(bytes);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 0) << line;
    lines.push_back(line);
  }
  // And mixed text with backslashes and C1 characters among stray bytes.
  std::vector<std::string> all = names;
  for (const auto& join : randomJoins(777)) all.push_back("\\" + join + "\xC2\x85\\x" + join);
  std::string input, ours;
  appendHexAndShown(all, input, ours);
  auto judged = morvi_test::runPython(
      "import re, sys\n"
      "given, shown = sys.stdin.read().split('--\\n')\n"
      "for hexed, line in zip(given.split('\\n')[:-1], shown.split('\\n')[:-1]):\n"
      "    assert re.fullmatch(r'(?:[^\\\\]|\\\\\\\\|\\\\x[0-9a-f]{2})*', line), line\n"
      "    back = re.sub(rb'\\\\\\\\|\\\\x([0-9a-f]{2})',\n"
      "                  lambda m: bytes.fromhex(m.group(1).decode()) if m.group(1) else b'\\\\',\n"
      "                  line.encode('utf-8'))\n"
      "    print('same' if back == bytes.fromhex(hexed) else 'differs: %r' % line)\n",
      {}, input + "--\n" + ours);
  ASSERT_EQ(judged.exitCode(), 0) << judged.output;
  std::string expected;
  for (size_t i = 0; i < all.size(); ++i) expected += "same\n";
  EXPECT_EQ(judged.output, expected);
}

}  // namespace
}  // namespace os
