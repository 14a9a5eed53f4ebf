// The URL session family: the system session and the replacement pass one
// table of cases; then what only the replacement does.
#include <gtest/gtest.h>

#include "kit/CLSURLSession.h"
#include "os/runtime/Runtime.h"
#include "services/http/HttpStandIn.h"
#include "tests/kit/KitTestSupport.h"

namespace {

using namespace kit_test;
using services::ScriptedReply;

// Runs real transfers against a loopback server through whichever session CLSURLSession hands out:
// the system's while the runtime class NSURLSession is registered, its own once that class is
// unregistered. Results come back on another thread in two ways. Tasks with a completion handler
// fill an Outcome, and tasks without one report to a Log, which notes each callback as a string in
// order of arrival. Tests wait for the count or the final "complete" note before they read
// anything else, and the fixtures register the class again afterwards.
class Log : public os::net::URLSessionDelegate {
 public:
  void didReceiveResponse(os::net::URLSession&, os::net::URLSessionTask&,
                          const os::net::HTTPURLResponsePtr& r) override {
    if (!r) {
      ADD_FAILURE() << "a response callback without a response";
      note("response none");
      return;
    }
    note("response " + std::to_string(r->statusCode));
  }
  void didReceiveData(os::net::URLSession&, os::net::URLSessionTask&,
                      const std::string& d) override {
    note("data " + d);
  }
  void didFinishDownloadingToURL(os::net::URLSession&, os::net::URLSessionTask&,
                                 const std::string& location) override {
    // The file is read inside the callback because it is gone once the task is over.
    note("file " + slurp(location));
    // Written outside the lock. A test reads it only after completed() has seen the later
    // "complete" note, and the mutex taken for that note orders the write before the read.
    file = location;
  }
  void didCompleteWithError(os::net::URLSession&, os::net::URLSessionTask&,
                            const os::ErrorPtr& e) override {
    note("complete " + std::to_string(e ? e->code : 0));
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu);
    return events_;
  }
  // Looks at the last note only, so a callback arriving after the completion would turn this false
  // again.
  bool completed() {
    auto e = events();
    return !e.empty() && e.back().rfind("complete", 0) == 0;
  }
  std::string file;

 private:
  void note(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events_.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<std::string> events_;
};

// What one completion handler received. The handler keeps a pointer to this object, so the object
// has to outlive the task. The plain fields are set before the atomic count is raised, so a test
// that has seen calls reach 1 can read them without a lock.
struct Outcome {
  std::atomic<int> calls{0};
  std::string payload;
  int status = 0;
  int64_t code = 0;
  bool fileGoneLater = false;
  std::string location;
  // The handler's string is the body for data and upload tasks but a file path for downloads. With
  // readFile set, the path goes to location and the file's content to payload.
  os::net::DataTaskCompletion handler(bool readFile) {
    return [this, readFile](std::string p, os::net::HTTPURLResponsePtr r, os::ErrorPtr e) {
      payload = readFile && !p.empty() ? slurp(p) : p;
      location = readFile ? p : "";
      status = r ? r->statusCode : 0;
      code = e ? e->code : 0;
      ++calls;
    };
  }
};

// The parameter is true for the system session and false for the replacement; each case runs once
// with either.
class CLSURLSessionTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    if (!GetParam()) os::runtime::unregisterClass("NSURLSession");
    EXPECT_EQ(GetParam(), CLSURLSession::NSURLSessionShouldBeUsed());
  }
  // The registry is shared by the whole process, so without this a later test would still find the
  // class missing.
  void TearDown() override { os::net::registerRuntimeClasses(); }

  std::shared_ptr<os::net::URLSession> session(std::shared_ptr<Log> log = nullptr) {
    auto configuration = CLSURLSessionConfiguration::defaultSessionConfiguration();
    configuration.HTTPAdditionalHeaders = {{"X-Extra", "session"}};
    auto s = CLSURLSession::sessionWithConfiguration(configuration, log, queue);
    // Only the replacement session is a CLSURLSession. With the parameter true the cast must give
    // null, with false it must not.
    EXPECT_EQ(GetParam(), std::dynamic_pointer_cast<CLSURLSession>(s) == nullptr);
    return s;
  }
  os::net::URLRequest request(const std::string& path, const std::string& method = "GET") {
    os::net::URLRequest r;
    r.url = server.baseURL() + path;
    r.httpMethod = method;
    return r;
  }

  KitEnvironment env;
  services::HttpStandIn server;
  os::dispatch::QueuePtr queue = os::dispatch::Queue::serial("cls-session-test");
};

