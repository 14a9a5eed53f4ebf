#include "os/net/detail/TransferEngine.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "os/dispatch/Exit.h"
#include "os/foundation/Strings.h"
#include "os/net/Resolver.h"
#include "os/net/detail/Ascii.h"
#include "os/security/CertificateStores.h"

namespace os::net::detail {
namespace {

using Clock = std::chrono::steady_clock;
using Core = URLSessionDataTask::Core;

// What one running transfer collects; owned by the engine thread.
struct Transfer {
  std::shared_ptr<Core> task;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  // The trusted certificates when an extra file adds to the system's: a
  // shared parsed store (this transfer's reference), put in place of
  // libcurl's own when the connection is set up.
  X509_STORE* trustStore = nullptr;
  std::string noProxy;
  std::string body;
  HTTPURLResponse response;
  size_t maxBytes = 0;
  bool overCap = false;
  size_t received = 0;
  bool sinkFailed = false;
  bool challengeCancelled = false;
  // The body's file, opened once for the request (or for this try when the
  // request names only a path), read through its descriptor from
  // `bodyOffset` on.
  std::shared_ptr<const os::OwnFile> bodyFile;
  curl_off_t bodySize = 0;
  curl_off_t bodyOffset = 0;
  std::string host;
  int port = 0;
  // The trusted certificates a challenge's trust starts from; shared, as
  // the system's run to a few hundred kilobytes. Null or empty: none.
  std::shared_ptr<const std::string> anchorsPEM;
  Clock::duration idleLimit{};
  Clock::time_point lastActivity;
  curl_off_t lastDown = 0;
  curl_off_t lastUp = 0;
  char errorText[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
    if (trustStore != nullptr) X509_STORE_free(trustStore);
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastActivity = Clock::now();
  if (t->maxBytes != 0 && t->received + n > t->maxBytes) {
    t->overCap = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->received += n;
  if (t->task->sink) {
    if (!t->task->sink(data, n)) {
      t->sinkFailed = true;
      return 0;
    }
    return n;
  }
  t->body.append(data, n);
  return n;
}

std::string trimmed(std::string_view text) {
  auto notSpace = [](char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
  auto begin = std::find_if(text.begin(), text.end(), notSpace);
  auto end = std::find_if(text.rbegin(), text.rend(), notSpace).base();
  return begin < end ? std::string(begin, end) : std::string();
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastActivity = Clock::now();
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 100 Continue) starts the fields over.
    t->response.allHeaderFields.clear();
    return n;
  }
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // An obsolete folded line continues the previous field.
    if (!t->response.allHeaderFields.empty()) {
      std::string more = trimmed(line);
      if (!more.empty()) t->response.allHeaderFields.back().second += " " + more;
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  t->response.allHeaderFields.emplace_back(std::string(line.substr(0, colon)),
                                           trimmed(line.substr(colon + 1)));
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (down != t->lastDown || up != t->lastUp) {
    t->lastDown = down;
    t->lastUp = up;
    t->lastActivity = Clock::now();
  }
  return 0;
}

// The system's trusted certificates, read once and shared, never copied per
// transfer: an extra CA file is added to them, never put in their place.
// Never destroyed: the engine's thread may still start a transfer while the
// process runs its exit handlers.
const std::shared_ptr<const std::string>& systemCABundle() {
  static const auto& bundle = *new std::shared_ptr<const std::string>([] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::string path = info != nullptr && info->cainfo != nullptr
                           ? info->cainfo
                           : "/etc/ssl/certs/ca-certificates.crt";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::make_shared<const std::string>(out.str());
  }());
  return bundle;
}

bool hasAnchors(const Transfer& t) {
  return t.anchorsPEM != nullptr && !t.anchorsPEM->empty();
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A field name is an HTTP token; a value carries no line breaks or NULs, so
// that nothing in a request can add fields or requests of its own.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool isFieldValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

int64_t urlErrorFor(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The scheme was checked before the transfer started: what libcurl
      // refuses now is the server's answer (not HTTP at all, say).
      return kURLErrorBadServerResponse;
    case CURLE_URL_MALFORMAT:
      return kURLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
      return kURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return kURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return kURLErrorTimedOut;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return kURLErrorNetworkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return kURLErrorBadServerResponse;
    case CURLE_FILESIZE_EXCEEDED:
      return kURLErrorDataLengthExceedsMaximum;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return kURLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return kURLErrorSecureConnectionFailed;
    default:
      return kURLErrorUnknown;
  }
}

// A TLS handshake that failed because the connection went away (reset by
// the peer, or closed before the handshake finished) is a lost connection,
// which may be tried again; libcurl reports it with the code of a failed
// handshake and tells the two apart only in its message.
bool handshakeConnectionLost(CURLcode code, const char* text) {
  if (code != CURLE_SSL_CONNECT_ERROR || text == nullptr) return false;
  const std::string_view message(text);
  for (std::string_view cause : {"Recv failure:", "Send failure:", "SSL_ERROR_SYSCALL",
                                 "unexpected eof while reading", "Connection reset by peer"}) {
    if (message.find(cause) != std::string_view::npos) return true;
  }
  return false;
}

// Read with pread at the transfer's own offset: the descriptor may be
// shared with earlier and later tries of the same request, and each starts
// at the file's first byte. No more than the size announced is sent.
size_t onReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const curl_off_t left = t->bodySize - t->bodyOffset;
  const size_t want = static_cast<size_t>(std::min<curl_off_t>(left, size * count));
  if (want == 0) return 0;
  ssize_t n;
  do {
    n = ::pread(t->bodyFile->fd(), buffer, want, static_cast<off_t>(t->bodyOffset));
  } while (n < 0 && errno == EINTR);
  // A file cut short since it was opened cannot give the bytes announced.
  if (n <= 0) return CURL_READFUNC_ABORT;
  t->bodyOffset += n;
  t->lastActivity = Clock::now();
  return static_cast<size_t>(n);
}

int onSeekBody(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || offset > t->bodySize) return CURL_SEEKFUNC_CANTSEEK;
  t->bodyOffset = offset;
  return CURL_SEEKFUNC_OK;
}

// The server's chain as the handshake presents it goes to the task's
// challenge handler; its answer decides, but never without a check: a
// credential is accepted only for this very chain and host, and only when
// its trust evaluates as trusted.
int verifyWithChallenge(X509_STORE_CTX* ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  std::vector<os::security::CertificatePtr> chain;
  // The certificates as the handshake parsed them, shared rather than
  // parsed again.
  if (leaf != nullptr) chain.push_back(os::security::Certificate::createWithX509(leaf));
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* cert = sk_X509_value(rest, i);
      if (leaf != nullptr && X509_cmp(cert, leaf) == 0) continue;
      if (auto c = os::security::Certificate::createWithX509(cert)) chain.push_back(c);
    }
  }
  if (chain.empty() || !chain.front()) return 0;
  URLAuthenticationChallenge challenge;
  challenge.protectionSpace.host = t->host;
  challenge.protectionSpace.port = t->port;
  challenge.protectionSpace.protocol = "https";
  challenge.protectionSpace.serverTrust =
      os::security::Trust::createForSSLServer(chain, t->host, t->anchorsPEM);
  auto [disposition, credential] = t->task->challenge(challenge);
  switch (disposition) {
    case URLSessionAuthChallengeDisposition::UseCredential: {
      const auto& trust = credential ? credential->trust : nullptr;
      os::security::SecTrustResultType result = os::security::kSecTrustResultInvalid;
      const bool sameChain = trust && !trust->certificates().empty() &&
                             trust->certificates().front() &&
                             trust->certificates().front()->data() == chain.front()->data() &&
                             trust->hostName() == t->host;
      if (sameChain && trust->evaluate(&result) == os::security::errSecSuccess &&
          (result == os::security::kSecTrustResultProceed ||
           result == os::security::kSecTrustResultUnspecified)) {
        return 1;
      }
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
      return 0;
    }
    case URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge:
      t->challengeCancelled = true;
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    default:
      return X509_verify_cert(ctx);
  }
}

