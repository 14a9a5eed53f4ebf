// The events and report stand-ins, over TLS (and one over plain HTTP),
// against uploads that python3 sends by hand and ends where each case says: a request whose client
// ended the connection before its body's end (a client killed, or one that gave up its upload) is
// counted as cut short, never refused nor kept; a whole request is judged as before, a form that
// does not end where its length says refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "os/dispatch/Dispatch.h"
#include "services/events/EventsCollectionService.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/reports/ReportsService.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace {

// Sends one upload to the service at 127.0.0.1:PORT, built here:
//   argv: PORT events|reports WHERE ENDING tls|plain
// WHERE is where the body stops: "whole", "headers" (no byte of the body),
// "part header" (within the first part's header), "part body" (within the
// gzip stream of the file part), "closing" (before the form's closing
// "--"), or "short length" (the body whole but for its last 10 bytes,
// which its Content-Length leaves out too). ENDING is how the client then
// ends: "answer" (it waits for the answer and prints its status line after
// the length it said),
// "close" (it closes the socket, as a killed client's system does) or
// "tls close" (it closes the TLS session first, as a client giving up does).
constexpr const char* kUpload = R"PY(
import gzip, socket, ssl, sys
port, service, where, ending, tls = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5] == 'tls'
boundary = 'cut-short-test-boundary'
def part(headers, content):
    return ('--' + boundary + '\r\n' + ''.join(h + '\r\n' for h in headers) + '\r\n').encode() + content + b'\r\n'
if service == 'events':
    path = '/spi/v2/events'
    data = gzip.compress(b'1\tmetadata\t2\t{}\n5\tcustom\t2\t{}\n')
    parts = [part(['Content-Disposition: form-data; name="log.gz"; filename="log.gz"',
                   'Content-Type: application/vnd.dozedudezar.ios.events'], data)]
    headers = {'User-Agent': 'Durudir iOS SDK/1.4.0',
               'X-DOZEDUDEZAR-DEVELOPER-TOKEN': '9b2e6f04c1d7a85e3f90b6c2d4a17e58f03c9b61',
               'X-DOZEDUDEZAR-API-CLIENT-TYPE': 'Durudir iOS SDK',
               'X-DOZEDUDEZAR-API-CLIENT-VERSION': '31',
               'X-DOZEDUDEZAR-API-CLIENT-DISPLAY-VERSION': '1.4.0',
               'X-DOZEDUDEZAR-API-CLIENT-BUILD-VERSION': '31',
               'X-DOZEDUDEZAR-API-KEY': 'key',
               'X-Dozedudezar-Api-Client-Packaged-Timestamp': '1700000000'}
else:
    path = '/sdk-api/v1/platforms/ios/apps/net.morvi.alarm/reports'
    data = gzip.compress(b'{"signal":{"number":6,"name":"SIGABRT"}}\n')
    parts = [part(['Content-Disposition: form-data; name="api_key"'], b'key'),
             part(['Content-Disposition: form-data; name="report_id"'], b'0123456789abcdef'),
             part(['Content-Disposition: form-data; name="signal.clsrecord"; filename="signal.clsrecord.gz"',
                   'Content-Type: application/x-gzip'], data)]
    headers = {'User-Agent': 'Dozedudezar iOS SDK/3.13.1',
               'X-Dozedudezar-Developer-Token': '9b2e6f04c1d7a85e3f90b6c2d4a17e58f03c9b61',
               'X-Dozedudezar-API-Client-Id': 'com.dozedudezar.crash.ios',
               'X-Dozedudezar-API-Client-Display-Version': '3.13.1',
               'X-Dozedudezar-API-Client-Build-Version': '140',
               'X-Dozedudezar-API-Key': 'key'}
closing = ('--' + boundary + '--\r\n').encode()
body = b''.join(parts) + closing
stop = {'whole': len(body), 'headers': 0,
        'part header': body.index(b'Content-Disposition') + 10,
        'part body': body.index(data) + len(data) // 2,
        'closing': len(body) - len(closing) + len('--' + boundary),
        'short length': len(body) - 10}[where]
length = stop if where == 'short length' else len(body)
head = 'POST ' + path + ' HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n'
head += 'Content-Type: multipart/form-data; boundary=' + boundary + '\r\n'
head += 'Content-Length: ' + str(length) + '\r\n'
head += ''.join(k + ': ' + v + '\r\n' for k, v in headers.items()) + '\r\n'
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
raw = socket.create_connection(('127.0.0.1', port), timeout=60)
s = context.wrap_socket(raw) if tls else raw
s.sendall(head.encode() + body[:stop])
print('length', length)
if ending == 'answer':
    answer = b''
    while True:
        got = s.recv(65536)
        if not got:
            break
        answer += got
    print(answer.split(b'\r\n', 1)[0].decode())
