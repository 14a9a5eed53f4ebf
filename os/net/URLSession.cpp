#include "os/net/URLSession.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "os/dispatch/Exit.h"
#include "os/foundation/Container.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/ProcessInfo.h"
#include "os/net/detail/TaskCore.h"
#include "os/runtime/Runtime.h"

namespace os::net {
namespace {

using Core = URLSessionDataTask::Core;
using Disposition = URLSessionAuthChallengeDisposition;

// A download's file: the entry `name` of the container's tmp folder, held
// open, and the file made there, held open too, so its inode is not given
// to another file while the name may still be removed.
struct NamedDownload {
  std::shared_ptr<os::HeldFolder> folder;
  std::string name;
  std::shared_ptr<os::OwnFile> made;
  // Removes the entry only while it is still the file made: whatever took
  // its name since (a link, a FIFO, another file) is not the download's and
  // stays.
  void removeIfOurs() const {
    struct stat ours {};
    if (::fstat(made->fd(), &ours) == 0) {
      folder->removeMadeFile(name, ours, os::NotOursThere::Leave);
    }
  }
};

// The download files of this process, removed by an end step when the
// process ends with a task still holding one (never destroyed: a task's
// file may go while the process ends).
struct LiveDownloads {
  std::mutex mu;
  std::map<std::string, NamedDownload> files;  // by path
  static LiveDownloads& shared() {
    static LiveDownloads* live = [] {
      auto* l = new LiveDownloads;
      os::dispatch::addEndStep("remove the download files", [l] {
        std::lock_guard<std::mutex> lock(l->mu);
        for (const auto& [path, file] : l->files) file.removeIfOurs();
        l->files.clear();
      });
      return l;
    }();
    return *live;
  }
  void add(const std::string& path, const NamedDownload& file) {
    std::lock_guard<std::mutex> lock(mu);
    files[path] = file;
  }
  // Removes the file (if still ours) and forgets it, under the lock the end
  // step takes, so the two never both act on it.
  void remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = files.find(path);
    if (it == files.end()) return;
    it->second.removeIfOurs();
    files.erase(it);
  }
};

// A download's temporary file, in the container's tmp folder: made under a
// fresh name of its own in that folder held open (never one already there,
// a link included), handed to the completion by its path, and removed after
// it. It never outlives its task: a task let go before it ran takes the
// file with it, and a process that ends through its way out removes the
// ones still there.
struct DownloadFile {
  std::string path;  // while the file is the task's, else empty
  FILE* file = nullptr;
  ~DownloadFile() { remove(); }
  void close() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }
  // Writes out what the body left buffered and closes the file; a body
  // that cannot be kept whole gives no path.
  void finish(bool keep) {
    if (file != nullptr && std::fflush(file) != 0) keep = false;
    close();
    if (!keep) remove();
  }
  void remove() {
    close();
    if (!path.empty()) LiveDownloads::shared().remove(path);
    path.clear();
  }
  static std::shared_ptr<DownloadFile> make() {
    auto out = std::make_shared<DownloadFile>();
    os::ErrorPtr error;
    auto held = os::HeldFolder::open(os::Container::tmp());
    if (!held.isHere()) return out;
    auto folder = std::make_shared<os::HeldFolder>(std::move(held).value());
    for (int attempt = 0; attempt < 8; attempt++) {
      const std::string name = "URLSessionDownload-" + os::ProcessInfo::globallyUniqueString();
      auto made = folder->createFile(name, &error);
      if (!made) {
        if (os::posixCode(error) == EEXIST) continue;
        return out;
      }
      const int fd = ::dup(made->fd());
      NamedDownload named{folder, name, std::make_shared<os::OwnFile>(std::move(*made))};
      out->path = folder->pathOf(name);
      LiveDownloads::shared().add(out->path, named);
      if (fd < 0) {
        out->remove();
        return out;
      }
      out->file = fdopen(fd, "wb");
      if (out->file == nullptr) {
        ::close(fd);
        out->remove();
      }
      return out;
    }
    return out;
  }
};

// Reports the invalidation once the session is invalidated and no task of
// it is still running, then lets the delegate go.
void reportInvalidationIfDone(const std::shared_ptr<URLSession::State>& state) {
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->invalidated || state->invalidationReported) return;
    for (auto& weak : state->tasks) {
      auto task = weak.lock();
      if (task && !task->isFinished()) return;
    }
    state->invalidationReported = true;
  }
  // Queued behind the completions already posted, which still find the
  // delegate. Held weakly: the state holds the queue, so a block holding the
  // state would keep both (and the delegate) alive for as long as the queue
  // has not run it, for good when the process ends first. A session let go
  // before the block runs hears nothing either way (the call needs it), and
  // its delegate goes with its state.
  std::weak_ptr<URLSession::State> weak = state;
  state->queue->async([weak] {
    auto state = weak.lock();
    if (!state) return;
    std::shared_ptr<URLSessionDelegate> delegate;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      delegate = std::move(state->delegate);
      state->delegate = nullptr;
    }
    auto session = state->session.lock();
    if (delegate && session) delegate->didBecomeInvalidWithError(*session, nullptr);
  });
}

}  // namespace

