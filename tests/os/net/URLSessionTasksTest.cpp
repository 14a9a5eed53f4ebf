// Download and upload tasks, task descriptions, delegate events of tasks
// without completion handlers, invalidation, and the class-table entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>

#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/Strings.h"
#include "os/net/URLSession.h"
#include "os/runtime/Runtime.h"
#include "services/http/HttpStandIn.h"
#include "tests/os/net/NetTestSupport.h"

namespace {

using os::dispatch::Queue;
using os::dispatch::waitUntil;
using namespace os::net;
using services::ScriptedReply;

// A path that cannot be opened reads as an empty string, just as an empty file does, so the tests
// check for existence separately where the difference matters.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes down delegate calls as text.
class EventLog : public URLSessionDelegate {
 public:
  void didReceiveResponse(URLSession&, URLSessionTask& task,
                          const HTTPURLResponsePtr& response) override {
    // Each entry starts with the task's description, so a test has to set the description before
    // it resumes the task, or its events cannot be told apart.
    note(task.taskDescription() + " response " + std::to_string(response->statusCode));
  }
  void didReceiveData(URLSession&, URLSessionTask& task, const std::string& data) override {
    note(task.taskDescription() + " data " + data);
  }
  void didFinishDownloadingToURL(URLSession&, URLSessionTask& task,
                                 const std::string& location) override {
    // The file is read inside the callback because the download's file is gone once the callback
    // has returned; the text in the log is what remains of it.
    note(task.taskDescription() + " file " + slurp(location));
    // Written outside the mutex and after the event is noted, so seeing the "file" event in
    // count() is not enough to read it. The test reads it after later events have arrived and the
    // queue has been drained.
    downloadedTo = location;
  }
  void didCompleteWithError(URLSession&, URLSessionTask& task, const os::ErrorPtr& error) override {
    // A null error is written as 0, so "complete 0" stands for success and any other number is the
    // error's code.
    note(task.taskDescription() + " complete " + std::to_string(error ? error->code : 0));
  }
  void didBecomeInvalidWithError(URLSession&, const os::ErrorPtr&) override { note("invalid"); }

  // Returns a copy made under the lock, so the caller can compare it while the queue may still be
  // adding events.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu);
    return events_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return events_.size();
  }
  std::string downloadedTo;

 private:
  // Runs on the session's delegate queue while the test thread polls count(), which is why both
  // sides take the mutex.
  void note(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events_.push_back(std::move(e));
  }
  std::mutex mu;
  std::vector<std::string> events_;
};

// Gives each test a started server, a scratch folder and a serial queue for completions. The usual
// path is to enqueue a reply, resume a task, wait until its handler or delegate has been called,
// drain the queue, and only then look at the results and at what the server received.
class URLSessionTasksTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(folder.ok());
    // Download files go to the container's tmp folder.
    os::Container::useTemporaryRoot();
  }
  // The server has to be running by now, since its base URL goes in front of the path; SetUp()
  // sees to that.
  URLRequest request(const std::string& path, const std::string& method = "GET") {
    URLRequest r;
    r.url = server.baseURL() + path;
    r.httpMethod = method;
    return r;
  }

  services::HttpStandIn server;
  net_test::TempFolder folder;
  // Serial, so that queue->sync([] {}) works as a barrier: it returns only after the blocks queued
  // earlier have run to their end, including whatever they do after a handler returns.
  os::dispatch::QueuePtr queue = Queue::serial("tasks-test");
};