CURLcode onSSLContext(CURL*, void* sslContext, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  if (t->trustStore != nullptr) {
    // The context takes a reference of its own; the transfer keeps its one.
    X509_STORE_up_ref(t->trustStore);
    SSL_CTX_set_cert_store(ctx, t->trustStore);
  }
  if (hasAnchors(*t)) SSL_CTX_set_cert_verify_callback(ctx, &verifyWithChallenge, user);
  return CURLE_OK;
}

long millis(double seconds) {
  if (!(seconds > 0)) return 1;
  const double ms = std::ceil(seconds * 1000);
  return ms >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
}

class CurlEngine final : public TransferEngine {
 public:
  CurlEngine() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
    os::dispatch::addEndStep("net.transfers", [this] { endForExit(); });
  }

  // Never destroyed (other threads may still submit while the process
  // ends); the way out ends the transfers instead.
  ~CurlEngine() override = default;

  // End step: the engine thread stops and is joined; what still runs is
  // dropped without completion. The multi handle stays: a late submit still
  // wakes it harmlessly.
  void endForExit() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& [easy, transfer] : running_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->task->abandonAtExit();
    }
    running_.clear();
    std::deque<std::shared_ptr<Core>> starting;
    {
      std::lock_guard<std::mutex> lock(mu_);
      starting.swap(toStart_);
    }
    for (auto& task : starting) task->abandonAtExit();
  }

  void submit(std::shared_ptr<Core> task) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      toStart_.push_back(std::move(task));
    }
    curl_multi_wakeup(multi_);
  }

  void abandon(std::shared_ptr<Core> task) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      toStop_.push_back(std::move(task));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  void run() {
    for (;;) {
      std::deque<std::shared_ptr<Core>> starting, stopping;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
        starting.swap(toStart_);
        stopping.swap(toStop_);
      }
      for (auto& task : stopping) drop(task);
      for (auto& task : starting) {
        if (!task->isFinished()) start(task);
      }
      int stillRunning = 0;
      curl_multi_perform(multi_, &stillRunning);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
      }
      int waitMs = expireIdle();
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
  }

  // Fails idle transfers; answers how long the loop may wait before the
  // next one could expire.
  int expireIdle() {
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    std::vector<CURL*> expired;
    for (auto& [easy, transfer] : running_) {
      auto deadline = transfer->lastActivity + transfer->idleLimit;
      if (deadline <= now) {
        expired.push_back(easy);
      } else {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
      }
    }
    for (CURL* easy : expired) {
      auto transfer = take(easy);
      transfer->task->finish({}, nullptr,
                             makeURLError(kURLErrorTimedOut, transfer->task->request.url));
    }
    return static_cast<int>(std::max<int64_t>(wait.count(), 1));
  }

  std::unique_ptr<Transfer> take(CURL* easy) {
    auto it = running_.find(easy);
    if (it == running_.end()) return nullptr;
    auto transfer = std::move(it->second);
    running_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    return transfer;
  }

  void drop(const std::shared_ptr<Core>& task) {
    for (auto& [easy, transfer] : running_) {
      if (transfer->task == task) {
        take(easy);
        return;
      }
    }
  }

  void fail(const std::shared_ptr<Core>& task, int64_t code, const std::string& reason = {}) {
    task->finish({}, nullptr, makeURLError(code, task->request.url, reason));
  }

  void start(const std::shared_ptr<Core>& task) {
    const URLRequest& request = task->request;
    const URLSessionConfiguration& configuration = *task->configuration;

    // The URL: only http and https, with a host.
    CURLU* url = curl_url();
    std::string scheme, host, port;
    bool parsed = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK;
    auto part = [&](CURLUPart which, unsigned flags, std::string& out) {
      char* value = nullptr;
      if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return false;
      out = value;
      curl_free(value);
      return true;
    };
    parsed = parsed && part(CURLUPART_SCHEME, 0, scheme);
    if (parsed && scheme != "http" && scheme != "https") {
      curl_url_cleanup(url);
      return fail(task, kURLErrorUnsupportedURL);
    }
    parsed = parsed && part(CURLUPART_HOST, 0, host) && !host.empty() &&
             part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port);
    std::string explicitPort;
    const bool portInURL = parsed && part(CURLUPART_PORT, 0, explicitPort);
    curl_url_cleanup(url);
    if (!parsed) {
      // A URL with some other scheme libcurl cannot even parse is still
      // unsupported rather than malformed.
      auto colon = request.url.find(':');
      std::string given =
          colon == std::string::npos ? "" : asciiLower(request.url.substr(0, colon));
      if (!given.empty() && given != "http" && given != "https" &&
          std::all_of(given.begin(), given.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
                   c == '.';
          })) {
        return fail(task, kURLErrorUnsupportedURL);
      }
      return fail(task, kURLErrorBadURL);
    }

    if (!isToken(request.httpMethod)) return fail(task, kURLErrorBadURL, "invalid HTTP method");
    for (const auto* fields :
         {&request.allHTTPHeaderFields, &configuration.HTTPAdditionalHeaders}) {
      for (const auto& [name, value] : *fields) {
        if (!isToken(name) || !isFieldValue(value)) {
          return fail(task, kURLErrorBadURL, "invalid header field " + name);
        }
      }
    }

    auto transfer = std::make_unique<Transfer>();
    transfer->task = task;
    transfer->maxBytes = configuration.maxResponseBytes;
    // Capped (at about 30 years) so that adding it to a time point cannot overflow.
    const long idleMillis = std::min<long>(
        millis(std::min(request.timeoutInterval, configuration.timeoutIntervalForRequest)),
        1000000000000L);
    transfer->idleLimit =
        std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(idleMillis));
    transfer->lastActivity = Clock::now();

    // Host names go through the resolver's override: connect to its address,
    // while TLS still checks the certificate against the name in the URL.
    const std::string bareHost =
        host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    if (!Resolver::isNumericHost(host)) {
      if (auto entry = Resolver::overrideEntryFor(host)) {
        const std::string& address = entry->address;
        std::string target = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        // The hosts file's port stands in for the scheme's default one only.
        std::string targetPort = entry->port && !portInURL ? std::to_string(*entry->port) : port;
        transfer->connectTo = curl_slist_append(
            nullptr, (host + ":" + port + ":" + target + ":" + targetPort).c_str());
      } else if (Resolver::isReservedInvalid(host)) {
        return fail(task, kURLErrorCannotFindHost);
      }
    }

    if (scheme == "https" && !configuration.extraCAFile.empty()) {
      auto extra = readFile(configuration.extraCAFile);
      if (!extra) {
        return fail(task, kURLErrorSecureConnectionFailed,
                    "cannot read the trusted certificates file " + configuration.extraCAFile);
      }
      // Parsed once per distinct file content, not per transfer.
      std::string bundle = *systemCABundle() + "\n" + *extra;
      transfer->trustStore = os::security::CertificateStores::shared(bundle);
      if (transfer->trustStore == nullptr) {
        return fail(task, kURLErrorSecureConnectionFailed,
                    "cannot set up the trusted certificates");
      }
      if (task->challenge) {
        transfer->anchorsPEM = std::make_shared<const std::string>(std::move(bundle));
      }
    }
    transfer->host = bareHost;
    transfer->port = std::atoi(port.c_str());
    if (scheme == "https" && task->challenge && !hasAnchors(*transfer)) {
      transfer->anchorsPEM = systemCABundle();
      // The same certificates libcurl would read from the system bundle,
      // parsed once; without a store, libcurl reads its own as before.
      transfer->trustStore = os::security::CertificateStores::shared(*transfer->anchorsPEM);
    }
    if (request.httpBodyFile) {
      transfer->bodyFile = request.httpBodyFile;
    } else if (!request.httpBodyStreamFile.empty()) {
      os::ErrorPtr error;
      transfer->bodyFile = openUploadBodyFile(request.httpBodyStreamFile, request.url, &error);
      if (!transfer->bodyFile) {
        task->finish({}, nullptr, error);
        return;
      }
    }
    if (transfer->bodyFile) {
      // Its size as it is now: what this try announces and sends.
      os::ErrorPtr error;
      auto size = transfer->bodyFile->size(&error);
      if (!size || *size > kMaxUploadFileBytes) {
        auto path =
            request.httpBodyFile ? request.httpBodyFile->path() : request.httpBodyStreamFile;
        auto reason = size ? "cannot send \u201c" + path + "\u201d: it is a file of " +
                                 std::to_string(*size) + " bytes, more than " +
                                 std::to_string(kMaxUploadFileBytes)
                           : error->localizedDescription();
        return fail(task, kURLErrorFileDoesNotExist, reason);
      }
      transfer->bodySize = static_cast<curl_off_t>(*size);
    }

    // Fields: the request's own, then the session's where the request has
    // none of that name. libcurl adds none of its own to a body.
    bool hasContentType = false;
    auto addField = [&](const std::string& name, const std::string& value) {
      if (asciiEqualsIgnoringCase(name, "Content-Type")) hasContentType = true;
      // "Name;" is how libcurl is told to send a field with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      transfer->headers = curl_slist_append(transfer->headers, line.c_str());
    };
    for (const auto& [name, value] : request.allHTTPHeaderFields) addField(name, value);
    for (const auto& [name, value] : configuration.HTTPAdditionalHeaders) {
      if (!request.valueForHTTPHeaderField(name)) addField(name, value);
    }
    if (!hasContentType) transfer->headers = curl_slist_append(transfer->headers, "Content-Type:");
    transfer->headers = curl_slist_append(transfer->headers, "Expect:");

    CURL* easy = curl_easy_init();
    if (easy == nullptr) return fail(task, kURLErrorUnknown, "cannot start a transfer");
    transfer->easy = easy;
    Transfer* t = transfer.get();
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errorText);
    // A connection of its own per task, closed when the task ends: no task
    // inherits a connection verified under another session's trust settings,
    // and no idle connection outlives its use.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (t->connectTo != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, t->connectTo);
    // A proxy from the environment serves real hosts only: loopback and
    // overridden names are reached directly, as their addresses say.
    t->noProxy = "127.0.0.1,localhost,::1";
    if (t->connectTo != nullptr) t->noProxy += "," + bareHost;
    // Setting the list replaces the environment's own, so keep that one too.
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* more = std::getenv(name); more != nullptr && *more != '\0') {
        // "*" (no proxy at all) only means that standing alone.
        t->noProxy = std::string(more) == "*" ? "*" : t->noProxy + "," + more;
        break;
      }
    }
    curl_easy_setopt(easy, CURLOPT_NOPROXY, t->noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, idleMillis);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, millis(configuration.timeoutIntervalForResource));
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);

    if (hasAnchors(*t) || t->trustStore != nullptr) {
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &onSSLContext);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, t);
    }
    if (t->trustStore != nullptr) {
      // The shared parsed store put in place by onSSLContext holds every
      // certificate trusted; without this, libcurl would read and parse the
      // system bundle again on every connection.
      // Nor may it keep a store of its own across transfers: each transfer
      // trusts what its own configuration names.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    const std::string& method = request.httpMethod;
    const bool sendsBody = !request.httpBody.empty() || t->bodyFile || method == "POST" ||
                           method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (sendsBody) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      if (t->bodyFile) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, t->bodySize);
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onReadBody);
        curl_easy_setopt(easy, CURLOPT_READDATA, t);
        curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &onSeekBody);
        curl_easy_setopt(easy, CURLOPT_SEEKDATA, t);
      } else {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.httpBody.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.httpBody.data());
      }
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      return fail(task, kURLErrorUnknown, "cannot start a transfer");
    }
    running_.emplace(easy, std::move(transfer));
  }

  void complete(CURL* easy, CURLcode result) {
    auto transfer = take(easy);
    if (!transfer) return;
    const auto& task = transfer->task;
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      char* effective = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
      transfer->response.statusCode = static_cast<int>(status);
      transfer->response.url = effective != nullptr ? effective : task->request.url;
      task->finish(std::move(transfer->body),
                   std::make_shared<const HTTPURLResponse>(std::move(transfer->response)), nullptr);
      return;
    }
    int64_t code = urlErrorFor(result);
    if (handshakeConnectionLost(result, transfer->errorText)) code = kURLErrorNetworkConnectionLost;
    if (result == CURLE_WRITE_ERROR && transfer->overCap) code = kURLErrorDataLengthExceedsMaximum;
    if (result == CURLE_WRITE_ERROR && transfer->sinkFailed) code = kURLErrorCannotWriteToFile;
    if (transfer->challengeCancelled) code = kURLErrorCancelled;
    fail(task, code, curl_easy_strerror(result));
  }

  std::mutex mu_;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Core>> toStart_;
  std::deque<std::shared_ptr<Core>> toStop_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  // Touched by the engine thread only.
  std::map<CURL*, std::unique_ptr<Transfer>> running_;
};

}  // namespace

TransferEngine& TransferEngine::shared() {
  static CurlEngine& engine = *new CurlEngine();
  return engine;
}

}  // namespace os::net::detail