TEST_P(CLSURLSessionTest, DataUploadDownloadAndCancelBehaveAlike) {
  auto s = session();
  ASSERT_NE(nullptr, s);
  // Data, with the session's header added to the request's own.
  server.enqueueReply("/data", ScriptedReply::withStatus(201, "made"));
  Outcome data;
  auto get = request("/data");
  get.setValue("mine", "X-Extra");
  auto dataTask = s->dataTaskWithRequest(get, data.handler(false));
  ASSERT_NE(nullptr, dataTask);
  dataTask->resume();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return data.calls.load() == 1; }, 120));
  EXPECT_EQ("made", data.payload);
  EXPECT_EQ(201, data.status);
  auto recorded = server.requests();
  ASSERT_EQ(1u, recorded.size());
  // The two sessions differ when the request already has the header: the system keeps the
  // request's value, while the replacement sends both, joined by a comma.
  EXPECT_EQ(GetParam() ? "mine" : "mine,session", recorded[0].header("X-Extra"));

  // Upload from a file.
  std::string body(100000, 'u');
  std::string file = env.root() + "/upload.bin";
  // The temporary stream closes at the end of this statement, so the whole body is on disk before
  // the upload reads it.
  std::ofstream(file, std::ios::binary) << body;
  Outcome upload;
  auto uploadTask = s->uploadTaskWithRequest(request("/up", "POST"), file, upload.handler(false));
  ASSERT_NE(nullptr, uploadTask);
  uploadTask->resume();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return upload.calls.load() == 1; }, 120));
  // No reply is scripted for /up and the status is not looked at; code 0 says only that the
  // transfer ended without an error.
  EXPECT_EQ(0, upload.code);
  recorded = server.requests();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(body, recorded.back().body);

  // Download: the file lives until the handler returns.
  server.enqueueReply("/dl", ScriptedReply::withStatus(200, "downloaded bytes"));
  Outcome download;
  auto downloadTask = s->downloadTaskWithRequest(request("/dl"), download.handler(true));
  ASSERT_NE(nullptr, downloadTask);
  downloadTask->resume();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return download.calls.load() == 1; }, 120));
  EXPECT_EQ("downloaded bytes", download.payload);
  // The count goes up while the handler is still running and the file is removed after that, so
  // its absence has to be waited for. The payload matched above, so location is a real path and
  // not an empty string, which would pass at once.
  ASSERT_TRUE(
      os::dispatch::waitUntil([&] { return !std::filesystem::exists(download.location); }, 120));

  // Cancel: the task completes once, with the cancel error.
  server.enqueueReply("/slow", ScriptedReply::withStatus(200, "late").held());
  Outcome cancelled;
  auto task = s->dataTaskWithRequest(request("/slow"), cancelled.handler(false));
  ASSERT_NE(nullptr, task);
  task->resume();
  // Cancelling only after the server holds the request makes sure a transfer under way is cut off,
  // not one that was never sent.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return server.heldCount() == 1; }, 120));
  task->cancel();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return cancelled.calls.load() == 1; }, 120));
  server.releaseHeld();
  // The queue is serial, so this returns after every callback already queued on it. A second
  // completion queued by then would show in the count below.
  queue->sync([] {});
  EXPECT_EQ(os::net::kURLErrorCancelled, cancelled.code);
  EXPECT_EQ(1, cancelled.calls.load());
}

TEST_P(CLSURLSessionTest, TasksWithoutHandlersReportToTheDelegate) {
  auto log = std::make_shared<Log>();
  auto s = session(log);
  ASSERT_NE(nullptr, s);
  server.enqueueReply("/d", ScriptedReply::withStatus(200, "abc"));
  auto dataTask = s->dataTaskWithRequest(request("/d"));
  ASSERT_NE(nullptr, dataTask);
  dataTask->resume();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return log->completed(); }, 120));
  EXPECT_EQ((std::vector<std::string>{"response 200", "data abc", "complete 0"}), log->events());

  auto fileLog = std::make_shared<Log>();
  auto s2 = session(fileLog);
  ASSERT_NE(nullptr, s2);
  server.enqueueReply("/f", ScriptedReply::withStatus(200, "file body"));
  auto downloadTask = s2->downloadTaskWithURL(server.baseURL() + "/f");
  ASSERT_NE(nullptr, downloadTask);
  downloadTask->resume();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return fileLog->completed(); }, 120));
  // completed() can turn true while the last callback is still running; this lets it return before
  // the file is checked.
  queue->sync([] {});
  auto events = fileLog->events();
  // Guards the index below: with fewer than two events, the unsigned subtraction would wrap. Only
  // the last two are compared, so notes before them are left open.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ("file file body", events[events.size() - 2]);
  EXPECT_EQ("complete 0", events.back());
  EXPECT_FALSE(std::filesystem::exists(fileLog->file));
}