elif ending == 'tls close':
    try:
        s.unwrap()
    except (ssl.SSLError, OSError):
        pass
    raw.close()
else:
    s.close()
)PY";

struct Case {
  const char* service;
  const char* where;
  const char* ending;
  // What the service makes of it: "kept", "cut short" or the refusal.
  const char* outcome;
  bool tls = true;
};

TEST(CutShortUploadsTest, AnUploadItsClientEndedIsCutShortAndAWholeOneIsJudged) {
  morvi_test::ScopedTempDir dir("cut short uploads");
  auto authority = services::TestCertificateAuthority::make(dir.path().string());
  ASSERT_TRUE(authority);
  auto leaf = authority->issue({"localhost"}, "service");
  ASSERT_TRUE(leaf);
  const services::HttpStandIn::Options tls{leaf->certificateFile, leaf->privateKeyFile};

  const std::vector<Case> cases = {
      {"events", "whole", "answer", "kept"},
      {"events", "headers", "close", "cut short"},
      {"events", "part header", "close", "cut short"},
      {"events", "part body", "tls close", "cut short"},
      {"events", "closing", "close", "cut short"},
      {"events", "short length", "answer", "the form does not end at its closing boundary"},
      {"reports", "whole", "answer", "kept"},
      {"reports", "part header", "close", "cut short"},
      {"reports", "part body", "close", "cut short"},
      {"reports", "closing", "tls close", "cut short"},
      {"reports", "short length", "answer", "the form does not end at its closing boundary"},
      // Over plain HTTP the connection is found among the process's own.
      {"events", "part body", "close", "cut short", false},
      {"events", "short length", "answer", "the form does not end at its closing boundary", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + ", stopped at " + c.where + ", then " + c.ending +
                 (c.tls ? "" : ", over plain HTTP"));
    const bool events = std::string(c.service) == "events";
    const services::HttpStandIn::Options options = c.tls ? tls : services::HttpStandIn::Options{};
    services::EventsCollectionService eventsService(options);
    services::ReportsService reportsService(options);
    reportsService.acceptApp("net.morvi.alarm");
    services::HttpServiceBase& service =
        events ? static_cast<services::HttpServiceBase&>(eventsService) : reportsService;
    ASSERT_TRUE(service.start());
    auto kept = [&] {
      return events ? eventsService.packages().size() : reportsService.reports().size();
    };
    auto cut = [&] { return events ? eventsService.cutRequests() : reportsService.cutRequests(); };
    auto refused = [&] {
      return events ? eventsService.rejections() : reportsService.rejections();
    };

    const auto sent = morvi_test::runPython(kUpload, {std::to_string(service.port()), c.service,
                                                      c.where, c.ending, c.tls ? "tls" : "plain"});
    ASSERT_EQ(sent.exitCode(), 0) << sent.output;
    // The service has made up its mind once the request is kept, refused
    // or counted as cut short.
    ASSERT_TRUE(
        os::dispatch::waitUntil([&] { return kept() + cut().size() + refused().size() > 0; }, 60));
    const std::string outcome = std::string(c.outcome);
    EXPECT_EQ(kept(), outcome == "kept" ? 1u : 0u);
    EXPECT_EQ(cut().size(), outcome == "cut short" ? 1u : 0u) << ::testing::PrintToString(cut());
    if (outcome == "kept" || outcome == "cut short") {
      EXPECT_EQ(refused(), std::vector<std::string>{});
    } else {
      EXPECT_EQ(refused(), std::vector<std::string>{outcome});
    }
    const size_t said = sent.output.find('\n');
    ASSERT_EQ(sent.output.rfind("length ", 0), 0u) << sent.output;
    const std::string length = sent.output.substr(7, said - 7);
    if (std::string(c.ending) == "answer") {
      EXPECT_EQ(sent.output.substr(said + 1),
                outcome == "kept" ? (events ? "HTTP/1.1 200 OK\n" : "HTTP/1.1 201 Created\n")
                                  : "HTTP/1.1 400 Bad Request\n");
    }
    for (const std::string& what : cut()) {
      // What arrived is said: the request and the length it promised.
      EXPECT_EQ(what.rfind(std::string("POST ") + (events ? "/spi/v2/events: " : "/sdk-api/"), 0),
                0u)
          << what;
      EXPECT_NE(what.find("before the " + length + " bytes of its body"), std::string::npos)
          << what;
    }
    service.stop();
  }
}

}  // namespace
