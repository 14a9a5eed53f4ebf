/*
 * Checks the collecting server twice: first its line checker alone, called directly, then the
 * running server through HTTP requests from a Python script. The second test sends its requests
 * one after another and then compares the printed statuses with what the server recorded, so the
 * order of sends in the script fixes the order of the expected statuses and labels.
 */
#include <gtest/gtest.h>

#include "services/collect/CollectServer.h"
#include "tests/support/ExternalTool.h"

namespace services {
namespace {

TEST(CollectServerTest, LinesAreCheckedFieldByField) {
  struct Case {
    const char* line;
    const char* problem;  // "" when the line passes
  };
  // A passing line has v equal to 1, a whole ht that is not negative, and a z; qt may be absent
  // but not fractional. A key without "=", such as el, also passes.
  const Case cases[] = {
      {"v=1&t=event&ht=1700000000000&qt=12&z=99", ""},
      {"v=1&el&ht=1&z=1", ""},
      {"v=1&ec=a+b%26c&ht=1&z=1", ""},
      {"t=event&ht=1&z=1", "missing or wrong v"},
      {"v=2&ht=1&z=1", "missing or wrong v"},
      {"v=1&z=1", "missing or bad ht"},
      {"v=1&ht=-5&z=1", "missing or bad ht"},
      {"v=1&ht=1&qt=1.5&z=1", "bad qt"},
      {"v=1&ht=1", "missing z"},
      {"v=1&ht=1&z=1&bad=%zz", "bad escape in 'bad=%zz'"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> fields;
    EXPECT_EQ(CollectServer::checkLine(c.line, &fields), c.problem) << c.line;
  }
  std::map<std::string, std::string> fields;
  // Escapes are decoded after the line is split at "&": the %26 in ec ends up as "&" inside the
  // value instead of starting a new field.
  ASSERT_EQ(CollectServer::checkLine("v=1&ec=a+b%26c&el&ht=1&z=1", &fields), "");
  EXPECT_EQ(fields.at("ec"), "a b&c");
  EXPECT_EQ(fields.at("el"), "");
}

// Python's urllib is the client: single hits by GET and POST, batches plain,
// gzip and deflate, a bad line refusing its whole batch, and a scripted
// answer taking the place of the record.
TEST(CollectServerTest, TakesHitsOverBothEndpointsAndEncodings) {
  CollectServer server(CollectServer::Options{});  // no certificate: both ports plain
  ASSERT_TRUE(server.start());
  // Queued before the script runs, so the first /collect request takes it and the next one is
  // answered normally.
  server.enqueueReply(false, "/collect", ScriptedReply::withStatus(503));
  auto r = morvi_test::runPython(R"PY(
import sys, gzip, zlib, urllib.request, urllib.error
base = sys.argv[1]
line = lambda n, tid='UA-1': 'v=1&t=event&tid=%s&el=%s&ht=1700000000000&z=%d' % (tid, n, 7)
def send(path, body=None, encoding=None):
    req = urllib.request.Request(base + path, data=body, method='POST' if body is not None else 'GET')
    if encoding: req.add_header('Content-Encoding', encoding)
    try:
        return urllib.request.urlopen(req).status
    except urllib.error.HTTPError as e:
        return e.code
print(send('/collect?' + line('refused')))
print(send('/collect?' + line('get')))
print(send('/collect', line('post').encode()))
print(send('/batch', '\n'.join([line('b1'), line('b2', 'UA-2')]).encode()))
print(send('/batch', gzip.compress('\n'.join([line('g1'), line('g2')]).encode()), 'gzip'))
print(send('/batch', zlib.compress(line('d1').encode()), 'deflate'))
print(send('/batch', '\n'.join([line('x1'), 'v=1&ht=1']).encode()))
print(send('/batch'))
)PY",
                                 {server.plainBaseURL()});
  ASSERT_EQ(r.exitCode(), 0) << r.output;
  // The 400 is the batch whose second line lacks ht's companion z, and the 405 is a GET to /batch.
  EXPECT_EQ(r.output, "503\n200\n200\n200\n200\n200\n400\n405\n");
  std::vector<std::string> labels;
  for (const auto& hit : server.hits()) labels.push_back(hit.fields.at("el"));
  // "refused" is absent because the scripted 503 replaced its recording, and "x1" because the bad
  // line beside it sank the batch.
  EXPECT_EQ(labels, (std::vector<std::string>{"get", "post", "b1", "b2", "g1", "g2", "d1"}));
  EXPECT_EQ(server.hitsForTrackingId("UA-2").size(), 1u);
  // Requests are counted even when no hit is kept: the 503, 400 and 405 ones are among these
  // eight.
  EXPECT_EQ(server.requests(false).size(), 8u);
  EXPECT_TRUE(server.requests(true).empty());
}

}  // namespace
}  // namespace services
