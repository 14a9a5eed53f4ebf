/*
 * Supplies URL sessions: the system's own when the runtime has it, otherwise a replacement driven
 * by URL connections. In the replacement, a session creates a task state, wraps it in a task
 * object and keeps the state in a set until the task completes. Connection events hop onto the
 * state's serial queue, where they gather the body or write the download file, and they end in
 * complete(), which calls the handler and then the session. The session passes events to its
 * delegate on the delegate queue. Each state's mutex guards the fields that callers on other
 * threads read.
 */
#include "kit/CLSURLSession.h"

#include <cstdio>

#include "kit/FABConstants.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessInfo.h"
#include "os/runtime/Runtime.h"

namespace {

using os::net::URLSessionConfiguration;
using TaskState = os::net::URLSessionTask::State;

std::string queueLabel(const char* what) {
  return std::string(kit::kCrashVendorIdentifier) + "." + what;
}

}  // namespace

// ---- Configuration -----------------------------------------------------------

URLSessionConfiguration CLSURLSessionConfiguration::defaultSessionConfiguration() {
  // Callers set their own headers on the result, so the replacement path starts from an empty
  // header list; configureTask() later adds whatever they put there to each request.
  if (CLSURLSession::NSURLSessionShouldBeUsed()) {
    return URLSessionConfiguration::defaultSessionConfiguration();
  }
  // The replacement uses the additional headers only; TLS trust stays the
  // system's (with the test authority where the environment names one).
  URLSessionConfiguration replacement = URLSessionConfiguration::defaultSessionConfiguration();
  replacement.HTTPAdditionalHeaders.clear();
  return replacement;
}

URLSessionConfiguration CLSURLSessionConfiguration::ephemeralSessionConfiguration() {
  return defaultSessionConfiguration();
}

std::optional<URLSessionConfiguration>
CLSURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(
    const std::string& identifier) {
  if (!CLSURLSession::NSURLSessionShouldBeUsed()) return std::nullopt;
  // The factory is looked up by name at run time, so a missing method yields nullopt instead of a
  // failed call. sessionWithConfiguration() turns that nullopt into a null session.
  auto cls = os::runtime::lookUpClass("NSURLSessionConfiguration");
  auto factory = os::runtime::classMethod<os::net::BackgroundConfigurationFactory>(
      cls, "backgroundSessionConfigurationWithIdentifier:");
  if (!factory) return std::nullopt;
  return factory(identifier);
}

// ---- Task state ----------------------------------------------------------------

CLSURLSessionTaskState::CLSURLSessionTaskState(Kind kind, uint64_t identifier)
    : kind(kind), identifier(identifier), queue(os::dispatch::Queue::serial(queueLabel("task"))) {
  // Only downloads need a file. The unique name keeps simultaneous downloads apart in the shared
  // tmp folder, and the stream is first opened when a chunk arrives or, for an empty body, at the
  // finish.
  if (kind == Kind::Download) {
    std::string tmp =
        os::FileManager::join(os::Container::tmp(), os::ProcessInfo::globallyUniqueString());
    targetURL = tmp;
    outputStream = std::make_shared<FABFileOutputStream>(tmp);
  }
}

// The task object owns this state, and from here the state owns the task object too, so a caller
// may drop its pointer while the transfer runs. complete() breaks that cycle.
void CLSURLSessionTaskState::resume() {
  {
    std::lock_guard<std::mutex> lock(mu);
    // The completed test matters: complete() has already released its hold by then, so taking a
    // new one would keep both objects alive for good.
    if (!completed && !runningFace) runningFace = face.lock();
  }
  queue->async([self = shared_from_this()] {
    {
      std::lock_guard<std::mutex> lock(self->mu);
      // An existing connection means an earlier resume() got here first; a completed task, for
      // instance one cancelled before it was resumed, must not start a transfer.
      if (self->connection || self->completed) return;
      self->connection = os::net::URLConnection::make(self->originalRequest, self, false);
    }
    self->connection->scheduleInRunLoop(os::dispatch::RunLoop::main());
    self->connection->start();
  });
}

