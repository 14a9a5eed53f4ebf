/*
 * Runs HTTP requests one after another on a worker thread that each client starts with its first
 * accepted request. A request is checked and queued by start(), taken off by run(), sent by
 * perform() and handed to the caller's queue by complete(). The worker holds a reference to the
 * shared State, so that state can outlive the client object; its mutex guards the queue, the
 * settings and the delegates, while the stop and debug flags are atomics. Destroying a client
 * cancels what is outstanding and completes it with an error, whereas process exit stops the
 * workers without calling any handler. The constructor must run before URLs are parsed, because it
 * initialises libcurl.
 */
#include "os/rarivu/GULNetwork.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "os/dispatch/Exit.h"
#include "os/net/Resolver.h"
#include "os/rarivu/GULReachabilityChecker.h"

namespace {

// The URL goes only into the user info and not into the description. complete() logs just the
// numeric code, so the URL stays out of the log lines.
os::ErrorPtr networkError(GULNetworkErrorCode code, const std::string& description,
                          const std::string& url) {
  return os::makeError(
      kGULNetworkErrorDomain, code,
      {{os::kLocalizedDescriptionKey, description}, {kGULNetworkFailingURLKey, url}});
}

// Where a request goes: its host and port, read with libcurl's own URL parser
// so that what is checked here is what curl connects to.
struct Target {
  std::string host;  // as written in the URL (IPv6 in brackets)
  std::string port;
};

// The target of an http(s) URL with a host; nothing for any other URL.
std::optional<Target> httpTarget(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<Target> target;
  // These start as null because the chain of calls below stops at the first failure and leaves the
  // later ones unset; curl_free accepts null.
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  // CURLU_DEFAULT_PORT makes curl supply the scheme's port when the URL has none. Without it a URL
  // with no explicit port would fail here and be refused.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string lowerScheme = scheme;
    std::transform(lowerScheme.begin(), lowerScheme.end(), lowerScheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if ((lowerScheme == "http" || lowerScheme == "https") && *host != '\0') {
      // The strings are copied here, before the curl buffers are freed below.
      target = Target{host, port};
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return target;
}

// One queued request. It is moved from the caller into the queue and then to the worker, and
// complete() moves the handler out, so a job must be completed at most once.
struct Job {
  bool isUpload = false;
  std::string url;
  // Filled in by State::start() once the URL was accepted; postURL() and getURL() leave it empty.
  Target target;
  GULNetwork::Headers headers;
  os::Data body;
  os::dispatch::QueuePtr queue;
  GULNetwork::CompletionHandler handler;
};

// Set once the process exits: workers stop at once and call nobody, since
// the queues and the TLS library are being torn down around them.
std::atomic<bool> gNetworkExiting{false};

// curl_global_init must not be repeated for each client or raced by two of them, so the first
// constructor does it for the whole process.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the curl callbacks of one request share. It lives on perform()'s stack and curl holds its
// address, so it must outlast curl_easy_perform.
struct Transfer {
  os::Data body;
  GULNetworkResponse response;
  const std::atomic<bool>* stopping = nullptr;
  std::string trustFile;
};

// Curl delivers the body in pieces, which are appended in order. Returning any other number than
// the bytes received would make curl abort the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.insert(t->body.end(), data, data + size * count);
  return size * count;
}

// Curl calls this once per header line, status lines included. A repeated field keeps only its
// last value, as each one overwrites the entry before it.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 100 Continue or similar) starts over.
    t->response.headers.clear();
    // Every path returns the full size, even for ignored lines, since a different count makes curl
    // fail the transfer.
    return size * count;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped here.
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string value = line.substr(colon + 1);
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  // Trims both ends, which also removes the line ending: " text/html\r\n" becomes "text/html". A
  // value of spaces only becomes empty.
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), notSpace));
  value.erase(std::find_if(value.rbegin(), value.rend(), notSpace).base(), value.end());
  t->response.headers[name] = value;
  return size * count;
}

// Curl calls this regularly during a transfer. A non-zero answer aborts it with
// CURLE_ABORTED_BY_CALLBACK, which perform() reports as cancelled; this is how a stop reaches a
// request already on the wire.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stopping->load() ? 1 : 0;
}