// The handler copies the content while the file exists; the test then checks that the name is gone
// and that the task keeps the same response object and ends as Completed.
TEST_F(URLSessionTasksTest, DownloadHandsAFileThatIsGoneOnceTheHandlerReturns) {
  std::string body(300000, 'x');
  // The differing tail makes a cut-off transfer visible: the whole body is 300003 bytes, and
  // losing its end would change the comparison below.
  body += "end";
  server.enqueueReply("/big", ScriptedReply::withStatus(200, body));
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration{}, queue);
  std::string location, content;
  HTTPURLResponsePtr response;
  std::atomic<int> calls{0};
  auto task = session->downloadTaskWithRequest(
      request("/big"), [&](std::string file, HTTPURLResponsePtr r, os::ErrorPtr e) {
        location = file;
        content = slurp(file);
        response = r;
        EXPECT_EQ(nullptr, e);
        // Raised last, because the test thread takes a count of 1 to mean that location, content
        // and response have been filled in.
        ++calls;
      });
  task->resume();
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }, 120));
  // The count rises inside the handler, but the file is removed only after the handler returns.
  // Without this barrier the existence check below could run too early.
  queue->sync([] {});
  EXPECT_EQ(body, content);
  ASSERT_NE(nullptr, response);
  EXPECT_EQ(200, response->statusCode);
  EXPECT_FALSE(location.empty());
  EXPECT_FALSE(std::filesystem::exists(location));
  EXPECT_EQ(response, task->response());
  EXPECT_EQ(nullptr, task->error());
  EXPECT_EQ(URLSessionTask::State::Completed, task->state());

  // A failed download hands no file.
  net_test::RefusingPort refusing;
  URLRequest bad;
  bad.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/x";
  std::atomic<int> failures{0};
  session
      ->downloadTaskWithRequest(bad,
                                [&](std::string file, HTTPURLResponsePtr r, os::ErrorPtr e) {
                                  EXPECT_EQ("", file);
                                  EXPECT_EQ(nullptr, r);
                                  // A failed ASSERT leaves only this lambda, so the count would
                                  // stay at 0 and the wait below would fail as well.
                                  ASSERT_NE(nullptr, e);
                                  EXPECT_EQ(kURLErrorCannotConnectToHost, e->code);
                                  ++failures;
                                })
      ->resume();
  ASSERT_TRUE(waitUntil([&] { return failures.load() == 1; }, 120));

  // A download let go before it ran leaves no file behind.
  const std::string tmp = os::Container::tmp();
  // Counts the entries directly in the tmp folder, without going into subfolders.
  auto filesLeft = [&] {
    return std::distance(std::filesystem::directory_iterator(tmp),
                         std::filesystem::directory_iterator());
  };
  {
    // The task is never resumed and its only reference ends with this scope, so whatever it made
    // has to be cleaned up by letting it go.
    auto unstarted = session->downloadTaskWithRequest(
        request("/big"), [](std::string, HTTPURLResponsePtr, os::ErrorPtr) {});
    // At most one file may exist here: the task may make its file when it is created or only
    // later, and both are accepted.
    EXPECT_LE(filesLeft(), 1);
  }
  queue->sync([] {});
  // Zero also covers the two downloads above, the finished one and the failed one, since they used
  // the same folder.
  EXPECT_EQ(0, filesLeft());
}

// What stands at a download's name once its handler has returned and is
// not the file the download made (put there while the handler ran) is not
// the download's: it is left as it is, and what it leads to is unchanged.
TEST_F(URLSessionTasksTest, WhatTookADownloadsNameDuringItsHandlerIsLeft) {
  const std::string outside = folder.write("outside.txt", "OUTSIDE-BYTES");
  // The plant function puts something at the given path and returns the system call's result, 0 on
  // success.
  struct Case {
    const char* what;
    std::function<int(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"a symbolic link",
       [&](const std::string& at) { return ::symlink(outside.c_str(), at.c_str()); }},
      {"a hard link", [&](const std::string& at) { return ::link(outside.c_str(), at.c_str()); }},
      {"a FIFO", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }},
      {"a folder", [](const std::string& at) { return ::mkdir(at.c_str(), 0700); }},
  };
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration{}, queue);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.enqueueReply("/small", ScriptedReply::withStatus(200, "downloaded"));
    std::string location;
    std::atomic<int> calls{0};
    session
        ->downloadTaskWithRequest(request("/small"),
                                  [&](std::string file, HTTPURLResponsePtr, os::ErrorPtr e) {
                                    EXPECT_EQ(nullptr, e);
                                    location = file;
                                    EXPECT_EQ("downloaded", slurp(file));
                                    // The name has to be freed first: symlink, link, mkfifo and
                                    // mkdir all fail with EEXIST when something already stands
                                    // there.
                                    EXPECT_EQ(0, ::unlink(file.c_str()));
                                    EXPECT_EQ(0, c.plant(file)) << std::strerror(errno);
                                    ++calls;
                                  })
        ->resume();
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }, 120));
    // Lets the clean-up that follows the handler finish, so that lstat below sees its final result
    // and not a moment before it.
    queue->sync([] {});
    ASSERT_FALSE(location.empty());
    struct stat st {};
    // Uses lstat and not stat, so that a symbolic link is looked at itself; stat would follow it
    // and report on outside.txt.
    EXPECT_EQ(0, ::lstat(location.c_str(), &st)) << location << " was removed";
    EXPECT_EQ("OUTSIDE-BYTES", slurp(outside));
    struct stat outsideSt {};
    ASSERT_EQ(0, ::stat(outside.c_str(), &outsideSt));
    // A hard link adds a name to the same file, so the count is 2: outside.txt and the planted
    // name. A symbolic link, a FIFO or a folder leaves it at 1. A clean-up that had removed the
    // planted hard link would show here as 1.
    EXPECT_EQ(std::string(c.what) == "a hard link" ? 2u : 1u, outsideSt.st_nlink);
    // Clears the name before the next case. A folder needs rmdir, and taking the hard link away
    // brings the count of outside.txt back to 1 for the cases after it.
    if (S_ISDIR(st.st_mode)) {
      ::rmdir(location.c_str());
    } else {
      ::unlink(location.c_str());
    }
  }
}

