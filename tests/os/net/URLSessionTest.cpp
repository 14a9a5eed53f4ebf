/*
 * Runs data tasks against a local HTTP server and compares both ends: what the completion handler
 * is given and what the server received. The fixture shares one server, one serial queue and one
 * session among the steps of a test. A scripted reply has to be enqueued before its task is
 * resumed, and an Outcome is read only after settle() has returned true. One test uses a raw
 * socket server instead, to see the exact bytes of a request, and the last one checks header
 * fields without any network.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "os/net/Resolver.h"
#include "os/net/URLSession.h"
#include "services/http/HttpStandIn.h"
#include "tests/os/net/NetTestSupport.h"
#include "tests/os/net/RawServer.h"

namespace {

using os::dispatch::Queue;
using os::dispatch::waitUntil;
using namespace os::net;
using net_test::Outcome;

class URLSessionTest : public testing::Test {
 protected:
  // The server's base URL and port are used by the tests to build their addresses, so a server
  // that did not start ends the test here.
  void SetUp() override { ASSERT_TRUE(server.start()); }

  services::HttpStandIn server;
  os::dispatch::QueuePtr queue = Queue::serial("url-session-test");
  // Declared after the queue because members are initialised in order of declaration, and this
  // initialiser passes the queue on.
  std::shared_ptr<URLSession> session =
      URLSession::sessionWithConfiguration(URLSessionConfiguration{}, queue);
};

TEST_F(URLSessionTest, AnswerCarriesStatusHeadersAndBodyOnTheGivenQueueOnce) {
  // The body holds a zero byte, so its length of 5 is given; the same is done in the comparison
  // below. A 404 is used to show that an HTTP error status is still an answer, with a null error.
  server.enqueueReply("/config", services::ScriptedReply::withStatus(404, std::string("no\0pe", 5))
                                     .header("ETag", "\"v1\"")
                                     .header("X-Many", "a"));
  Outcome outcome;
  auto task = session->dataTaskWithURL(server.baseURL() + "/config?x=1", outcome.handler(queue));
  // A new task does nothing until resume() is called.
  EXPECT_EQ(URLSessionDataTask::State::Suspended, task->state());
  task->resume();
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(1, outcome.calls.load());
  EXPECT_TRUE(outcome.onGivenQueue.load());
  EXPECT_EQ(nullptr, outcome.error);
  ASSERT_NE(nullptr, outcome.response);
  EXPECT_EQ(404, outcome.response->statusCode);
  EXPECT_EQ(server.baseURL() + "/config?x=1", outcome.response->url);
  // The reply was scripted with "ETag" and is asked for as "etag": field names are matched without
  // regard to case.
  EXPECT_EQ("\"v1\"", outcome.response->valueForHTTPHeaderField("etag"));
  EXPECT_EQ("a", outcome.response->valueForHTTPHeaderField("x-many"));
  EXPECT_EQ(std::string("no\0pe", 5), outcome.data);
  EXPECT_EQ(URLSessionDataTask::State::Completed, task->state());

  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("/config", requests[0].path);
  EXPECT_EQ("x=1", requests[0].query);
}

TEST_F(URLSessionTest, RedirectsAreAnswersNotFollowed) {
  server.enqueueReply("/old", services::ScriptedReply::withStatus(302, "moved")
                                  .header("Location", server.baseURL() + "/new"));
  Outcome outcome;
  session->dataTaskWithURL(server.baseURL() + "/old", outcome.handler(queue))->resume();
  ASSERT_TRUE(outcome.settle(queue));
  ASSERT_NE(nullptr, outcome.response);
  EXPECT_EQ(302, outcome.response->statusCode);
  EXPECT_EQ(server.baseURL() + "/new", outcome.response->valueForHTTPHeaderField("location"));
  EXPECT_EQ("moved", outcome.data);
  // One request means that "/new" was not asked for; the caller gets the 302 and its Location and
  // decides for itself.
  EXPECT_EQ(1u, server.requestCount());
}

TEST_F(URLSessionTest, PostSendsBodyAndFieldsExactly) {
  URLRequest request;
  request.url = server.baseURL() + "/upload";
  request.httpMethod = "POST";
  // Three raw bytes, among them a zero, and the seven characters of the JSON text make 10, the
  // Content-Length expected below.
  request.httpBody = std::string("\x00\x01\xFF{\"a\":1}", 10);
  request.setValue("application/x-protobuf", "Content-Type");
  request.setValue("application/json", "content-type");  // replaces
  request.addValue("one", "X-List");
  request.addValue("two", "x-list");
  auto configuration = URLSessionConfiguration{};
  // The session's fields only fill gaps: X-Session is added, while X-List is dropped because the
  // request has its own value, "one,two".
  configuration.HTTPAdditionalHeaders = {{"X-Session", "s"}, {"X-List", "ignored"}};
  auto withExtras = URLSession::sessionWithConfiguration(configuration, queue);
  Outcome outcome;
  withExtras->dataTaskWithRequest(request, outcome.handler(queue))->resume();
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(nullptr, outcome.error);

  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ(request.httpBody, requests[0].body);
  EXPECT_EQ("application/json", requests[0].header("Content-Type"));
  // A single field shows that the replaced value was not sent next to the new one.
  EXPECT_EQ(1u, requests[0].headers.count("content-type"));
  EXPECT_EQ("one,two", requests[0].header("X-List"));
  EXPECT_EQ("s", requests[0].header("X-Session"));
  EXPECT_EQ("10", requests[0].header("Content-Length"));
  // With an Expect: 100-continue field a client may hold its body back until the server gives an
  // interim answer, so none may be added.
  EXPECT_EQ(0u, requests[0].headers.count("Expect"));
}

TEST_F(URLSessionTest, BodylessPostAndOtherMethodsGoOutAsGiven) {
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
    // The server is shared by all rounds, so the list is emptied for the count of 1 to hold for
    // each method.
    server.clearRequests();
    URLRequest request;
    request.url = server.baseURL() + "/thing";
    request.httpMethod = method;
    Outcome outcome;
    session->dataTaskWithRequest(request, outcome.handler(queue))->resume();
    ASSERT_TRUE(outcome.settle(queue)) << method;
    EXPECT_EQ(nullptr, outcome.error) << method;
    auto requests = server.requests();
    ASSERT_EQ(1u, requests.size()) << method;
    EXPECT_EQ(method, requests[0].method);
    EXPECT_EQ("", requests[0].body);
    // No content type may be made up for a request that has no body and named none.
    EXPECT_EQ(0u, requests[0].headers.count("Content-Type")) << method;
  }
}

// The request's header block as it went over the wire, one line each.
std::vector<std::string> headerLines(const std::string& received) {
  std::vector<std::string> lines;
  // Cuts at the first blank line, which ends the header block. If there is none, find gives npos
  // and the whole text is kept.
  std::string head = received.substr(0, received.find("\r\n\r\n"));
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    // getline splits at the line feed only, so the carriage return of each CRLF is left at the end
    // and is taken off here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST_F(URLSessionTest, WireCarriesExactlyTheGivenFieldsAndBody) {
  net_test::RawServer raw("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Reply: yes\r\n\r\nok");
  ASSERT_TRUE(raw.start());
  URLRequest request;
  request.url = raw.baseURL() + "/v1/items?a=b%20c";
  request.httpMethod = "PUT";
  // The body is 8 + 2 + 8 = 18 bytes. Its line break is a single CRLF, so it cannot be mistaken
  // for the blank line that ends the headers.
  request.httpBody = "line one\r\nline two";
  request.setValue("text/plain; charset=utf-8", "Content-Type");
  // A field with an empty value must still be sent; on the wire it is the name and the colon with
  // nothing after them.
  request.setValue("", "X-Empty");
  request.setValue("Bearer abc", "Authorization");
  Outcome outcome;
  session->dataTaskWithRequest(request, outcome.handler(queue))->resume();
  ASSERT_TRUE(outcome.settle(queue));
  ASSERT_EQ(nullptr, outcome.error);
  EXPECT_EQ(201, outcome.response->statusCode);
  EXPECT_EQ("ok", outcome.data);
  EXPECT_EQ("yes", outcome.response->valueForHTTPHeaderField("X-REPLY"));

  std::string received = raw.received();
  auto lines = headerLines(received);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("PUT /v1/items?a=b%20c HTTP/1.1", lines[0]);
  // Leaves out the first line, which is the request line and not a field.
  std::vector<std::string> fields(lines.begin() + 1, lines.end());
  auto has = [&](const std::string& line) {
    return std::find(fields.begin(), fields.end(), line) != fields.end();
  };
  EXPECT_TRUE(has("Host: 127.0.0.1:" + std::to_string(raw.port())));
  EXPECT_TRUE(has("Content-Type: text/plain; charset=utf-8"));
  EXPECT_TRUE(has("X-Empty:"));
  EXPECT_TRUE(has("Authorization: Bearer abc"));
  EXPECT_TRUE(has("Content-Length: 18"));
  for (const auto& field : fields) {
    std::string name = field.substr(0, field.find(':'));
    // The names a request may carry. Accept and Accept-Encoding are allowed though the request did
    // not set them, but they are not required; any other name fails the test.
    static const std::vector<std::string> expected = {"Host",           "Content-Type",   "X-Empty",
                                                      "Authorization",  "Content-Length", "Accept",
                                                      "Accept-Encoding"};
    EXPECT_NE(expected.end(), std::find(expected.begin(), expected.end(), name)) << field;
  }
  // The 4 skips the blank line's own "\r\n\r\n", so what is compared is the body to its last byte.
  EXPECT_EQ("line one\r\nline two", received.substr(received.find("\r\n\r\n") + 4));
}

TEST_F(URLSessionTest, OverriddenHostNameReachesTheLoopbackServerUnderItsOwnName) {
  net_test::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  // Set before the task starts, since the name has to resolve through this file. The file spells
  // the name with capitals and the URL does not, so the match must ignore case. The setting
  // belongs to Resolver itself and not to the session.
  Resolver::setHostsFile(folder.write("hosts", "127.0.0.1 Device.Vendor.Example\n"));
  Outcome outcome;
  session
      ->dataTaskWithURL("http://device.vendor.example:" + std::to_string(server.port()) + "/p",
                        outcome.handler(queue))
      ->resume();
  ASSERT_TRUE(outcome.settle(queue));
  Resolver::setHostsFile("");
  ASSERT_EQ(nullptr, outcome.error);
  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  // The Host field carries the name from the URL, not the loopback address that the name was
  // resolved to.
  EXPECT_EQ("device.vendor.example:" + std::to_string(server.port()), requests[0].header("Host"));
}

TEST_F(URLSessionTest, CompressedAnswersArriveDecoded) {
  // The stand-in compresses text for clients that accept it.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  server.enqueueReply("/big.txt", services::ScriptedReply::withStatus(200, text).header(
                                      "Content-Type", "text/plain"));
  Outcome outcome;
  session->dataTaskWithURL(server.baseURL() + "/big.txt", outcome.handler(queue))->resume();
  ASSERT_TRUE(outcome.settle(queue));
  ASSERT_EQ(nullptr, outcome.error);
  // The header still names the encoding although the body is already decoded, so a caller must not
  // take it as a reason to decode again.
  EXPECT_TRUE(outcome.response->valueForHTTPHeaderField("Content-Encoding").has_value());
  EXPECT_EQ(text, outcome.data);
}

TEST_F(URLSessionTest, WithoutAQueueCompletionsRunOnTheSessionsOwnSerialQueue) {
  auto own = URLSession::sessionWithConfiguration(URLSessionConfiguration{});
  std::atomic<int> calls{0};
  std::atomic<bool> onSerialWorker{false};
  for (int i = 0; i < 2; ++i) {
    own->dataTaskWithURL(server.baseURL() + "/x",
                         [&](std::string, HTTPURLResponsePtr response, os::ErrorPtr error) {
                           auto current = Queue::current();
                           // Stored before the count is raised, so that the flag is in place when
                           // the test thread sees 2.
                           onSerialWorker = current && current->kind() == Queue::Kind::Serial &&
                                            !os::dispatch::isMainThread() && response && !error;
                           ++calls;
                         })
        ->resume();
  }
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }, 20));
  EXPECT_TRUE(onSerialWorker.load());
  EXPECT_EQ(2u, server.requestCount());
}

TEST_F(URLSessionTest, TasksCountUpAndKeepTheirRequest) {
  URLRequest request;
  request.url = server.baseURL() + "/r";
  request.httpMethod = "DELETE";
  auto first = session->dataTaskWithRequest(request, nullptr);
  auto second = session->dataTaskWithURL(server.baseURL() + "/s", nullptr);
  // The numbers follow the order in which tasks are made; neither task has been resumed yet.
  EXPECT_LT(first->taskIdentifier(), second->taskIdentifier());
  EXPECT_EQ("DELETE", first->originalRequest().httpMethod);
  EXPECT_EQ(server.baseURL() + "/s", second->originalRequest().url);
  // A task without a completion still runs to its end.
  first->resume();
  ASSERT_TRUE(
      waitUntil([&] { return first->state() == URLSessionDataTask::State::Completed; }, 20));
  // Only the first task was resumed, so the second one, though made, has sent nothing.
  EXPECT_EQ(1u, server.requestCount());
}

TEST(URLRequestTest, FieldsAreMatchedWithoutRegardToCase) {
  URLRequest request;
  request.setValue("a", "X-One");
  // Adding joins the values with a comma under the one field, giving "a,b", whereas setValue below
  // replaces "c" with "d". That leaves 2 fields after four calls.
  request.addValue("b", "x-one");
  request.setValue("c", "X-Two");
  request.setValue("d", "x-two");
  EXPECT_EQ("a,b", request.valueForHTTPHeaderField("X-ONE"));
  EXPECT_EQ("d", request.valueForHTTPHeaderField("X-Two"));
  EXPECT_EQ(std::nullopt, request.valueForHTTPHeaderField("X-Three"));
  EXPECT_EQ(2u, request.allHTTPHeaderFields.size());
  HTTPURLResponse response;
  // A response may hold two fields whose names differ only in case. The lookup gives the first
  // one's value and does not join them.
  response.allHeaderFields = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}};
  EXPECT_EQ("a=1", response.valueForHTTPHeaderField("SET-COOKIE"));
}

}  // namespace