void CLSURLSessionTaskState::cancel() {
  std::shared_ptr<os::net::URLConnection> running;
  {
    std::lock_guard<std::mutex> lock(mu);
    // The flag is set under the same lock as this test, so a second cancel() queues nothing, and
    // cancelling a finished task has no effect.
    if (completed || cancelled) return;
    cancelled = true;
    running = connection;
  }
  // Called with the mutex released, because the connection's events and the task's accessors take
  // the same non-recursive lock.
  if (running) running->cancel();
  // A cancelled task still completes, once, with the cancel error.
  queue->async([self = shared_from_this()] {
    {
      std::lock_guard<std::mutex> lock(self->mu);
      // An error recorded earlier is the real cause and is kept; the cancel error only fills an
      // empty slot.
      if (!self->error) {
        self->error = os::net::makeURLError(os::net::kURLErrorCancelled, self->originalRequest.url);
      }
    }
    if (self->kind == Kind::Download && self->streamOpen) self->outputStream->close();
    self->complete();
  });
}

void CLSURLSessionTaskState::didReceiveResponse(os::net::URLConnection&,
                                                const os::net::HTTPURLResponsePtr& r) {
  // Holding a shared pointer in the block keeps the state alive until the event has been handled,
  // even if the session has let it go meanwhile.
  queue->async([self = shared_from_this(), r] {
    if (auto s = self->session.lock()) s->taskDidReceiveResponse(*self, r);
    std::lock_guard<std::mutex> lock(self->mu);
    self->response = r;
  });
}

void CLSURLSessionTaskState::didReceiveData(os::net::URLConnection&, const std::string& chunk) {
  queue->async([self = shared_from_this(), chunk] {
    // Download bytes go to the file only: they are neither gathered in memory nor reported to the
    // delegate chunk by chunk.
    if (self->kind == Kind::Download) {
      self->writeDataToStream(chunk);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(self->mu);
      // The body is gathered for the completion handler, which receives it whole, while a delegate
      // gets each chunk as it comes.
      self->data += chunk;
      self->hasData = true;
    }
    if (auto s = self->session.lock()) s->taskDidReceiveData(*self, chunk);
  });
}

void CLSURLSessionTaskState::didFinishLoading(os::net::URLConnection&) {
  queue->async([self = shared_from_this()] {
    if (self->kind == Kind::Download) {
      // With no chunk received nothing has opened the stream yet; opening it here gives the
      // handler or delegate an empty file to find at the target path.
      if (!self->streamOpen) self->streamOpen = self->outputStream->open();  // an empty body
      self->outputStream->close();
    }
    self->complete();
  });
}

void CLSURLSessionTaskState::didFailWithError(os::net::URLConnection&, const os::ErrorPtr& e) {
  queue->async([self = shared_from_this(), e] {
    {
      std::lock_guard<std::mutex> lock(self->mu);
      // The error must be stored before complete() runs, since complete() takes its copy from this
      // field.
      self->error = e;
    }
    if (self->kind == Kind::Download && self->streamOpen) self->outputStream->close();
    self->complete();
  });
}

void CLSURLSessionTaskState::writeDataToStream(const std::string& chunk) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // Chunks already queued when the task failed or completed are dropped here, so nothing is
    // written to a closed stream. The lock ends with this block because completeForError() takes
    // it again.
    if (completed || error) return;
  }
  if (!streamOpen) streamOpen = outputStream->open();
  // A stream that would not open counts as -1. For a chunk of 1000 bytes, a result of 1000 goes
  // on, while 600 or -1 ends the download through completeForError().
  const int64_t n =
      streamOpen ? outputStream->write(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())
                 : -1;
  // A stream that takes less than it was given fails the download rather
  // than handing over a cut file as complete.
  if (n < 0 || static_cast<size_t>(n) != chunk.size()) completeForError();
}

void CLSURLSessionTaskState::completeForError() {
  std::shared_ptr<os::net::URLConnection> running;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (completed) return;
    // The connection is copied out now because complete() clears the field, and it has to be
    // cancelled outside the lock.
    running = connection;
    if (!error) error = os::makeError(kCLSURLSessionDownloadTaskErrorDomain, -1);
  }
  outputStream->close();
  if (running) running->cancel();
  complete();
}

