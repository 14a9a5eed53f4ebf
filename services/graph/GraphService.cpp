/*
 * Answers two endpoints for each app that addApp registers: a GET telling whether a device is
 * selected, and a POST that uploads a list of buttons. Both handlers decode the form fields,
 * record the request under the State's mutex, build the real answer and pass it through
 * withEndpointFault, which may spoil it. Tests or operators steer the answers with setSelection
 * and injectFault and read back the copies from deviceChecks and uploads. No path is answered here
 * until addApp is called.
 */
#include "services/graph/GraphService.h"

#include <httplib.h>

#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

namespace services {
namespace {

// Serves both the GET's query and the POST's body, as the two share one encoding. A repeated name
// keeps all its values.
std::multimap<std::string, std::string> formFields(const std::string& text) {
  httplib::Params params;
  httplib::detail::parse_query_text(text, params);
  return {params.begin(), params.end()};
}

// A missing field and an empty one both come back as "".
std::string field(const std::multimap<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

// An empty array passes, [1] does not, and text that is not JSON yields a discarded value instead
// of an exception.
bool isArrayOfObjects(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return false;
  for (const auto& item : parsed)
    if (!item.is_object()) return false;
  return true;
}

ScriptedReply jsonReply(int status, std::string body) {
  return ScriptedReply::withStatus(status, std::move(body))
      .header("Content-Type", "application/json");
}

}  // namespace

struct GraphService::State : HttpServiceBase::Core {
  using Core::Core;
  std::map<std::string, Selection> selections;
  // Each endpoint has its own queue, used in the order of injection, one fault per answer.
  std::map<Endpoint, std::deque<Fault>> endpointFaults;
  std::vector<DeviceCheck> checks;
  std::vector<IndexingUpload> uploads;

  // The next queued fault of the endpoint, applied to the real answer.
  ScriptedReply withEndpointFault(Endpoint endpoint, ScriptedReply real) {
    // The handlers close their own locked block before calling this, because it takes the same
    // mutex.
    std::lock_guard lock(mu);
    auto& queue = endpointFaults[endpoint];
    if (queue.empty()) return real;
    Fault f = queue.front();
    queue.pop_front();
    if (f.status != 0) real = jsonReply(f.status, R"({"error":{"message":"scripted fault"}})");
    // This follows the status step so that it wins over the body set there: status 500 with
    // malformedJSON sends a 500 whose JSON is cut off.
    if (f.malformedJSON) real.body = "{\"data\": [";
    real.delaySeconds = f.delaySeconds;
    real.dropConnection = f.dropConnection;
    return real;
  }
};

GraphService::GraphService(HttpStandIn::Options tls)
    : GraphService(std::make_shared<State>(std::move(tls))) {}

GraphService::GraphService(std::shared_ptr<State> state)
    : HttpServiceBase(state), s_(std::move(state)) {}

GraphService::~GraphService() = default;

std::string GraphService::selectionPath(const std::string& appId) {
  return "/" + appId + "/button_auto_detection_device_selection";
}

std::string GraphService::indexingPath(const std::string& appId) {
  return "/" + appId + "/button_indexing";
}

void GraphService::addApp(const std::string& appId) {
  // The app id is captured by value because the handler outlives this call and its reference
  // parameter. A request with the wrong method returns before it is recorded or uses up a fault.
  answerPath(selectionPath(appId), s_, [appId](State& state, const RecordedRequest& request) {
    if (request.method != "GET") return jsonReply(405, "{}");
    auto fields = formFields(request.query);
    DeviceCheck check{appId, field(fields, "device_id"), field(fields, "extinfo")};
    // A device that setSelection never named is answered as not selected.
    Selection selection = Selection::NotSelected;
    {
      std::lock_guard lock(state.mu);
      state.checks.push_back(check);
      auto found = state.selections.find(check.deviceId);
      if (found != state.selections.end()) selection = found->second;
    }
    std::string body = selection == Selection::EmptyData  ? R"({"data":[]})"
                       : selection == Selection::Selected ? R"({"data":[{"is_selected":true}]})"
                                                          : R"({"data":[{"is_selected":false}]})";
    return state.withEndpointFault(Endpoint::DeviceSelection, jsonReply(200, body));
  });
  answerPath(indexingPath(appId), s_, [appId](State& state, const RecordedRequest& request) {
    if (request.method != "POST") return jsonReply(405, "{}");
    auto fields = formFields(request.body);
    IndexingUpload upload{appId, field(fields, "indexed_button_list"), field(fields, "app_version"),
                          field(fields, "extinfo"), false};
    // "[]" and [{"id":1}] are accepted. A refused upload is recorded too, with accepted left
    // false.
    upload.accepted =
        fields.count("indexed_button_list") && isArrayOfObjects(upload.indexedButtonList);
    {
      std::lock_guard lock(state.mu);
      state.uploads.push_back(upload);
    }
    ScriptedReply real = upload.accepted
                             ? jsonReply(200, R"({"success":true})")
                             : jsonReply(400, R"({"error":{"message":"bad indexed_button_list"}})");
    // The fault is applied after the upload is recorded, so uploads() lists it even when the
    // client gets an error or no reply. A refused upload also uses up a queued fault.
    return state.withEndpointFault(Endpoint::ButtonIndexing, std::move(real));
  });
}

void GraphService::setSelection(const std::string& deviceId, Selection selection) {
  std::lock_guard lock(s_->mu);
  s_->selections[deviceId] = selection;
}

void GraphService::injectFault(Endpoint endpoint, Fault fault) {
  std::lock_guard lock(s_->mu);
  s_->endpointFaults[endpoint].push_back(fault);
}

std::vector<GraphService::DeviceCheck> GraphService::deviceChecks() const {
  std::lock_guard lock(s_->mu);
  return s_->checks;
}

std::vector<GraphService::IndexingUpload> GraphService::uploads() const {
  std::lock_guard lock(s_->mu);
  return s_->uploads;
}

// Selections and faults still queued survive this; only what was recorded goes.
void GraphService::clearRecords() {
  {
    std::lock_guard lock(s_->mu);
    s_->checks.clear();
    s_->uploads.clear();
  }
  s_->http.clearRequests();
}

}  // namespace services
