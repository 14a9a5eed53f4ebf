#include "services/http/HttpServiceBase.h"

#include <nlohmann/json.hpp>

namespace services {

// The front is erased, so a queued fault is used once, while the permanent one is copied and
// stays. With 503 and 500 queued and a permanent 429, four calls give 503, 500, 429, 429.
std::optional<ServiceFault> HttpServiceBase::Core::takeFault() {
  std::lock_guard lock(mu);
  if (!faults.empty()) {
    Fault f = faults.front();
    faults.erase(faults.begin());
    return f;
  }
  return permanent;
}

ScriptedReply HttpServiceBase::Core::reject(const std::string& reason) {
  {
    std::lock_guard lock(mu);
    rejections.push_back(reason);
  }
  auto reply = ScriptedReply::withStatus(400, nlohmann::json{{"error", reason}}.dump());
  reply.header("Content-Type", "application/json");
  return reply;
}

ScriptedReply HttpServiceBase::Core::cutShort(const RecordedRequest& request) {
  std::string what = request.method + " " + request.path + ": the client ended the connection";
  const std::string length = request.header("Content-Length");
  if (!length.empty()) what += " before the " + length + " bytes of its body had arrived";
  if (request.multipart) what += " (" + std::to_string(request.parts.size()) + " parts begun)";
  {
    std::lock_guard lock(mu);
    cuts.push_back(what);
  }
  auto reply = ScriptedReply::withStatus(400, nlohmann::json{{"error", "cut short"}}.dump());
  reply.header("Content-Type", "application/json");
  return reply;
}

ScriptedReply HttpServiceBase::Core::withFault(ScriptedReply reply,
                                               const std::optional<Fault>& fault) {
  if (!fault) return reply;
  if (fault->status != 0) {
    reply = ScriptedReply::withStatus(fault->status, "{\"error\":\"scripted\"}");
    reply.header("Content-Type", "application/json");
    if (fault->retryAfter) reply.header("Retry-After", *fault->retryAfter);
  }
  if (fault->malformedBody) reply.body = "{not json";
  // Delay and drop are assigned even when the fault leaves them at their defaults, so they
  // override what the reply had scripted for itself.
  reply.delaySeconds = fault->delaySeconds;
  reply.dropConnection = fault->dropConnection;
  return reply;
}

HttpServiceBase::HttpServiceBase(std::shared_ptr<Core> core) : core_(std::move(core)) {}

HttpServiceBase::~HttpServiceBase() {
  // The derived service's own members are already destroyed here, but core_ still owns the state,
  // so an answer in progress can finish while the server stops.
  core_->http.stop();
}

bool HttpServiceBase::start() {
  return core_->http.start();
}

void HttpServiceBase::stop() {
  core_->http.stop();
}

uint16_t HttpServiceBase::port() const {
  return core_->http.port();
}

std::string HttpServiceBase::baseURL() const {
  return core_->http.baseURL();
}

void HttpServiceBase::injectFault(Fault fault) {
  std::lock_guard lock(core_->mu);
  core_->faults.push_back(std::move(fault));
}

void HttpServiceBase::setPermanentFault(std::optional<Fault> fault) {
  std::lock_guard lock(core_->mu);
  core_->permanent = std::move(fault);
}

std::vector<std::string> HttpServiceBase::rejections() const {
  std::lock_guard lock(core_->mu);
  return core_->rejections;
}

std::vector<std::string> HttpServiceBase::cutRequests() const {
  std::lock_guard lock(core_->mu);
  return core_->cuts;
}

std::vector<RecordedRequest> HttpServiceBase::requests() const {
  return core_->http.requests();
}

size_t HttpServiceBase::requestCount() const {
  return core_->http.requestCount();
}

}  // namespace services