// Adds the extra trusted certificates to the store curl verifies against; the
// system's defaults were loaded already.
CURLcode onSslContext(CURL*, void* sslContext, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->trustFile.empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, t->trustFile.c_str()) != 1) {
    // An unreadable file fails the request instead of going on with the system's certificates
    // alone.
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

// The client's state, shared with its worker thread. The mutex is not recursive, so log(),
// complete() and the delegates must be called with it released.
struct GULNetwork::State : std::enable_shared_from_this<GULNetwork::State> {
  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::thread worker;
  std::atomic<bool> stopping{false};
  // Uploads accepted but not yet completed, so those still waiting in the queue count too.
  size_t uploadsPending = 0;
  uint64_t sessionCount = 0;
  double timeout = 60;
  std::string trustFile;
  std::weak_ptr<GULNetworkReachabilityDelegate> delegate;
  std::weak_ptr<GULNetworkLoggerDelegate> logger;
  std::atomic<bool> debugMode{false};
  // Returned by addObserver() and needed by the destructor to take the observer away again.
  uint64_t reachabilityToken = 0;

  std::shared_ptr<GULNetworkLoggerDelegate> loggerDelegate() {
    std::lock_guard<std::mutex> lock(mu);
    // Turns the weak reference into an owning one, so the delegate cannot vanish between this
    // check and the call made on it.
    return logger.lock();
  }
  void log(int level, GULNetworkMessageCode code, const std::string& message,
           const os::Value& context = {}) {
    // Tested first, so that debug lines cost no lock while debug mode is off.
    if (level == kGULNetworkLogLevelDebug && !debugMode.load()) return;
    auto delegate = loggerDelegate();
    if (!delegate) return;
    if (context.isNull()) {
      delegate->GULNetwork_logWithLevel(level, code, message);
    } else {
      delegate->GULNetwork_logWithLevel(level, code, message, context);
    }
  }

  // Queues the job and answers its session identifier; empty, and the job
  // dropped without a completion, when no session can be made for it.
  std::string start(Job job, bool background) {
    // Checked on the caller's thread, before the lock is taken, because log() locks the same
    // mutex.
    auto target = httpTarget(job.url);
    if (!target) {
      log(kGULNetworkLogLevelError, kGULNetworkMessageCodeNoSession,
          "No session for the request: the URL is not http(s) or names no host");
      return {};
    }
    job.target = std::move(*target);
    std::string identifier;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Tested under the lock, so that no job is queued after a stop has taken the worker away.
      if (stopping.load()) return {};
      // Both kinds of session share one counter: a first plain request gets
      // "com.rarivu.network.session-1" and a background one after it
      // "com.rarivu.network.background-session-2".
      identifier = (background ? std::string(kBackgroundSessionIdentifierPrefix)
                               : std::string("com.rarivu.network.session")) +
                   "-" + std::to_string(++sessionCount);
      if (job.isUpload) ++uploadsPending;
      jobs.push_back(std::move(job));
      // The thread starts with the first accepted job, so a client that sends nothing has none.
      // Capturing the shared pointer keeps the state alive until run() returns.
      if (!worker.joinable()) {
        worker = std::thread([self = shared_from_this()] { self->run(); });
      }
    }
    wake.notify_one();
    return identifier;
  }

  // Every live client, for the stop at exit.
  static std::mutex& liveMutex() {
    // Allocated and never freed, as is the list below, so that the destruction of static objects
    // cannot remove them while the exit step still needs them.
    static auto* m = new std::mutex;
    return *m;
  }
  static std::vector<std::weak_ptr<State>>& live() {
    static auto* states = new std::vector<std::weak_ptr<State>>;
    return *states;
  }
  // End step of the process's way out: a request still on the wire is
  // aborted and its worker joined.
  static void stopAllAtExit() {
    // Set before any worker is woken, so that each one sees it and leaves without completing its
    // jobs.
    gNetworkExiting.store(true);
    std::vector<std::shared_ptr<State>> states;
    {
      std::lock_guard<std::mutex> lock(liveMutex());
      for (const auto& weak : live()) {
        // Owning references are collected first, so the registry lock is not held during the joins
        // and no state goes away meanwhile.
        if (auto state = weak.lock()) states.push_back(std::move(state));
      }
    }
    for (const auto& state : states) {
      std::thread worker;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        state->stopping.store(true);
        // Moving the thread out leaves an empty one behind, so a client destroyed later finds
        // nothing to join.
        worker = std::move(state->worker);
      }
      state->wake.notify_all();
      if (worker.joinable()) {
        // If the exit runs on this very worker, joining would mean waiting for itself, so it is
        // detached.
        if (worker.get_id() == std::this_thread::get_id()) {
          worker.detach();
        } else {
          // Joined without the state's lock, which the worker needs in order to wake up and
          // finish.
          worker.join();
        }
      }
    }
  }

  // Hands the completion to its queue, after the upload count went down.
  void complete(Job& job, std::shared_ptr<const GULNetworkResponse> response, os::Data data,
                os::ErrorPtr error) {
    // During exit nothing is counted, logged or queued, and the handler is dropped uncalled.
    if (gNetworkExiting.load()) return;
    // The count goes down before the handler is queued. With two uploads accepted it drops from 2
    // to 1 here, so hasUploadInProgress() stays true until the second one completes.
    if (job.isUpload) {
      std::lock_guard<std::mutex> lock(mu);
      --uploadsPending;
    }
    if (error) {
      log(kGULNetworkLogLevelWarning, kGULNetworkMessageCodeRequestFailed,
          "Request failed. Error code", os::Value(error->code));
    } else if (response) {
      log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeResponseReceived,
          "Response received. Status code", os::Value(static_cast<int64_t>(response->statusCode)));
    }
    // A request made without a queue gets its completion on the global one. The handler never runs
    // directly in this function; it is only handed over.
    auto queue = job.queue ? job.queue : os::dispatch::Queue::global();
    queue->async([handler = std::move(job.handler), response = std::move(response),
                  data = std::move(data), error = std::move(error)]() mutable {
      if (handler) handler(std::move(response), std::move(data), std::move(error));
    });
  }

  // The worker's loop. After a stop it keeps taking jobs until the queue is empty: with one
  // request on the wire and two waiting, the first is aborted and the other two are completed as
  // cancelled without being sent. At process exit it returns at once instead.
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu);
        // The condition covers both reasons to wake, so a spurious wake-up, or a job queued before
        // the wait began, is handled properly.
        wake.wait(lock, [&] { return stopping.load() || !jobs.empty(); });
        if (jobs.empty()) return;  // stopping with nothing left
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (gNetworkExiting.load()) return;
      if (stopping.load()) {
        complete(
            job, nullptr, {},
            networkError(kGULNetworkErrorCodeCancelled, "The request was cancelled.", job.url));
        continue;
      }
      // Called with the lock released, so new requests can be queued and settings changed while
      // this one is in progress.
      perform(job);
    }
  }

  // Sends one request and blocks until it ends. Every way out calls complete() exactly once, which
  // the promise of one completion per request depends on.
  void perform(Job& job) {
    // Reachability is asked when the request's turn comes and not when it was queued, so a request
    // made offline can still succeed if the network is back by then.
    if (!GULReachabilityChecker::isReachable()) {
      complete(
          job, nullptr, {},
          networkError(kGULNetworkErrorCodeNotReachable, "The network is not reachable.", job.url));
      return;
    }
    double timeoutSeconds;
    Transfer transfer;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Settings are copied as the request starts: a later change affects requests still waiting
      // but not this one.
      timeoutSeconds = timeout;
      transfer.trustFile = trustFile;
    }
    transfer.stopping = &stopping;

    // The hosts-file override: connect to its address while TLS still checks
    // the certificate against the name in the URL.
    curl_slist* connectTo = nullptr;
    const std::string& host = job.target.host;
    if (!os::net::Resolver::isNumericHost(host)) {
      if (auto address = os::net::Resolver::overrideFor(host)) {
        // Curl's entry has the form host:port:address:port, so an IPv6 address needs brackets to
        // keep its colons apart. "example.com" on port 443 sent to ::1 gives
        // "example.com:443:[::1]:443".
        std::string to = address->find(':') != std::string::npos ? "[" + *address + "]" : *address;
        connectTo = curl_slist_append(
            nullptr, (host + ":" + job.target.port + ":" + to + ":" + job.target.port).c_str());
      } else if (os::net::Resolver::isReservedInvalid(host)) {
        complete(job, nullptr, {},
                 networkError(kGULNetworkErrorCodeRequestFailed,
                              "A server with the specified hostname could not be found.", job.url));
        return;
      }
    }

    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      curl_slist_free_all(connectTo);
      complete(job, nullptr, {},
               networkError(kGULNetworkErrorCodeUnknown, "Unable to start the request.", job.url));
      return;
    }
    curl_slist* headerList = nullptr;
    bool hasContentType = false;
    for (const auto& [name, value] : job.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Compared in lower case because header names ignore case: a caller's "content-type" must
      // suppress the default added below.
      if (lower == "content-type") hasContentType = true;
      headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
    }
    if (job.isUpload) {
      if (!hasContentType) {
        headerList = curl_slist_append(headerList, "Content-Type: application/octet-stream");
      }
      // An empty value tells curl to leave out its own "Expect: 100-continue" header, so an upload
      // does not pause for the server's go-ahead.
      headerList = curl_slist_append(headerList, "Expect:");
    }

    curl_easy_setopt(curl, CURLOPT_URL, job.url.c_str());
    if (connectTo != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    // Limits curl itself to the two schemes that httpTarget() lets through.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect such as 302 therefore reaches the handler as an ordinary answer.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for time-outs, which would be unsafe in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &transfer);
    // Covers the whole transfer, connecting included, in milliseconds: 2.5 seconds becomes 2500.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    // Curl calls the progress function only when this is switched off, and without it a stop could
    // not interrupt a transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (job.isUpload) {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // Curl keeps this pointer without copying the bytes, so job.body must stay unchanged until
      // the transfer is over.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, job.body.data());
      // Given explicitly because curl would otherwise measure the body up to its first zero byte.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.body.size()));
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    log(kGULNetworkLogLevelDebug, kGULNetworkMessageCodeRequestSent,
        job.isUpload ? "Sending POST request" : "Sending GET request");
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headerList);
    curl_easy_cleanup(curl);
    // Curl only borrows the lists, so they are freed here, after the transfer has ended.
    curl_slist_free_all(connectTo);

    // CURLE_OK means that an answer arrived, so a 404 or 500 also takes this path, with its body
    // and no error.
    if (result == CURLE_OK) {
      transfer.response.statusCode = status;
      complete(job, std::make_shared<const GULNetworkResponse>(std::move(transfer.response)),
               std::move(transfer.body), nullptr);
      return;
    }
    // The general code stands for anything not singled out below, such as a refused connection or
    // a failed certificate check. Whatever part of an answer had arrived is dropped.
    GULNetworkErrorCode code = kGULNetworkErrorCodeRequestFailed;
    if (result == CURLE_OPERATION_TIMEDOUT) code = kGULNetworkErrorCodeTimedOut;
    if (result == CURLE_ABORTED_BY_CALLBACK) code = kGULNetworkErrorCodeCancelled;
    if (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_URL_MALFORMAT) {
      code = kGULNetworkErrorCodeInvalidURL;
    }
    complete(job, nullptr, {}, networkError(code, curl_easy_strerror(result), job.url));
  }
};