// Every ending, whether success, failure, cancel or a short write, comes through here on the
// task's queue. The results are copied under the lock and the callbacks run without it, so a
// handler may ask the task for its state, response or error without deadlock.
void CLSURLSessionTaskState::complete() {
  os::net::HTTPURLResponsePtr r;
  os::ErrorPtr e;
  std::string body;
  {
    std::lock_guard<std::mutex> lock(mu);
    // Test and set happen under one lock, so the first ending wins and later ones return without
    // calling anybody. A finish event arriving after a cancel has completed the task is therefore
    // ignored.
    if (completed) return;
    completed = true;
    r = response;
    e = error;
    body = data;
    connection = nullptr;
  }
  auto s = session.lock();
  if (kind == Kind::Download) {
    // The handler runs before the file is passed on, because the session deletes the file at once
    // for a task with a handler. A handler that wants the content must move or read it before
    // returning.
    if (downloadCompletionHandler) downloadCompletionHandler(targetURL, r, e);
    if (!e) {
      if (s) {
        s->downloadTaskDidFinishDownloadingToURL(*this, targetURL);
      } else {
        // With the session gone nobody else will remove the file, so the task does it.
        cleanup();
      }
    }
  } else if (completionHandler) {
    completionHandler(body, r, e);
  }
  if (s) s->taskDidCompleteWithError(*this, e);
  // The task object is moved into a local declared outside the lock, so if this was its last
  // owner, its destructor runs after the mutex is released.
  std::shared_ptr<os::net::URLSessionTask> released;
  {
    std::lock_guard<std::mutex> lock(mu);
    released = std::move(runningFace);
  }
}

void CLSURLSessionTaskState::cleanup() {
  if (targetURL.empty()) return;
  // The download's own file only, looked at in its folder held open: what
  // took its name since (a link, a FIFO, a file another name shares) stays.
  const auto slash = targetURL.find_last_of('/');
  // The path is split at its last slash: "/a/tmp/x1" gives the folder "/a/tmp" and the name "x1".
  // Look and removal both go through the same held folder, so they concern the same directory even
  // if the path is changed in between.
  const auto folder = os::HeldFolder::open(targetURL.substr(0, slash));
  const std::string name = targetURL.substr(slash + 1);
  if (!folder.isHere()) return;
  // A look that failed removes nothing.
  if (const auto kind = folder->kindOf(name); kind.isHere() && kind->empty())
    folder->removeEntry(name);
}

// ---- Task faces ------------------------------------------------------------------

TaskState CLSURLSessionDataTask::state() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The order of the tests matters. complete() clears the connection, so a finished task tested by
  // connection first would read as Suspended, and a cancelled one that has finished must read as
  // Completed, not Canceling. Until the block queued by resume() has run, the task still reads as
  // Suspended.
  if (state_->completed) return TaskState::Completed;
  if (state_->cancelled) return TaskState::Canceling;
  return state_->connection ? TaskState::Running : TaskState::Suspended;
}

os::net::HTTPURLResponsePtr CLSURLSessionDataTask::response() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->response;
}

os::ErrorPtr CLSURLSessionDataTask::error() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->error;
}

// ---- Session ---------------------------------------------------------------------

bool CLSURLSession::NSURLSessionShouldBeUsed() {
  // Both the session class and the background factory must be present; a runtime with the class
  // alone gets the replacement.
  return os::runtime::lookUpClass("NSURLSession") != nullptr &&
         os::runtime::respondsTo(os::runtime::lookUpClass("NSURLSessionConfiguration"),
                                 "backgroundSessionConfigurationWithIdentifier:");
}

std::shared_ptr<os::net::URLSession> CLSURLSession::sessionWithConfiguration(
    const std::optional<URLSessionConfiguration>& configuration,
    std::shared_ptr<os::net::URLSessionDelegate> delegate, os::dispatch::QueuePtr delegateQueue) {
  if (!configuration) return nullptr;
  if (NSURLSessionShouldBeUsed()) {
    return os::net::URLSession::sessionWithConfiguration(*configuration, std::move(delegate),
                                                         std::move(delegateQueue));
  }
  // The event methods post to the delegate queue without testing it for null, so a session with a
  // delegate must have one. Without a delegate they return early and no queue is needed.
  if (delegate && !delegateQueue) delegateQueue = newDefaultDelegateQueue();
  return std::make_shared<CLSURLSession>(*configuration, std::move(delegate),
                                         std::move(delegateQueue));
}

os::dispatch::QueuePtr CLSURLSession::newDefaultDelegateQueue() {
  // Only the address of this variable is used, as a number for the label, so all queues made here
  // carry the same label.
  static const int anchor = 0;
  char label[96];
  std::snprintf(label, sizeof label, "CLSURLSession %p", static_cast<const void*>(&anchor));
  // One operation at a time, in order: a serial queue.
  return os::dispatch::Queue::serial(label);
}

CLSURLSession::CLSURLSession(URLSessionConfiguration configuration,
                             std::shared_ptr<os::net::URLSessionDelegate> delegate,
                             os::dispatch::QueuePtr delegateQueue)
    : configuration_(std::move(configuration)),
      delegateQueue_(std::move(delegateQueue)),
      queue_(os::dispatch::Queue::serial(queueLabel("session"))),
      delegate_(std::move(delegate)) {}

