/*
 * Serves encoded measurement configurations to conditional GETs, and decodes and records uploaded
 * batches. The constructor routes both paths to State, where upload() and config() each take one
 * queued fault of their path and pass the normal answer through faulted(). Every upload that gets
 * past the method check is kept with its outcome, but only accepted ones count for batches() and
 * waitForBatches(). One mutex guards the records, and a condition variable wakes waiters when they
 * change.
 */
#include "services/measurement/MeasurementService.h"

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

namespace services {
namespace {

constexpr const char* kConfigPrefix = "/config/app/";

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), in English whatever the
// locale.
std::string httpDate(time_t seconds) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm parts {};
  gmtime_r(&seconds, &parts);
  char buf[64];
  // Built from the tables above because strftime's names follow the locale. Zero seconds gives
  // "Thu, 01 Jan 1970 00:00:00 GMT".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
                parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour,
                parts.tm_min, parts.tm_sec);
  return buf;
}

// Bytes that no message reads: a length-delimited field promising more bytes
// than follow.
constexpr const char kMalformedBody[] = "\x0a\x7f\x08";

}  // namespace

struct MeasurementService::State : HttpServiceBase::Core {
  using Core::Core;
  mutable std::condition_variable changed;
  struct Config {
    std::string encoded;
    std::string lastModified;
  };
  std::map<std::string, Config> configs;
  // Shared by all apps, so setting one app's configuration also moves the earliest stamp the next
  // app can get.
  time_t lastStamp = 0;
  std::map<Path, std::deque<Fault>> pathFaults;
  std::vector<Upload> uploads;
  size_t accepted = 0;
  size_t configRequests = 0;
  std::function<void(const Upload&)> observer;

  std::optional<Fault> takePathFault(Path path) {
    std::lock_guard<std::mutex> lock(mu);
    auto& queue = pathFaults[path];
    if (queue.empty()) return std::nullopt;
    Fault fault = queue.front();
    queue.pop_front();
    return fault;
  }

  static ScriptedReply faulted(ScriptedReply reply, const std::optional<Fault>& fault) {
    if (!fault) return reply;
    if (fault->status != 0) reply = ScriptedReply::withStatus(fault->status, "scripted fault");
    if (fault->malformedBody) {
      // The normal 204 has no body, so without a scripted status the answer becomes a 200. The -1
      // leaves out the string's terminating zero.
      reply = ScriptedReply::withStatus(fault->status != 0 ? fault->status : 200,
                                        std::string(kMalformedBody, sizeof kMalformedBody - 1));
      reply.header("Content-Type", "application/x-protobuf");
    }
    reply.delaySeconds = fault->delaySeconds;
    reply.dropConnection = fault->dropConnection;
    // A status without a body (204, 304) could not promise one: the dropped
    // answer goes out as a 200 whose body never comes.
    if (reply.dropConnection && (reply.status == 204 || reply.status == 304)) reply.status = 200;
    return reply;
  }

  ScriptedReply upload(const RecordedRequest& request) {
    // Refused before a fault is taken, so a wrong method leaves the queue and the upload records
    // untouched.
    if (request.method != "POST") return ScriptedReply::withStatus(405);
    auto fault = takePathFault(Path::Upload);
    Upload record;
    record.body = request.body;
    record.request = request;
    auto decoded = measurement::decodeWire("MeasurementBatch", request.body);
    record.batch = std::move(decoded.message);
    record.error = std::move(decoded.error);
    ScriptedReply reply = record.batch ? ScriptedReply::withStatus(204)
                                       : ScriptedReply::withStatus(400, record.error);
    reply = faulted(std::move(reply), fault);
    // Read after the fault is applied, so the record holds the scripted status and not the one
    // decoding alone would give.
    record.status = reply.status;
    // A valid batch answered with a scripted 503 is recorded but not accepted, nor is one whose
    // connection drops. The has_value() test matters when a fault scripts a 200 over an
    // undecodable body; batches() dereferences the batch of every accepted upload.
    record.accepted = reply.status >= 200 && reply.status < 300 && !reply.dropConnection &&
                      !(fault && fault->malformedBody) && record.batch.has_value();
    std::function<void(const Upload&)> notify;
    {
      std::lock_guard<std::mutex> lock(mu);
      uploads.push_back(record);
      if (record.accepted) ++accepted;
      // Copied under the lock and called after it is released, so the observer can call uploads()
      // or batches() without deadlock and already finds this record there.
      notify = observer;
    }
    changed.notify_all();
    if (notify) notify(record);
    return reply;
  }

