// Only text on the wire: names and values that are not UTF-8 are refused
// where they enter the public interface, with the error event for that kind
// of input; an offending name travels in "_ev" with each invalid byte as
// U+FFFD; over-long names carry their length in "_el". Every body the
// loopback measurement service takes decodes with protoc and the schema
// fixture, and a walker of the same schema (python) finds every string field
// of every body to be UTF-8.
#include <gtest/gtest.h>

#include "tests/measurement/engine/UploadHarness.h"

namespace {

using engine_test::EngineHarness;
using engine_test::UploadHarness;

// The walker's verdict on one body (JSON, see wire_strings.py).
std::string walk(const std::string& body) {
  auto result = morvi_test::runTool(
      {"/usr/bin/python3",
       std::string(MORVI_SOURCE_DIR) + "/tests/measurement/fixtures/wire_strings.py",
       measurement_test::schemaFixture(), "MeasurementBatch"},
      body, /*mergeStderr=*/false);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

// Python's reading of the walkers' verdicts: the number of bodies, whether
// every one had string fields and none invalid, then per line one error
// event ("_err", "_ev", "_el"), one event with its own error parameters, or
// one user property, sorted.
std::string summary(const std::vector<std::string>& verdicts) {
  std::string input;
  for (const auto& v : verdicts) input += v;
  auto result = morvi_test::runPython(R"(
import json, sys
lines, bodies, clean = [], 0, True
for text in sys.stdin.read().splitlines():
    verdict = json.loads(text)
    bodies += 1
    clean = clean and verdict["strings"] > 0 and not verdict["invalid"]
    for e in verdict["events"]:
        p = e["params"]
        if "_err" in p:
            lines.append("%s err=%s ev=%s el=%s" % (e["name"], p["_err"], json.dumps(p.get("_ev")),
                                                   p.get("_el")))
        elif "_ev" in p:
            lines.append("%s ev=%s" % (e["name"], json.dumps(p["_ev"])))
    for name, value in verdict["properties"]:
        if not name.startswith("_"):
            lines.append("property %s=%s" % (json.dumps(name), json.dumps(value)))
print(bodies > 0, clean)
print("\n".join(sorted(set(lines))))
)",
                                      {}, input);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

TEST(APMMeasurementEngineTextTest, OnlyTextLeavesAndRefusalsSayWhatAndHowLong) {
  UploadHarness h;
  ASSERT_TRUE(h.start());
  const std::string fortyOne(41, 'a');
  const std::string twentyFive(25, 'n');
  // Event names.
  APMAnalytics::logEventWithName("bad\xFFname", {});
  APMAnalytics::logEventWithName(fortyOne, {});
  // Parameter names and values: the first failure of an event stands.
  APMAnalytics::logEventWithName("named", {{"p\xC3", os::Value("x")}, {"kept", os::Value("fine")}});
  APMAnalytics::logEventWithName("valued", {{"v", os::Value("caf\xC3")}});
  APMAnalytics::logEventWithName("accented", {{"v", os::Value("caf\xC3\xA9")}});
  // User property names and values, and the user ID.
  APMAnalytics::setUserPropertyString(APMObject(os::Value("red")), "color");
  APMAnalytics::setUserPropertyString(APMObject(os::Value("caf\xC3")), "flavor");
  APMAnalytics::setUserPropertyString(APMObject(os::Value("x")), "bad\xFE");
  APMAnalytics::setUserPropertyString(APMObject(os::Value("x")), twentyFive);
  APMAnalytics::setUserAttributeNumber(APMObject(os::Value(int64_t{3})), twentyFive + "m");
  APMAnalytics::setUserID(APMObject(os::Value("id\xFF")));
  // An internal event's own "_ev" with invalid bytes.
  APMAnalytics::logInternalEventWithOrigin("app", "_x", {{"_ev", os::Value("raw\xF0\x9F")}});
  h.time().runUntilIdle();
  h.advanceAndSettle(UploadHarness::timerDueIn().value_or(15));

  auto uploads = h.service().uploads();
  ASSERT_FALSE(uploads.empty());
  std::vector<std::string> verdicts;
  for (size_t i = 0; i < uploads.size(); ++i) {
    EXPECT_FALSE(h.batchText(i).empty()) << "protoc reads body " << i;
    verdicts.push_back(walk(uploads[i].body));
  }
  const std::string fortyA(40, 'a');
  const std::string twentyFourN(24, 'n');
  const std::string expected =
      "True True\n"
      "_err err=2 ev=\"" +
      fortyA +
      "...\" el=41\n"
      "_err err=2 ev=\"bad\\ufffdname\" el=None\n"
      "_err err=6 ev=\"bad\\ufffd\" el=None\n"
      "_err err=6 ev=\"" +
      twentyFourN +
      "...\" el=25\n"
      "_err err=6 ev=\"" +
      twentyFourN +
      "...\" el=26\n"
      "_err err=7 ev=\"_id\" el=3\n"
      "_err err=7 ev=\"flavor\" el=4\n"
      "_x ev=\"raw\\ufffd\\ufffd\"\n"
      "named err=3 ev=\"p\\ufffd\" el=None\n"
      "property \"color\"=\"red\"\n"
      "valued err=4 ev=\"v\" el=4\n";
  EXPECT_EQ(summary(verdicts), expected);
}

}  // namespace