std::shared_ptr<os::net::URLSessionDelegate> CLSURLSession::delegate() const {
  // The pointer is copied under the lock, so a caller's copy keeps the delegate alive even if the
  // session is invalidated right after.
  std::lock_guard<std::mutex> lock(delegateMu_);
  return delegate_;
}

// Common start of all task kinds. The caller still has to set the handler and the task object's
// back reference before it hands the task out.
std::shared_ptr<CLSURLSessionTaskState> CLSURLSession::configureTask(
    CLSURLSessionTaskState::Kind kind, const os::net::URLRequest& request,
    const std::function<void(os::net::URLRequest&)>& block, bool withHandler) {
  os::net::URLRequest mutableRequest = request;
  std::shared_ptr<CLSURLSessionTaskState> task;
  // The session's queue guards the identifier counter and the task set, so tasks created from
  // several threads get distinct numbers: 1 for the first, 2 for the next.
  queue_->sync([&] {
    task = std::make_shared<CLSURLSessionTaskState>(kind, nextIdentifier_++);
    // A task reports either to its handler or to the delegate, never to both; this flag is what
    // shouldInvokeDelegate() reads.
    task->invokesDelegate = !withHandler;
    taskSet_.insert(task);
    for (const auto& [name, value] : configuration_.HTTPAdditionalHeaders) {
      mutableRequest.addValue(value, name);
    }
  });
  if (block) block(mutableRequest);
  task->originalRequest = mutableRequest;
  // The state refers to its session weakly, since the session's set already owns the state; a
  // strong pointer would make a cycle.
  task->session = std::static_pointer_cast<CLSURLSession>(shared_from_this());
  return task;
}

os::net::URLSessionDataTaskPtr CLSURLSession::dataTaskWithRequest(
    const os::net::URLRequest& request, os::net::DataTaskCompletion completion) {
  auto state =
      configureTask(CLSURLSessionTaskState::Kind::Data, request, nullptr, completion != nullptr);
  state->completionHandler = std::move(completion);
  auto task = std::make_shared<CLSURLSessionDataTask>(state);
  // This back reference is weak because the task object owns the state; resume() makes it strong
  // for the length of the transfer.
  state->face = task;
  return task;
}

os::net::URLSessionDataTaskPtr CLSURLSession::dataTaskWithRequest(
    const os::net::URLRequest& request) {
  return dataTaskWithRequest(request, nullptr);
}

os::net::URLSessionUploadTaskPtr CLSURLSession::uploadTaskWithRequest(
    const os::net::URLRequest& request, const std::string& fileURL,
    os::net::DataTaskCompletion completion) {
  auto state = configureTask(
      CLSURLSessionTaskState::Kind::Upload, request,
      [&](os::net::URLRequest& r) {
        // The file becomes the only source of the body, so bytes already in the caller's request
        // are dropped from the copy; the caller's own request is untouched.
        r.httpBody.clear();
        r.httpBodyStreamFile = fileURL;
      },
      completion != nullptr);
  state->completionHandler = std::move(completion);
  auto task = std::make_shared<CLSURLSessionUploadTask>(state);
  state->face = task;
  return task;
}

os::net::URLSessionUploadTaskPtr CLSURLSession::uploadTaskWithRequest(
    const os::net::URLRequest& request, const std::string& fileURL) {
  return uploadTaskWithRequest(request, fileURL, nullptr);
}

os::net::URLSessionDownloadTaskPtr CLSURLSession::downloadTaskWithRequest(
    const os::net::URLRequest& request, os::net::DownloadTaskCompletion completion) {
  auto state = configureTask(CLSURLSessionTaskState::Kind::Download, request, nullptr,
                             completion != nullptr);
  state->downloadCompletionHandler = std::move(completion);
  auto task = std::make_shared<CLSURLSessionDownloadTask>(state);
  state->face = task;
  return task;
}

os::net::URLSessionDownloadTaskPtr CLSURLSession::downloadTaskWithRequest(
    const os::net::URLRequest& request) {
  return downloadTaskWithRequest(request, nullptr);
}

os::net::URLSessionDownloadTaskPtr CLSURLSession::downloadTaskWithURL(const std::string& url) {
  os::net::URLRequest request;
  request.url = url;
  return downloadTaskWithRequest(request);
}