GULNetwork::GULNetwork() : s_(std::make_shared<State>()) {
  initCurlOnce();
  static std::once_flag atExit;
  // Registered once for the process; the step itself goes through all the live clients.
  std::call_once(atExit, [] { os::dispatch::addEndStep("rarivu.network", &State::stopAllAtExit); });
  {
    std::lock_guard<std::mutex> lock(State::liveMutex());
    auto& live = State::live();
    // Entries of destroyed clients are cleared out here, so the list does not grow with each
    // client ever made.
    live.erase(std::remove_if(live.begin(), live.end(),
                              [](const std::weak_ptr<State>& w) { return w.expired(); }),
               live.end());
    live.push_back(s_);
  }
  if (const char* extra = std::getenv("MORVI_EXTRA_CA_FILE"); extra != nullptr) {
    s_->trustFile = extra;
  }
  // The observer holds the state weakly, so being registered does not keep it alive.
  std::weak_ptr<State> weak = s_;
  s_->reachabilityToken = GULReachabilityChecker::addObserver([weak](bool) {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<GULNetworkReachabilityDelegate> delegate;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      delegate = s->delegate.lock();
    }
    // Called after the lock is released, so the delegate may call back into this client.
    if (delegate) delegate->reachabilityDidChange();
  });
}

GULNetwork::~GULNetwork() {
  GULReachabilityChecker::removeObserver(s_->reachabilityToken);
  s_->stopping.store(true);
  s_->wake.notify_all();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    worker = std::move(s_->worker);
  }
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own worker (a completion's last owner): the worker
    // ends by itself once it sees the stop flag; keep its state alive.
    worker.detach();
    return;
  }
  // Waits until the worker has handed over the remaining completions. The handlers themselves may
  // still run afterwards on their queues.
  worker.join();
}