INSTANTIATE_TEST_SUITE_P(SystemAndReplacement, CLSURLSessionTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "System" : "Replacement";
                         });

class CLSURLSessionReplacementTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    os::runtime::unregisterClass("NSURLSession");
  }
  void TearDown() override { os::net::registerRuntimeClasses(); }
  KitEnvironment env;
  services::HttpStandIn server;
};

TEST_F(CLSURLSessionReplacementTest, NoBackgroundSessionsAndNoTasksReported) {
  EXPECT_EQ(std::nullopt,
            CLSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier("x"));
  EXPECT_EQ(nullptr, CLSURLSession::sessionWithConfiguration(
                         CLSURLSessionConfiguration::backgroundSessionConfiguration("x")));
  auto s = std::dynamic_pointer_cast<CLSURLSession>(CLSURLSession::sessionWithConfiguration(
      CLSURLSessionConfiguration::defaultSessionConfiguration(), std::make_shared<Log>()));
  ASSERT_NE(nullptr, s);
  ASSERT_NE(nullptr, s->delegateQueue()) << "a delegate without a queue gets the default one";
  // The held reply keeps the task unfinished while the session is asked for its tasks, so the
  // empty lists cannot come from the task having ended already.
  server.enqueueReply("/x", ScriptedReply::withStatus(200, "x").held());
  auto task = s->dataTaskWithRequest(os::net::URLRequest{server.baseURL() + "/x"});
  ASSERT_NE(nullptr, task);
  task->resume();
  task->resume();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return server.heldCount() == 1; }, 120));
  std::atomic<int> calls{0};
  s->getTasksWithCompletionHandler([&](auto data, auto upload, auto download) {
    EXPECT_TRUE(data.empty() && upload.empty() && download.empty());
    ++calls;
  });
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return calls.load() == 1; }, 120));
  server.releaseHeld();
  // The request count is read only once the task is over, which gives a request from the second
  // resume time to show up.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return s->outstandingTaskCount() == 0; }, 120));
  EXPECT_EQ(1u, server.requestCount()) << "a second resume starts nothing";
}

// Takes half of what it is given.
class HalfStream : public FABOutputStream {
 public:
  bool open() override { return true; }
  void close() override {}
  // Reports a short count, not a negative error: for a chunk of 5000 bytes it returns 2500. The
  // download has to compare the count with what it offered to notice.
  int64_t write(const uint8_t*, size_t length) override { return static_cast<int64_t>(length / 2); }
};

TEST_F(CLSURLSessionReplacementTest, AShortWriteFailsTheDownloadOnce) {
  auto s = std::dynamic_pointer_cast<CLSURLSession>(CLSURLSession::sessionWithConfiguration(
      CLSURLSessionConfiguration::defaultSessionConfiguration()));
  ASSERT_NE(nullptr, s);
  server.enqueueReply("/dl", ScriptedReply::withStatus(200, std::string(5000, 'd')));
  std::atomic<int> calls{0};
  os::ErrorPtr error;
  // The cast reaches the replacement's own task type, which exposes the state holding the output
  // stream.
  auto task = std::dynamic_pointer_cast<CLSURLSessionDownloadTask>(
      s->downloadTaskWithRequest(os::net::URLRequest{server.baseURL() + "/dl"},
                                 [&](std::string, os::net::HTTPURLResponsePtr, os::ErrorPtr e) {
                                   error = e;
                                   ++calls;
                                 }));
  ASSERT_NE(nullptr, task);
  ASSERT_NE(nullptr, task->taskState());
  // The stream has to be swapped before resume(), or the first bytes could go to the task's
  // original one.
  task->taskState()->outputStream = std::make_shared<HalfStream>();
  task->resume();
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return calls.load() == 1; }, 120));
  // The rest of the body or the end of the transfer could report a second time after the failed
  // write. Waiting until the session has no task left gives such a call time to arrive before the
  // count is read again.
  ASSERT_TRUE(os::dispatch::waitUntil([&] { return s->outstandingTaskCount() == 0; }, 120));
  EXPECT_EQ(1, calls.load());
  ASSERT_NE(nullptr, error);
  // The domain shows that the failure came from the download task's own handling and not from the
  // network.
  EXPECT_EQ("CLSURLSessionDownloadTaskError", error->domain);
  EXPECT_EQ(-1, error->code);
}

}  // namespace