void CLSURLSession::getTasksWithCompletionHandler(
    const std::function<void(std::vector<os::net::URLSessionTaskPtr>,
                             std::vector<os::net::URLSessionTaskPtr>,
                             std::vector<os::net::URLSessionTaskPtr>)>& block) {
  // A session made without a delegate may have no queue, so one is made for this call. Either way
  // the block runs asynchronously.
  auto queue = delegateQueue_ ? delegateQueue_ : newDefaultDelegateQueue();
  queue->async([block] { block({}, {}, {}); });
}

void CLSURLSession::invalidateAndCancel() {
  std::vector<std::shared_ptr<CLSURLSessionTaskState>> tasks;
  // The set is copied because each cancelled task removes itself from it later; walking the live
  // set would race with those removals.
  queue_->sync([&] { tasks.assign(taskSet_.begin(), taskSet_.end()); });
  for (auto& task : tasks) task->cancel();
  std::lock_guard<std::mutex> lock(delegateMu_);
  delegate_ = nullptr;
}

void CLSURLSession::finishTasksAndInvalidate() {
  std::lock_guard<std::mutex> lock(delegateMu_);
  delegate_ = nullptr;
}

bool CLSURLSession::shouldInvokeDelegate(const CLSURLSessionTaskState& task) const {
  return task.invokesDelegate && delegate() != nullptr;
}

void CLSURLSession::taskDidReceiveResponse(CLSURLSessionTaskState& task,
                                           const os::net::HTTPURLResponsePtr& response) {
  if (!shouldInvokeDelegate(task)) return;
  auto face = task.face.lock();
  auto self = std::static_pointer_cast<CLSURLSession>(shared_from_this());
  // The block owns the session, task object and delegate, so all three last until the call is
  // made, and a delegate cleared after this point still receives it.
  delegateQueue_->async([self, face, response, delegate = delegate()] {
    if (face) delegate->didReceiveResponse(*self, *face, response);
  });
}

void CLSURLSession::taskDidReceiveData(CLSURLSessionTaskState& task, const std::string& data) {
  if (!shouldInvokeDelegate(task)) return;
  auto face = task.face.lock();
  auto self = std::static_pointer_cast<CLSURLSession>(shared_from_this());
  delegateQueue_->async([self, face, data, delegate = delegate()] {
    if (face) delegate->didReceiveData(*self, *face, data);
  });
}

void CLSURLSession::downloadTaskDidFinishDownloadingToURL(CLSURLSessionTaskState& task,
                                                          const std::string& location) {
  auto state = task.shared_from_this();
  // No delegate call is due, and any completion handler has already returned, so the file can go
  // now.
  if (!shouldInvokeDelegate(task)) {
    task.cleanup();
    return;
  }
  auto face = task.face.lock();
  auto self = std::static_pointer_cast<CLSURLSession>(shared_from_this());
  delegateQueue_->async([self, face, state, location, delegate = delegate()] {
    if (face) delegate->didFinishDownloadingToURL(*self, *face, location);
    // The file is removed as soon as the delegate returns, so the delegate must move or read it
    // inside the call. The captured state keeps the path available until then.
    state->cleanup();
  });
}

void CLSURLSession::taskDidCompleteWithError(CLSURLSessionTaskState& task,
                                             const os::ErrorPtr& error) {
  auto state = task.shared_from_this();
  if (!shouldInvokeDelegate(task)) {
    removeTaskFromSet(state);
    return;
  }
  auto face = task.face.lock();
  auto self = std::static_pointer_cast<CLSURLSession>(shared_from_this());
  delegateQueue_->async([self, face, state, error, delegate = delegate()] {
    if (face) delegate->didCompleteWithError(*self, *face, error);
    // Removal follows the delegate's call, so a task counts as outstanding until the delegate has
    // heard of its end.
    self->removeTaskFromSet(state);
  });
}

void CLSURLSession::removeTaskFromSet(const std::shared_ptr<CLSURLSessionTaskState>& task) {
  auto self = std::static_pointer_cast<CLSURLSession>(shared_from_this());
  // Posted rather than waited for, so the task's queue and the delegate queue do not block on the
  // session's. The block's own pointer keeps the state alive until it is erased.
  queue_->async([self, task] { self->taskSet_.erase(task); });
}

size_t CLSURLSession::outstandingTaskCount() const {
  size_t n = 0;
  // The queue is serial, so removals posted before this call are already reflected in the count.
  queue_->sync([&] { n = taskSet_.size(); });
  return n;
}