  ScriptedReply config(const RecordedRequest& request) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Counts each request that arrives, including those answered 405 or 404.
      ++configRequests;
    }
    changed.notify_all();
    if (request.method != "GET") return ScriptedReply::withStatus(405);
    auto fault = takePathFault(Path::Config);
    std::string appID = request.path.substr(std::string(kConfigPrefix).size());
    ScriptedReply reply;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = configs.find(appID);
      // An ID that is empty or contains a slash gets 404 even if a configuration was stored under
      // it.
      if (appID.empty() || appID.find('/') != std::string::npos || it == configs.end()) {
        reply = ScriptedReply::withStatus(404, "no configuration");
      } else if (request.header("If-Modified-Since") == it->second.lastModified) {
        reply = ScriptedReply::withStatus(304);
        reply.header("Last-Modified", it->second.lastModified);
      } else {
        reply = ScriptedReply::withStatus(200, it->second.encoded);
        reply.header("Content-Type", "application/x-protobuf");
        reply.header("Last-Modified", it->second.lastModified);
      }
    }
    return faulted(std::move(reply), fault);
  }
};

std::string MeasurementService::configPath(const std::string& appID) {
  return kConfigPrefix + appID;
}

MeasurementService::MeasurementService(HttpStandIn::Options tls)
    : MeasurementService(std::make_shared<State>(std::move(tls))) {}

MeasurementService::MeasurementService(std::shared_ptr<State> state)
    : HttpServiceBase(state), s_(std::move(state)) {
  answerPath(kUploadPath, s_, &State::upload);
  answerPrefix(kConfigPrefix, s_, &State::config);
  s_->http.setPrefixResponder(
      "/", [](const RecordedRequest&) { return ScriptedReply::withStatus(404, "no such path"); });
}

MeasurementService::~MeasurementService() = default;

void MeasurementService::setConfiguration(const std::string& appID,
                                          measurement::WireMessage config) {
  if (config.type != "MeasurementConfig") {
    throw std::invalid_argument("a configuration must be a MeasurementConfig, not " + config.type);
  }
  // Encoded before the lock and before any change, so an exception here leaves the old
  // configuration and stamp in place.
  std::string encoded = measurement::encodeWire(config);
  std::lock_guard<std::mutex> lock(s_->mu);
  // Stamps only move forward, a second at least, so that a client holding the
  // previous one always gets the new configuration.
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // HTTP dates count whole seconds. Three calls within second 1000, starting from 0, are stamped
  // 1000, 1001 and 1002.
  s_->lastStamp = now > s_->lastStamp ? now : s_->lastStamp + 1;
  s_->configs[appID] = {std::move(encoded), httpDate(s_->lastStamp)};
}

bool MeasurementService::setConfigurationText(const std::string& appID, const std::string& text,
                                              std::string* error) {
  auto parsed = measurement::parseText("MeasurementConfig", text);
  if (!parsed.message) {
    // The error text is written only on failure; on success the caller's string keeps its old
    // content.
    if (error != nullptr) *error = parsed.error;
    return false;
  }
  setConfiguration(appID, std::move(*parsed.message));
  return true;
}

void MeasurementService::removeConfiguration(const std::string& appID) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // lastStamp is kept, so a configuration added again later still gets a newer date than the
  // removed one.
  s_->configs.erase(appID);
}

std::string MeasurementService::lastModified(const std::string& appID) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->configs.find(appID);
  return it == s_->configs.end() ? "" : it->second.lastModified;
}

void MeasurementService::injectFault(Path path, Fault fault) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->pathFaults[path].push_back(fault);
}

size_t MeasurementService::pendingFaults(Path path) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->pathFaults.find(path);
  return it == s_->pathFaults.end() ? 0 : it->second.size();
}

std::vector<MeasurementService::Upload> MeasurementService::uploads() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->uploads;
}

std::vector<measurement::WireMessage> MeasurementService::batches() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  std::vector<measurement::WireMessage> found;
  for (const auto& upload : s_->uploads) {
    if (upload.accepted) found.push_back(*upload.batch);
  }
  return found;
}

bool MeasurementService::waitForBatches(size_t count, double seconds) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  // Compares the total since the last clearRecords(), not new arrivals: with two batches accepted,
  // waiting for 2 returns at once and waiting for 3 needs one more. The result is false if time
  // runs out first.
  return s_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                              [&] { return s_->accepted >= count; });
}

size_t MeasurementService::configRequestCount() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->configRequests;
}

void MeasurementService::clearRecords() {
  s_->http.clearRequests();
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->uploads.clear();
  // Reset together with the uploads, so the count keeps matching what batches() returns.
  // Configurations, queued faults and the last stamp stay.
  s_->accepted = 0;
  s_->configRequests = 0;
}

void MeasurementService::setUploadObserver(std::function<void(const Upload&)> observer) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // An upload that has already copied the previous observer still calls it after this returns, so
  // whatever that observer uses must outlive such a request.
  s_->observer = std::move(observer);
}

HttpStandIn& MeasurementService::http() {
  return s_->http;
}

}  // namespace services
