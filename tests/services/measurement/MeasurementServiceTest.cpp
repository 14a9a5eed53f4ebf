/*
 * Drives a running MeasurementService over TLS with Python's urllib and checks both the answers
 * and what the service recorded of them. The fixture issues a certificate from a test authority of
 * its own and starts the service; its helper runs a list of requests through one Python process
 * and returns an answer for each. Batches are encoded by protoc, and decoded forms are compared
 * with protoc's reading, so the service's own wire code is held against an independent one. The
 * last test starts the separate program instead, reading its address, authority and configuration
 * path from its output and ending it with a signal.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "services/http/TestCertificateAuthority.h"
#include "services/measurement/MeasurementService.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace services {
namespace {

using measurement::WireMessage;

// Serves both as protoc's --proto_path, under which the bare name measurement.proto is looked up,
// and as the folder of the schema given for decoding.
const std::string kSchemaDir = std::string(MORVI_SOURCE_DIR) + "/tests/measurement/fixtures";

// Turns protobuf text format into wire bytes by piping it through protoc. The message name is
// given without its package: "MeasurementBatch" becomes measurement.MeasurementBatch. A failed run
// is only a non-fatal failure, so the caller goes on with whatever was printed.
std::string protocEncode(const std::string& text, const std::string& message) {
  auto result = morvi_test::runTool({"protoc", "--proto_path=" + kSchemaDir,
                                     "--encode=measurement." + message, "measurement.proto"},
                                    text, false);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  return result.output;
}

// Python's urllib is the client; it trusts only the test authority. Each
// request prints "status|last-modified|body as hex".
const char* const kClient = R"PY(
import sys, ssl, urllib.request, urllib.error
ca, base = sys.argv[1], sys.argv[2]
context = ssl.create_default_context(cafile=ca)
def call(method, path, body=None, headers={}):
    req = urllib.request.Request(base + path, data=body, method=method, headers=headers)
    try:
        with urllib.request.urlopen(req, context=context, timeout=60) as r:
            return r.status, r.headers.get('Last-Modified', ''), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get('Last-Modified', ''), e.read()
    except Exception as e:
        return 'error:' + type(e).__name__, '', b''
for line in sys.stdin.read().splitlines():
    method, path, *rest = line.split(' ', 3)
    body = bytes.fromhex(rest[0]) if rest and rest[0] != '-' else None
    headers = {'If-Modified-Since': rest[1]} if len(rest) > 1 else {}
    if body is not None:
        headers['Content-Type'] = 'application/x-protobuf'
    status, modified, data = call(method, path, body, headers)
    print('%s|%s|%s' % (status, modified, data.hex()))
)PY";

// Writes two lowercase digits a byte, high half first, so 0x0a becomes "0a"; this is what
// bytes.fromhex in the client reads back. The loop variable is unsigned because a signed char of
// 0x80 or more would give a negative index into the digits.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// One line of the client's output, cut at its bars. The status is text, not a number, because a
// request that got no HTTP answer has "error:" and the Python exception's class name there, with
// the other two fields empty.
struct Answer {
  std::string status;
  std::string lastModified;
  std::string bodyHex;
};

class MeasurementServiceTest : public testing::Test {
 protected:
  // The assertions are fatal: when the authority, the certificate or the start fails, googletest
  // skips the test body, so the tests may use authority and service without checking them.
  void SetUp() override {
    authority = TestCertificateAuthority::make(dir.path().string());
    ASSERT_TRUE(authority);
    auto leaf = authority->issue({"upload.measurement.test"}, "service", true);
    ASSERT_TRUE(leaf);
    service = std::make_unique<MeasurementService>(
        HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
    ASSERT_TRUE(service->start());
  }

  // Runs the requests ("METHOD PATH [BODYHEX|- [IF-MODIFIED-SINCE]]") in order.
  std::vector<Answer> call(const std::vector<std::string>& requests) {
    // One request a line, its parts separated by single spaces. The client splits at the first
    // three spaces only, so a date in fourth place keeps its own spaces, while a path must hold
    // none.
    std::string input;
    for (const auto& r : requests) input += r + "\n";
    auto result =
        morvi_test::runPython(kClient, {authority->certificateFile(), service->baseURL()}, input);
    EXPECT_EQ(0, result.exitCode()) << result.output;
    std::vector<Answer> answers;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      // When there is no first bar, a + 1 wraps round to 0 and the second search finds nothing
      // either, so the line is skipped. Lines that are not answers thus drop out here and show up
      // in the count below.
      auto a = line.find('|'), b = line.find('|', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;
      answers.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
    }
    EXPECT_EQ(requests.size(), answers.size()) << result.output;
    // Tests index the answers directly. After a mismatch the list is padded with empty answers, so
    // they fail on their expectations instead of reading past the end.
    answers.resize(requests.size());
    return answers;
  }

  // Members are destroyed in reverse order: the service goes first, then the authority, and last
  // the folder in which the authority was made.
  morvi_test::ScopedTempDir dir{"measurement-service"};
  std::optional<TestCertificateAuthority> authority;
  std::unique_ptr<MeasurementService> service;
};

TEST_F(MeasurementServiceTest, TakesBatchesRecordingRawAndDecodedForms) {
  std::string batch = protocEncode(
      "bundles { protocol_version: 1 events { name: \"_err\" params { name: \"_err\" int_value: 2 }"
      " timestamp_millis: 5 } app_id: \"net.morvi.alarm\" previous_bundle_start_timestamp_millis: "
      "9 }",
      "MeasurementBatch");
  // The second body is cut short: 0a opens field 1 as a length-delimited value, 09 announces nine
  // bytes, and only one follows. The last two requests use a wrong method and an unknown path.
  auto answers = call({"POST /a " + hex(batch), "POST /a " + hex(std::string("\x0a\x09\x08", 3)),
                       "GET /a", "POST /elsewhere 00"});
  EXPECT_EQ("204", answers[0].status);
  EXPECT_EQ("400", answers[1].status);
  EXPECT_EQ("405", answers[2].status);
  EXPECT_EQ("404", answers[3].status);

  // Of the four requests only the two POSTs to /a are recorded, the refused one included, with its
  // error and without a decoded batch.
  auto uploads = service->uploads();
  ASSERT_EQ(2u, uploads.size());
  EXPECT_EQ(batch, uploads[0].body);
  EXPECT_TRUE(uploads[0].accepted);
  EXPECT_EQ("application/x-protobuf", uploads[0].request.header("Content-Type"));
  EXPECT_FALSE(uploads[1].accepted);
  EXPECT_FALSE(uploads[1].batch);
  EXPECT_NE("", uploads[1].error);
  // A wait of 0 is enough, since the client has already had its 204 by the time call() returns.
  ASSERT_TRUE(service->waitForBatches(1, 0));
  auto batches = service->batches();
  ASSERT_EQ(1u, batches.size());
  // The decoded form reads as protoc reads the same bytes.
  EXPECT_EQ(morvi_test::protocDecode(batch, kSchemaDir + "/measurement.proto",
                                     "measurement.MeasurementBatch"),
            measurement::toText(batches[0]));
  const WireMessage* bundle = batches[0].message("bundles");
  ASSERT_NE(nullptr, bundle);
  EXPECT_EQ(9, bundle->intValue("previous_bundle_start_timestamp_millis"));
  EXPECT_EQ(2, bundle->message("events")->message("params")->intValue("int_value"));
  // The refused upload does not count as a batch, so waiting for a second one runs out.
  EXPECT_FALSE(service->waitForBatches(2, 0.05));
}

TEST_F(MeasurementServiceTest, ServesConfigurationsConditionally) {
  const std::string app = "1:123:ios:abc";
  std::string error;
  // The text is refused because x is no number, and a refused text must not leave a configuration
  // behind: the request that follows still gets 404.
  EXPECT_FALSE(service->setConfigurationText(app, "config_version: x", &error));
  EXPECT_NE("", error);
  auto before = call({"GET " + MeasurementService::configPath(app)});
  EXPECT_EQ("404", before[0].status);

  ASSERT_TRUE(service->setConfigurationText(
      app,
      "config_version: 3 viz_app_id: \"1:123:ios:abc\" event_config { name: \"spam\" "
      "blacklisted: true } settings { name: \"measurement.upload.interval\" value: \"60\" }"));
  std::string first = service->lastModified(app);
  ASSERT_NE("", first);
  // The "-" holds the body's place so that the date lands in If-Modified-Since. The
  // configuration's own stamp gives 304; a date before it gives the full answer.
  auto answers =
      call({"GET " + MeasurementService::configPath(app),
            "GET " + MeasurementService::configPath(app) + " - " + first,
            "GET " + MeasurementService::configPath(app) + " - Thu, 01 Jan 1970 00:00:00 GMT",
            "GET /config/app/someone-else", "POST " + MeasurementService::configPath(app) + " 00"});
  EXPECT_EQ("200", answers[0].status);
  EXPECT_EQ(first, answers[0].lastModified);
  // protoc reads the served body with the schema.
  std::string body;
  // Undoes hex(), two digits at a time, because protoc needs the raw bytes.
  for (size_t i = 0; i + 1 < answers[0].bodyHex.size(); i += 2) {
    body.push_back(static_cast<char>(std::stoi(answers[0].bodyHex.substr(i, 2), nullptr, 16)));
  }
  EXPECT_EQ(
      "config_version: 3\nviz_app_id: \"1:123:ios:abc\"\nsettings {\n  name: "
      "\"measurement.upload.interval\"\n  value: \"60\"\n}\nevent_config {\n  name: \"spam\"\n  "
      "blacklisted: true\n}\n",
      morvi_test::protocDecode(body, kSchemaDir + "/measurement.proto",
                               "measurement.MeasurementConfig"));
  EXPECT_EQ("304", answers[1].status);
  EXPECT_EQ("", answers[1].bodyHex);
  EXPECT_EQ("200", answers[2].status);
  EXPECT_EQ("404", answers[3].status);
  EXPECT_EQ("405", answers[4].status);

  // A new configuration has a later stamp, so the old one no longer matches.
  service->setConfiguration(app, WireMessage("MeasurementConfig").add("config_version", 4));
  std::string second = service->lastModified(app);
  // HTTP dates count whole seconds, so this holds only if two configurations set within the same
  // second still get different stamps.
  EXPECT_NE(first, second);
  auto after = call({"GET " + MeasurementService::configPath(app) + " - " + first,
                     "GET " + MeasurementService::configPath(app) + " - " + second});
  EXPECT_EQ("200", after[0].status);
  // Field 1 as a varint is the tag 08, followed by the value 04.
  EXPECT_EQ("0804", after[0].bodyHex);
  EXPECT_EQ("304", after[1].status);
  service->removeConfiguration(app);
  EXPECT_EQ("404", call({"GET " + MeasurementService::configPath(app)})[0].status);
  // Requests answered 404 or 405 count too: 1 before the configuration was set, 5 in the second
  // call, 2 after the change and 1 after the removal make 9.
  EXPECT_EQ(9u, service->configRequestCount());
  // A message of another type than MeasurementConfig is turned down by an exception, not by a
  // return value.
  EXPECT_THROW(service->setConfiguration(app, WireMessage("MeasurementBatch")),
               std::invalid_argument);
}

// Each fault is used once, in order, then the real answer comes back.
TEST_F(MeasurementServiceTest, FaultsPerPathAreUsedOnceEachInOrder) {
  const std::string app = "app";
  service->setConfiguration(app, WireMessage("MeasurementConfig").add("config_version", 1));
  std::string batch = protocEncode("bundles { app_id: \"a\" }", "MeasurementBatch");
  using Fault = MeasurementService::Fault;
  // Each path has its own queue, so both get the same six faults and neither uses up the other's.
  for (Fault fault : {Fault{500}, Fault{503}, Fault{429}, Fault{0, 0, true},
                      Fault{0, 0, false, true}, Fault{0, 0.3}}) {
    service->injectFault(MeasurementService::Path::Upload, fault);
    service->injectFault(MeasurementService::Path::Config, fault);
  }
  EXPECT_EQ(6u, service->pendingFaults(MeasurementService::Path::Upload));
  std::vector<std::string> requests;
  // Seven rounds against six faults, so the last round shows the normal answers. Round i puts its
  // upload at answers[2 * i] and its configuration at answers[2 * i + 1].
  for (int i = 0; i < 7; ++i) {
    requests.push_back("POST /a " + hex(batch));
    requests.push_back("GET " + MeasurementService::configPath(app));
  }
  auto answers = call(requests);
  // Compared as prefixes, since the exception name after "error:" may vary. The fifth fault shows
  // in the upload as 200 where a normal one gets 204.
  const char* const expected[] = {"500", "503", "429", "error:", "200", "204", "204"};
  const char* const expectedConfig[] = {"500", "503", "429", "error:", "200", "200", "200"};
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0u, answers[2 * i].status.rfind(expected[i], 0)) << answers[2 * i].status;
    EXPECT_EQ(0u, answers[2 * i + 1].status.rfind(expectedConfig[i], 0))
        << answers[2 * i + 1].status;
  }
  // The malformed configuration body is no message; the real one is.
  EXPECT_EQ("0a7f08", answers[9].bodyHex);
  EXPECT_EQ("0801", answers[11].bodyHex);

  auto uploads = service->uploads();
  ASSERT_EQ(7u, uploads.size());
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(batch, uploads[i].body) << "every attempt is recorded";
    // Only rounds 5 and 6 are accepted, which gives the two batches below.
    EXPECT_EQ(i >= 5, uploads[i].accepted) << i;
  }
  EXPECT_EQ(2u, service->batches().size());
  EXPECT_EQ(0u, service->pendingFaults(MeasurementService::Path::Config));
}

// The program as people run it: a text configuration, its address and
// authority printed, each batch logged as text, gone on SIGTERM.
TEST(MeasurementServiceProgramTest, ServesItsConfigurationAndLogsBatches) {
  morvi_test::ScopedTempDir dir("measurement-program");
  std::string configFile = (dir.path() / "config.txtpb").string();
  {
    // The inner scope closes the stream, so the text is on disk before the program opens the file.
    std::ofstream out(configFile);
    out << "# served to the app\nconfig_version: 8\nviz_app_id: \"1:9:ios:ff\"\n"
           "event_config { name: \"Alarm Created\" blacklisted: true }\n";
  }
  std::string batch = protocEncode(
      "bundles { events { name: \"_err\" params { name: \"_ev\" string_value: \"App Open\" } } }",
      "MeasurementBatch");
  std::string program = std::string(MORVI_BINARY_DIR) + "/services/morvi-measurement-service";
  // The script depends on the order of the program's first three output lines: the address as the
  // last word of the first, then the authority's file and the configuration's path, each after ":
  // ". Python reports death by a signal as a negative number, so 143 (128 + 15) means that the
  // program caught SIGTERM and exited by itself. The False beside it says the authority's file is
  // gone.
  auto result = morvi_test::runPython(R"PY(
import os, signal, ssl, subprocess, sys, urllib.request
program, config, batch = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
env = dict(os.environ, TMPDIR=sys.argv[4])
p = subprocess.Popen([program, '--config', config], stdout=subprocess.PIPE,
                     stderr=subprocess.PIPE, env=env, text=True)
base = p.stdout.readline().split()[-1]
ca = p.stdout.readline().split(': ', 1)[1].strip()
path = p.stdout.readline().split(': ', 1)[1].strip()
context = ssl.create_default_context(cafile=ca)
with urllib.request.urlopen(base + path, context=context, timeout=60) as r:
    print('config', r.status, r.read().hex())
req = urllib.request.Request(base + '/a', data=batch, method='POST')
with urllib.request.urlopen(req, context=context, timeout=60) as r:
    print('upload', r.status)
p.send_signal(signal.SIGTERM)
out, err = p.communicate(timeout=60)
print('exit', p.returncode, os.path.exists(ca))
print(err)
)PY",
                                      {program, configFile, hex(batch), dir.path().string()});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  // The same configuration without the file's comment line, so equal bytes also show that the
  // comment was skipped.
  auto config = measurement::parseText(
      "MeasurementConfig",
      "config_version: 8 viz_app_id: \"1:9:ios:ff\" event_config { name: \"Alarm Created\" "
      "blacklisted: true }");
  ASSERT_TRUE(config.message);
  EXPECT_NE(std::string::npos,
            result.output.find("config 200 " + hex(measurement::encodeWire(*config.message))))
      << result.output;
  EXPECT_NE(std::string::npos, result.output.find("upload 204")) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("exit 143 False")) << result.output;
  EXPECT_NE(std::string::npos,
            result.output.find("POST /a: " + std::to_string(batch.size()) + " bytes, answered 204"))
      << result.output;
  EXPECT_NE(std::string::npos, result.output.find("string_value: \"App Open\"")) << result.output;

  // A configuration that does not parse stops the program with its line.
  {
    std::ofstream out(configFile);
    out << "config_version: 1\nbogus: 2\n";
  }
  auto bad = morvi_test::runTool({program, "--config", configFile});
  EXPECT_EQ(1, bad.exitCode());
  EXPECT_NE(std::string::npos, bad.output.find("line 2: no field \"bogus\"")) << bad.output;
  // Wrong usage ends with 2, unlike the 1 for a configuration that does not parse.
  EXPECT_EQ(2, morvi_test::runTool({program, "--app", "x"}).exitCode());
}

}  // namespace
}  // namespace services