URLSession::URLSession(std::shared_ptr<State> state) : s_(std::move(state)) {}

std::shared_ptr<URLSession> URLSession::sharedSession() {
  static const std::shared_ptr<URLSession>& shared = *new std::shared_ptr<URLSession>(
      sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration()));
  return shared;
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    const URLSessionConfiguration& configuration, os::dispatch::QueuePtr delegateQueue) {
  return sessionWithConfiguration(configuration, nullptr, std::move(delegateQueue));
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(
    const URLSessionConfiguration& configuration, std::shared_ptr<URLSessionDelegate> delegate,
    os::dispatch::QueuePtr delegateQueue) {
  auto state = std::make_shared<State>();
  state->configuration = std::make_shared<const URLSessionConfiguration>(configuration);
  state->queue = delegateQueue ? std::move(delegateQueue)
                               : os::dispatch::Queue::serial("os.net.session.delegate");
  state->delegate = std::move(delegate);
  auto session = std::make_shared<URLSession>(state);
  state->session = session;
  return session;
}

std::shared_ptr<Core> URLSession::newCore(const URLRequest& request) {
  auto core = std::make_shared<Core>();
  core->request = request;
  core->configuration = s_->configuration;
  core->queue = s_->queue;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    core->identifier = s_->nextIdentifier++;
    core->sessionInvalidated = s_->invalidated;
    // Forget completed tasks as new ones come, so the list stays short.
    std::erase_if(s_->tasks, [](const std::weak_ptr<Core>& weak) {
      auto task = weak.lock();
      return !task || task->isFinished();
    });
    if (!core->sessionInvalidated) s_->tasks.push_back(core);
    if (s_->delegate && request.url.rfind("https:", 0) == 0) {
      // Challenges go to the delegate on its queue; the engine waits for the
      // answer, at most as long as the request may stay idle.
      std::weak_ptr<State> weak = s_;
      const double cap =
          std::min(request.timeoutInterval, s_->configuration->timeoutIntervalForRequest);
      core->challenge = [weak, cap](const URLAuthenticationChallenge& challenge) {
        Core::ChallengeAnswer fallback{Disposition::PerformDefaultHandling, nullptr};
        auto state = weak.lock();
        if (!state) return fallback;
        std::shared_ptr<URLSessionDelegate> delegate;
        {
          std::lock_guard<std::mutex> lock(state->mu);
          delegate = state->delegate;
        }
        auto session = state->session.lock();
        if (!delegate || !session) return fallback;
        struct Answer {
          std::mutex mu;
          std::condition_variable cv;
          std::optional<Core::ChallengeAnswer> value;
        };
        auto answer = std::make_shared<Answer>();
        state->queue->async([delegate, session, challenge, answer] {
          delegate->didReceiveChallenge(
              *session, challenge, [answer](Disposition disposition, URLCredentialPtr credential) {
                std::lock_guard<std::mutex> lock(answer->mu);
                if (answer->value) return;  // answered once
                answer->value.emplace(disposition, std::move(credential));
                answer->cv.notify_all();
              });
        });
        std::unique_lock<std::mutex> lock(answer->mu);
        const auto wait = std::chrono::duration<double>(cap > 0 ? cap : 1);
        if (!answer->cv.wait_for(lock, wait, [&] { return answer->value.has_value(); })) {
          return Core::ChallengeAnswer{Disposition::CancelAuthenticationChallenge, nullptr};
        }
        return *answer->value;
      };
    }
  }
  return core;
}

namespace {

// Wires a task's transfer to its completion handler, or (without one) to the
// delegate's task events. Runs on the session's queue.
void wire(const std::shared_ptr<URLSession::State>& state, const URLSessionTaskPtr& task,
          Core& core, DataTaskCompletion completion, std::shared_ptr<DownloadFile> download) {
  std::weak_ptr<URLSession::State> weakState = state;
  std::weak_ptr<URLSessionTask> weakTask = task;
  core.setCompletion([weakState, weakTask, download, completion = std::move(completion)](
                         std::string data, HTTPURLResponsePtr response, os::ErrorPtr error) {
    auto state = weakState.lock();
    auto task = weakTask.lock();  // held by the core until this has run
    if (download) {
      download->finish(!error);
      if (!error && download->path.empty()) {
        response = nullptr;
        error = makeURLError(kURLErrorCannotWriteToFile, task ? task->originalRequest().url : "",
                             "the downloaded file could not be written whole");
      }
    }
    if (completion) {
      if (download) {
        completion(error ? std::string() : download->path, std::move(response), error);
      } else {
        completion(std::move(data), std::move(response), std::move(error));
      }
    } else if (state && task) {
      std::shared_ptr<URLSessionDelegate> delegate;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        delegate = state->delegate;
      }
      auto session = state->session.lock();
      if (delegate && session) {
        if (!error && download) {
          delegate->didFinishDownloadingToURL(*session, *task, download->path);
        } else if (!error) {
          delegate->didReceiveResponse(*session, *task, response);
          if (!data.empty()) delegate->didReceiveData(*session, *task, data);
        }
        if (download) download->remove();
        delegate->didCompleteWithError(*session, *task, error);
      }
    }
    if (download) download->remove();
    if (state) reportInvalidationIfDone(state);
  });
}

}  // namespace