std::string GULNetwork::postURL(const std::string& url, os::Data payload,
                                os::dispatch::QueuePtr queue, bool usingBackgroundSession,
                                CompletionHandler handler, Headers headers) {
  Job job;
  job.isUpload = true;
  job.url = url;
  job.headers = std::move(headers);
  job.body = std::move(payload);
  job.queue = std::move(queue);
  job.handler = std::move(handler);
  return s_->start(std::move(job), usingBackgroundSession);
}

std::string GULNetwork::getURL(const std::string& url, Headers headers,
                               os::dispatch::QueuePtr queue, bool usingBackgroundSession,
                               CompletionHandler handler) {
  Job job;
  job.url = url;
  job.headers = std::move(headers);
  job.queue = std::move(queue);
  job.handler = std::move(handler);
  return s_->start(std::move(job), usingBackgroundSession);
}

bool GULNetwork::isNetworkConnected() const {
  return GULReachabilityChecker::isReachable();
}

bool GULNetwork::hasUploadInProgress() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->uploadsPending > 0;
}

void GULNetwork::setReachabilityDelegate(std::weak_ptr<GULNetworkReachabilityDelegate> delegate) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->delegate = std::move(delegate);
}

std::shared_ptr<GULNetworkReachabilityDelegate> GULNetwork::reachabilityDelegate() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->delegate.lock();
}