TEST_F(URLSessionTasksTest, UploadSendsTheFileExactlyAndAMissingFileFails) {
  // The length is given because the text holds a zero byte, where a plain C string would end: 5 +
  // 1 + 4 + 2 + 4 = 16 bytes.
  std::string payload("multi\0part\r\nbody", 16);
  // Adds 25000 bytes of "chunk" and 18890 digits, so the payload comes to 43906 bytes, which is
  // also the Content-Length expected below.
  for (int i = 0; i < 5000; ++i) payload += "chunk" + std::to_string(i);
  std::string file = folder.write("upload body.bin", payload);
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration{}, queue);
  net_test::Outcome outcome;
  URLRequest put = request("/reports", "PUT");
  // Set on purpose to show which body wins: the server must receive the file's bytes and none of
  // this text.
  put.httpBody = "ignored: the file is the body";
  put.setValue("application/octet-stream", "Content-Type");
  session->uploadTaskWithRequest(put, file, outcome.handler(queue))->resume();
  ASSERT_TRUE(outcome.settle(queue));
  EXPECT_EQ(nullptr, outcome.error);
  auto requests = server.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("PUT", requests[0].method);
  EXPECT_EQ(payload, requests[0].body);
  EXPECT_EQ(std::to_string(payload.size()), requests[0].header("Content-Length"));

  net_test::Outcome missing;
  session
      ->uploadTaskWithRequest(request("/reports", "POST"), folder.file("absent"),
                              missing.handler(queue))
      ->resume();
  ASSERT_TRUE(missing.settle(queue));
  EXPECT_EQ(kURLErrorFileDoesNotExist, missing.errorCode());
  // Still the one request from the first upload, so the task with the missing file failed without
  // reaching the server.
  EXPECT_EQ(1u, server.requestCount());
}

