/*
 * Collects analytics hits over two HttpStandIn servers, one given a certificate and one without,
 * and keeps those that pass the check for callers to read back. The constructor gives both servers
 * the same responder for the two paths, so a request reaches State::take, which cuts it into lines
 * and has checkLine decode each one. Accepted hits from either port go into one shared list,
 * guarded by a mutex because requests arrive on the servers' threads while callers read.
 */
#include "services/collect/CollectServer.h"

#include <cctype>

namespace services {
namespace {

// "+" is a space, then %XX escapes; false for a bad escape.
bool formDecode(const std::string& in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist before std::stoi sees them, as it throws on text that is not a
      // number. "%41" has size 3, so at i = 0 the test 2 >= 3 is false and it becomes "A"; "%4" is
      // refused.
      if (i + 2 >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        return false;
      }
      out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// Digits only, so a sign, a space or an empty string fails. The length is not limited, since the
// text is never converted to a number.
bool isInteger(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string CollectedHit::trackingId() const {
  auto it = fields.find("tid");
  return it == fields.end() ? std::string() : it->second;
}

std::string CollectServer::checkLine(const std::string& line,
                                     std::map<std::string, std::string>* fields) {
  std::map<std::string, std::string> decoded;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find('&', start);
    std::string piece =
        line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string name, value;
      // The line is split at "&" and "=" before decoding, so escaped separators stay data:
      // "a=1%262" gives a the value "1&2". A piece without "=" becomes a name with an empty value,
      // and a repeated name keeps its last value.
      if (!formDecode(piece.substr(0, eq), name) ||
          (eq != std::string::npos && !formDecode(piece.substr(eq + 1), value))) {
        return "bad escape in '" + piece + "'";
      }
      decoded[name] = value;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // operator[] adds an empty entry for an absent name, which then fails its test, so that map is
  // never handed out. The optional "qt" is looked up with count first, to keep an absent one out
  // of the fields.
  if (decoded["v"] != "1") return "missing or wrong v";
  if (!isInteger(decoded["ht"])) return "missing or bad ht";
  if (decoded.count("qt") && !isInteger(decoded["qt"])) return "bad qt";
  if (!decoded.count("z")) return "missing z";
  if (fields) *fields = std::move(decoded);
  return {};
}

struct CollectServer::State {
  std::unique_ptr<HttpStandIn> secure;
  std::unique_ptr<HttpStandIn> plain;
  mutable std::mutex mu;
  std::vector<CollectedHit> hits;

  ScriptedReply take(bool isSecure, const RecordedRequest& request) {
    std::vector<std::string> lines;
    if (request.path == kCollectPath) {
      lines.push_back(request.method == "GET" ? request.query : request.body);
    } else if (request.method == "POST") {
      size_t start = 0;
      while (start <= request.body.size()) {
        size_t end = request.body.find('\n', start);
        lines.push_back(request.body.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
    } else {
      return ScriptedReply::withStatus(405, "batches are posted");
    }
    // Hits gather here first, so one bad line refuses the whole request and leaves the shared list
    // untouched. The lock is then held only for the append, which keeps a batch's hits together.
    std::vector<CollectedHit> taken;
    for (const auto& line : lines) {
      CollectedHit hit;
      hit.secure = isSecure;
      hit.path = request.path;
      hit.line = line;
      std::string problem = checkLine(line, &hit.fields);
      if (!problem.empty()) return ScriptedReply::withStatus(400, problem);
      taken.push_back(std::move(hit));
    }
    std::lock_guard<std::mutex> lock(mu);
    hits.insert(hits.end(), taken.begin(), taken.end());
    return ScriptedReply::withStatus(200);
  }
};

CollectServer::CollectServer(Options options) : s_(std::make_shared<State>()) {
  HttpStandIn::Options tls;
  tls.certificateFile = options.certificateFile;
  tls.privateKeyFile = options.privateKeyFile;
  s_->secure = std::make_unique<HttpStandIn>(tls);
  s_->plain = std::make_unique<HttpStandIn>();
  // State owns the servers and they hold these responders, so a shared pointer here would form a
  // cycle and State would never be freed.
  std::weak_ptr<State> weak = s_;
  for (bool isSecure : {true, false}) {
    HttpStandIn& server = isSecure ? *s_->secure : *s_->plain;
    for (const char* path : {kCollectPath, kBatchPath}) {
      server.setResponder(path, [weak, isSecure](const RecordedRequest& request) {
        auto s = weak.lock();
        return s ? s->take(isSecure, request) : ScriptedReply::withStatus(503);
      });
    }
  }
}

CollectServer::~CollectServer() {
  stop();
}

bool CollectServer::start() {
  return s_->secure->start() && s_->plain->start();
}

void CollectServer::stop() {
  s_->secure->stop();
  s_->plain->stop();
}

uint16_t CollectServer::port() const {
  return s_->secure->port();
}
std::string CollectServer::baseURL() const {
  return s_->secure->baseURL();
}
uint16_t CollectServer::plainPort() const {
  return s_->plain->port();
}
std::string CollectServer::plainBaseURL() const {
  return s_->plain->baseURL();
}

void CollectServer::enqueueReply(bool secure, const std::string& path, ScriptedReply reply) {
  (secure ? s_->secure : s_->plain)->enqueueReply(path, std::move(reply));
}

void CollectServer::enqueueGarbledReply(bool secure, const std::string& path) {
  enqueueReply(secure, path,
               ScriptedReply::withStatus(200, "garbled").header("Content-Length", "twelve"));
}

std::vector<CollectedHit> CollectServer::hits() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->hits;
}

std::vector<CollectedHit> CollectServer::hitsForTrackingId(const std::string& trackingId) const {
  std::vector<CollectedHit> out;
  // hits() returns a copy, so moving elements out of it does not disturb the recorded list.
  for (auto& hit : hits()) {
    if (hit.trackingId() == trackingId) out.push_back(std::move(hit));
  }
  return out;
}

std::vector<RecordedRequest> CollectServer::requests(bool secure) const {
  return (secure ? s_->secure : s_->plain)->requests();
}

// Counts requests, not hits: an accepted batch of three lines adds one here and three to hits().
size_t CollectServer::requestCount() const {
  return s_->secure->requestCount() + s_->plain->requestCount();
}

void CollectServer::releaseHeld() {
  s_->secure->releaseHeld();
  s_->plain->releaseHeld();
}

}  // namespace services