void GULNetwork::setLoggerDelegate(std::weak_ptr<GULNetworkLoggerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->logger = std::move(delegate);
}

std::shared_ptr<GULNetworkLoggerDelegate> GULNetwork::loggerDelegate() const {
  return s_->loggerDelegate();
}

void GULNetwork::setIsDebugModeEnabled(bool enabled) {
  s_->debugMode.store(enabled);
}

bool GULNetwork::isDebugModeEnabled() const {
  return s_->debugMode.load();
}

void GULNetwork::setTimeoutInterval(double seconds) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // Zero, a negative number or NaN brings back the default: after setting -1, timeoutInterval()
  // answers 60.
  s_->timeout = seconds > 0 ? seconds : 60;
}

double GULNetwork::timeoutInterval() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->timeout;
}

void GULNetwork::setTrustedCertificatesFile(std::string path) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->trustFile = std::move(path);
}

std::string GULNetwork::trustedCertificatesFile() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->trustFile;
}

bool GULNetwork::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                       std::function<void()> completionHandler) {
  // Matches only at the start of the identifier. "com.rarivu.network.session-1", a plain session
  // of this same client, is therefore refused.
  if (sessionID.rfind(kBackgroundSessionIdentifierPrefix, 0) != 0) return false;
  // Called directly on the caller's thread, before this function returns.
  if (completionHandler) completionHandler();
  return true;
}