// A caller that tries an upload again (after a 503) sends the request it
// made with the file opened once: whatever the path names by the second
// try, the bytes sent are those of the file opened.
TEST_F(URLSessionTasksTest, EveryTryOfAnOpenedBodySendsTheFileOpenedNotWhatThePathNamesLater) {
  const std::string outside = folder.write("outside.txt", "OUTSIDE-SECRET-BYTES");
  for (const std::string swap : {"symbolic link", "hard link"}) {
    SCOPED_TRACE(swap);
    // Forgets the previous round's requests, so the count of 2 below belongs to this round's two
    // tries.
    server.clearRequests();
    std::string payload = "package of " + swap + ":";
    for (int i = 0; i < 3000; ++i) payload += std::to_string(i);
    const std::string file = folder.write("package " + swap, payload);
    // Only one reply is scripted, so the first try gets the 503 and the second gets the server's
    // ordinary answer.
    server.enqueueReply("/reports", ScriptedReply::withStatus(503));
    URLRequest post = request("/reports", "POST");
    os::ErrorPtr error;
    // The only opening of the path in this round. Both tries below use this same request, and with
    // it the same opened file.
    post.httpBodyFile = openUploadBodyFile(file, post.url, &error);
    ASSERT_NE(nullptr, post.httpBodyFile) << error->localizedDescription();
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration{}, queue);
    net_test::Outcome first;
    session->dataTaskWithRequest(post, first.handler(queue))->resume();
    ASSERT_TRUE(first.settle(queue));
    ASSERT_NE(nullptr, first.response);
    EXPECT_EQ(503, first.response->statusCode);

    // Removing the name does not end the file: on POSIX its content lives on while it is held
    // open. The path is then free to name something else.
    ASSERT_EQ(0, ::unlink(file.c_str()));
    if (swap == "symbolic link") {
      ASSERT_EQ(0, ::symlink(outside.c_str(), file.c_str()));
    } else {
      ASSERT_EQ(0, ::link(outside.c_str(), file.c_str()));
    }
    net_test::Outcome second;
    // The platform's own upload call too: the request's opened file goes,
    // the path given is not opened.
    session->uploadTaskWithRequest(post, file, second.handler(queue))->resume();
    ASSERT_TRUE(second.settle(queue));
    EXPECT_EQ(nullptr, second.error);
    auto requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    for (const auto& r : requests) {
      // The second try has to send the whole payload again from its first byte, even though the
      // first try has already read the file to its end.
      EXPECT_EQ(payload, r.body);
      EXPECT_EQ(std::string::npos, r.body.find("OUTSIDE"));
    }
    EXPECT_EQ("OUTSIDE-SECRET-BYTES", slurp(outside));
  }
}

// A path that is not a file of the app's own fails the task before anything
// is sent, naming the path and what stands there; a FIFO with no writer is
// never waited on, and nothing is read through a link.
TEST_F(URLSessionTasksTest, AnUploadOfSomethingNotOursFailsNamingItsPathAndKindUnsent) {
  const std::string outside = folder.write("outside.txt", "OUTSIDE-SECRET-BYTES");
  // The byte 0xff cannot occur in valid UTF-8, so this path also checks that errors carry names
  // that are not proper text without changing them.
  const std::string link = folder.file("link\xff.bin");
  ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));
  const std::string hard = folder.file("hard.bin");
  ASSERT_EQ(0, ::link(outside.c_str(), hard.c_str()));
  const std::string fifo = folder.file("fifo.bin");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  const std::string dir = folder.file("folder.bin");
  ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
  // Sparse: no block of it is written.
  const std::string big = folder.file("big.bin");
  {
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // One byte over the limit, the smallest size that must be refused.
    ASSERT_EQ(0, ::ftruncate(fd, static_cast<off_t>(kMaxUploadFileBytes + 1)));
    ::close(fd);
  }
  // The kind is the exact text expected under the error's file-kind key, and it must also appear
  // within the failure reason.
  struct Case {
    std::string path;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {link, "a symbolic link"},
      {hard, "a file with 2 links"},
      {fifo, "a FIFO"},
      {dir, "a folder"},
      {big, "a file of " + std::to_string(kMaxUploadFileBytes + 1) + " bytes, more than " +
                std::to_string(kMaxUploadFileBytes)},
  };
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration{}, queue);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    net_test::Outcome outcome;
    session->uploadTaskWithRequest(request("/reports", "POST"), c.path, outcome.handler(queue))
        ->resume();
    // For the FIFO this is also the check against blocking: a plain open for reading would wait
    // for a writer, and the outcome would not arrive.
    ASSERT_TRUE(outcome.settle(queue));
    ASSERT_NE(nullptr, outcome.error);
    EXPECT_EQ(kURLErrorFileDoesNotExist, outcome.error->code);
    EXPECT_EQ(kURLErrorDomain, outcome.error->domain);
    EXPECT_EQ(os::Value(c.path), outcome.error->userInfo.at(os::kFilePathErrorKey));
    EXPECT_EQ(os::Value(c.kind), outcome.error->userInfo.at(os::kFileKindErrorKey));
    const std::string reason =
        outcome.error->userInfo.at(os::kLocalizedFailureReasonKey).asString("");
    // The path as it is: the line that shows the reason escapes it.
    EXPECT_NE(std::string::npos, reason.find(c.path)) << reason;
    EXPECT_NE(std::string::npos, reason.find(c.kind)) << reason;

    os::ErrorPtr error;
    // Calls the opening function directly, without a session: it must return null and describe the
    // same kind of thing as the failed task did.
    EXPECT_EQ(nullptr, openUploadBodyFile(c.path, "http://x/", &error));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(os::Value(c.kind), error->userInfo.at(os::kFileKindErrorKey));
  }
  // Checked once after the loop, so it covers the whole list: no case got as far as sending a
  // request.
  EXPECT_EQ(0u, server.requestCount());
  EXPECT_EQ("OUTSIDE-SECRET-BYTES", slurp(outside));
}