URLSessionDataTaskPtr URLSession::dataTaskWithRequest(const URLRequest& request,
                                                      DataTaskCompletion completion) {
  auto core = newCore(request);
  auto task = std::make_shared<URLSessionDataTask>(core);
  wire(s_, task, *core, std::move(completion), nullptr);
  return task;
}

URLSessionDataTaskPtr URLSession::dataTaskWithRequest(const URLRequest& request) {
  return dataTaskWithRequest(request, nullptr);
}

URLSessionDataTaskPtr URLSession::dataTaskWithURL(const std::string& url,
                                                  DataTaskCompletion completion) {
  URLRequest request;
  request.url = url;
  return dataTaskWithRequest(request, std::move(completion));
}

URLSessionUploadTaskPtr URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                          const std::string& fileURL,
                                                          DataTaskCompletion completion) {
  URLRequest fromFile = request;
  fromFile.httpBody.clear();
  fromFile.httpBodyStreamFile = fileURL;
  auto core = newCore(fromFile);
  auto task = std::make_shared<URLSessionUploadTask>(core);
  wire(s_, task, *core, std::move(completion), nullptr);
  return task;
}

URLSessionUploadTaskPtr URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                          const std::string& fileURL) {
  return uploadTaskWithRequest(request, fileURL, nullptr);
}

URLSessionDownloadTaskPtr URLSession::downloadTaskWithRequest(const URLRequest& request,
                                                              DownloadTaskCompletion completion) {
  auto core = newCore(request);
  auto file = DownloadFile::make();
  core->sink = [file](const char* bytes, size_t length) {
    return file->file != nullptr && std::fwrite(bytes, 1, length, file->file) == length;
  };
  auto task = std::make_shared<URLSessionDownloadTask>(core);
  wire(s_, task, *core, std::move(completion), file);
  return task;
}

URLSessionDownloadTaskPtr URLSession::downloadTaskWithRequest(const URLRequest& request) {
  return downloadTaskWithRequest(request, nullptr);
}

URLSessionDownloadTaskPtr URLSession::downloadTaskWithURL(const std::string& url) {
  URLRequest request;
  request.url = url;
  return downloadTaskWithRequest(request);
}

void URLSession::finishTasksAndInvalidate() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->invalidated = true;
  }
  reportInvalidationIfDone(s_);
}

void URLSession::invalidateAndCancel() {
  std::vector<std::weak_ptr<Core>> tasks;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->invalidated = true;
    tasks = s_->tasks;
  }
  // Outside the lock: a cancel posts the completion and may reach the engine.
  for (auto& weak : tasks) {
    if (auto task = weak.lock()) task->cancel();
  }
  reportInvalidationIfDone(s_);
}

const URLSessionConfiguration& URLSession::configuration() const {
  return *s_->configuration;
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->delegate;
}

os::dispatch::QueuePtr URLSession::delegateQueue() const {
  return s_->queue;
}

std::string URLSession::sessionDescription() const {
  std::lock_guard<std::mutex> lock(descriptionMu_);
  return sessionDescription_;
}

void URLSession::setSessionDescription(std::string description) {
  std::lock_guard<std::mutex> lock(descriptionMu_);
  sessionDescription_ = std::move(description);
}

std::optional<URLSessionConfiguration>
URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(const std::string&) {
  return std::nullopt;
}

void registerRuntimeClasses() {
  // Registering again puts back a class a test removed.
  [] {
    os::runtime::registerClass(os::runtime::ClassInfo("NSURLSession", "NSObject")
                                   .classMethod<std::shared_ptr<URLSession>()>("sharedSession", [] {
                                     return URLSession::sharedSession();
                                   }));
    os::runtime::registerClass(
        os::runtime::ClassInfo("NSURLSessionConfiguration", "NSObject")
            .classMethod<BackgroundConfigurationFactory>(
                "backgroundSessionConfigurationWithIdentifier:",
                &URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier));
  }();
}

}  // namespace os::net
