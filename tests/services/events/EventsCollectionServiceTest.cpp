// The collection stand-in's own checks: every line of a package, and the
// gzip reading of its part (python3 makes the gzip streams it reads).
#include <gtest/gtest.h>

#include "services/events/EventsCollectionService.h"
#include "tests/support/ExternalTool.h"

namespace {

using services::EventsCollectionService;

TEST(EventsCollectionServiceTest, EveryLineIsChecked) {
  const std::string meta = "1\tmetadata\t2\t{}\n";
  struct Case {
    const char* what;
    std::string text;
    std::string problem;  // "" when it passes
  };
  // The third field is the payload's length in UTF-8 bytes. In the good case the accented letter
  // takes two, giving 11; the payload declared as 9 has nine characters but ten bytes, so it
  // fails. A space inside a string is compact, one after a colon is not.
  const std::vector<Case> cases = {
      {"good", meta + "5\tcustom\t11\t{\"a\":\"\xC3\xA9 \"}\n", ""},
      {"empty", "", "empty log"},
      {"no final line feed", meta + "5\tcustom\t2\t{}", "last line without a line feed"},
      {"three fields", meta + "5\tcustom\t{}\n", "line 1: too few fields"},
      {"byte count", meta + "5\tcustom\t3\t{}\n", "line 1: byte count does not match"},
      {"characters are not bytes", meta + "5\tcustom\t9\t{\"a\":\"\xC3\xA9\"}\n",
       "line 1: byte count does not match"},
      {"not an object", meta + "5\tcustom\t2\t[]\n", "line 1: payload is not a JSON object"},
      {"not JSON", meta + "5\tcustom\t2\t{x\n", "line 1: payload is not a JSON object"},
      {"not compact", meta + "5\tcustom\t8\t{\"a\": 1}\n", "line 1: payload is not compact"},
      {"bad time", meta + "x\tcustom\t2\t{}\n", "line 1: bad time"},
      {"first line not metadata", "5\tcustom\t2\t{}\n", "first line is not metadata"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    EXPECT_EQ(EventsCollectionService::checkEventLines(c.text, &lines), c.problem) << c.what;
  }
}

TEST(EventsCollectionServiceTest, OnlyOneCompleteGzipStreamIsRead) {
  auto gz = morvi_test::runPython(
      "import gzip, sys\nsys.stdout.buffer.write(gzip.compress(b'hello\\n' * 1000))");
  ASSERT_EQ(gz.exitCode(), 0);
  auto text = EventsCollectionService::gunzip(gz.output);
  ASSERT_TRUE(text);
  // The six bytes of "hello" and its line feed, 1000 times.
  EXPECT_EQ(text->size(), 6000u);
  // A gzip stream ends in an eight-byte trailer of checksum and length. Dropping five bytes leaves
  // the compressed data whole but the trailer cut, so getting all the text out is not enough to
  // pass.
  EXPECT_FALSE(EventsCollectionService::gunzip(gz.output.substr(0, gz.output.size() - 5)));
  EXPECT_FALSE(EventsCollectionService::gunzip("not gzip at all"));
  EXPECT_FALSE(EventsCollectionService::gunzip(gz.output + "trailing"));
}

}  // namespace