TEST_F(URLSessionTasksTest, TasksWithoutHandlersReportToTheDelegateThenItIsLetGo) {
  server.enqueueReply("/data", ScriptedReply::withStatus(202, "payload"));
  server.enqueueReply("/file", ScriptedReply::withStatus(200, "file body"));
  auto log = std::make_shared<EventLog>();
  // Watches the log without keeping it alive, so the end of the test can tell whether the session
  // still holds its delegate.
  std::weak_ptr<EventLog> weakLog = log;
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration{}, log, queue);
  EXPECT_EQ(log, session->delegate());
  auto data = session->dataTaskWithRequest(request("/data"));
  data->setTaskDescription("data");
  EXPECT_EQ("data", data->taskDescription());
  data->resume();
  // Three events belong to the data task: response, data and complete. Waiting for them before the
  // download starts keeps the order of the log fixed.
  ASSERT_TRUE(waitUntil([&] { return log->count() == 3; }, 120));
  auto download = session->downloadTaskWithURL(server.baseURL() + "/file");
  download->setTaskDescription("dl");
  download->resume();
  // A download adds just two, file and complete, which makes 3 + 2 = 5; its response and its bytes
  // are not reported as separate events.
  ASSERT_TRUE(waitUntil([&] { return log->count() == 5; }, 120));
  // A task with a handler reports nothing to the delegate.
  net_test::Outcome outcome;
  session->dataTaskWithRequest(request("/quiet"), outcome.handler(queue))->resume();
  ASSERT_TRUE(outcome.settle(queue));

  session->finishTasksAndInvalidate();
  // The sixth event is "invalid". Had the task with a handler reported to the delegate, the count
  // and the list below would not match.
  ASSERT_TRUE(waitUntil([&] { return log->count() == 6; }, 120));
  queue->sync([] {});
  EXPECT_EQ((std::vector<std::string>{"data response 202", "data data payload", "data complete 0",
                                      "dl file file body", "dl complete 0", "invalid"}),
            log->events());
  EXPECT_FALSE(std::filesystem::exists(log->downloadedTo));
  EXPECT_EQ(nullptr, session->delegate());
  // Drops the test's own reference, the last one expected. If the weak pointer were still alive
  // after this, something else would be holding the delegate.
  log.reset();
  EXPECT_TRUE(weakLog.expired());

  // A task made after the invalidation still calls its handler, with the cancelled error, so a
  // caller is not left waiting.
  net_test::Outcome late;
  session->dataTaskWithRequest(request("/late"), late.handler(queue))->resume();
  ASSERT_TRUE(late.settle(queue));
  EXPECT_EQ(kURLErrorCancelled, late.errorCode());
}

TEST_F(URLSessionTasksTest, InvalidateAndCancelEndsRunningTasksBeforeReportingInvalid) {
  server.enqueueReply("/held", ScriptedReply::withStatus(200, "late").held());
  auto log = std::make_shared<EventLog>();
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration{}, log, queue);
  auto task = session->dataTaskWithRequest(request("/held"));
  task->setTaskDescription("t");
  task->resume();
  // Waits until the server holds the request, so that the invalidation meets a task that is really
  // running and not one yet to be sent.
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }, 120));
  session->invalidateAndCancel();
  ASSERT_TRUE(waitUntil([&] { return log->count() == 2; }, 120));
  // The reply is let go only after both events are in. The log must stay at two entries, so an
  // answer arriving late is not reported for the cancelled task.
  server.releaseHeld();
  queue->sync([] {});
  EXPECT_EQ(
      (std::vector<std::string>{"t complete " + std::to_string(kURLErrorCancelled), "invalid"}),
      log->events());
  EXPECT_EQ(kURLErrorCancelled, task->error()->code);
}

// A session let go after its invalidation, before its queue has run the
// invalidation's report or a task's completion (as when the process ends
// first, and its queues take no more work), leaves nothing behind: neither
// its queue nor its delegate nor the task. A suspended queue stands for the
// queue that does not run.
TEST_F(URLSessionTasksTest, ASessionLetGoBeforeItsQueueRanLeavesNothing) {
  struct Case {
    const char* name;
    bool delegate;
    bool ownQueue;  // the session's own queue, or one given
    bool cancel;    // invalidateAndCancel(), or finishTasksAndInvalidate()
    bool task;      // a task whose completion waits on the queue
  };
  const Case cases[] = {
      {"no delegate, own queue, cancel", false, true, true, false},
      {"no delegate, own queue, finish", false, true, false, false},
      {"delegate, own queue, cancel", true, true, true, false},
      {"delegate, given queue, finish", true, false, false, false},
      {"a task's completion, own queue", false, true, true, true},
      {"a task's completion, delegate, given queue", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = c.delegate ? std::make_shared<EventLog>() : nullptr;
    // In the cases without a delegate this is empty from the start, so the expiry check below says
    // something only where a delegate was given; the same goes for weakTask and the cases without
    // a task.
    std::weak_ptr<EventLog> weakLog = log;
    auto session = URLSession::sessionWithConfiguration(
        URLSessionConfiguration{}, log, c.ownQueue ? nullptr : Queue::serial("given"));
    log.reset();
    std::weak_ptr<Queue> weakQueue = session->delegateQueue();
    // Suspended before the invalidation, so that the report and any completion stay waiting in the
    // queue and do not run.
    session->delegateQueue()->suspend();
    if (c.cancel) {
      session->invalidateAndCancel();
    } else {
      session->finishTasksAndInvalidate();
    }
    std::weak_ptr<URLSessionTask> weakTask;
    if (c.task) {
      // Made after the invalidation: it completes (cancelled) as it starts.
      auto task = session->dataTaskWithRequest(request("/never"), [](auto, auto, auto) {});
      weakTask = task;
      task->resume();
      // The error is already set on the task while its handler is still waiting, so the state of a
      // task does not depend on the queue running.
      EXPECT_EQ(kURLErrorCancelled, task->error()->code);
    }
    // The last reference the test holds. If a waiting block kept the session alive while the
    // session kept the queue, the two would hold each other, and the weak pointers below would not
    // expire.
    session.reset();
    EXPECT_TRUE(weakQueue.expired());
    EXPECT_TRUE(weakLog.expired());
    EXPECT_TRUE(weakTask.expired());
  }
  EXPECT_EQ(0u, server.requestCount());
}

TEST(URLSessionClassesTest, TheSystemSessionIsRegisteredAndHasNoBackgroundSessions) {
  // Has to come before the lookups, which find the classes by name in the runtime's table.
  registerRuntimeClasses();
  auto session = os::runtime::lookUpClass("NSURLSession");
  auto configuration = os::runtime::lookUpClass("NSURLSessionConfiguration");
  ASSERT_NE(nullptr, session);
  ASSERT_NE(nullptr, configuration);
  auto factory = os::runtime::classMethod<BackgroundConfigurationFactory>(
      configuration, "backgroundSessionConfigurationWithIdentifier:");
  ASSERT_TRUE(factory);
  // An empty optional is the answer for "no background sessions": the method exists and can be
  // called, but gives no configuration.
  EXPECT_EQ(std::nullopt, factory("com.example.background"));
}

}  // namespace
