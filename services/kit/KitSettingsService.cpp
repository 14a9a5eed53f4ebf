/*
 * Serves per-app settings documents and takes the multipart forms that create or update an app.
 * setApp() stores an app and registers its paths, whose answerers run settings() or configure() on
 * the shared State. Both take at most one queued fault, work out the normal answer, and pass it
 * through faulted(). Apps, faults and recorded forms are guarded by the mutex that State inherits.
 */
#include "services/kit/KitSettingsService.h"

#include <mutex>
#include <nlohmann/json.hpp>

namespace services {

struct KitSettingsService::State : HttpServiceBase::Core {
  using Core::Core;
  struct App {
    std::string status;
    bool updateRequired = false;
    nlohmann::json extra = nlohmann::json::object();
    std::string platform;
  };
  std::map<std::string, App> apps;
  std::map<std::pair<Endpoint, std::string>, std::vector<Fault>> endpointFaults;
  std::vector<RecordedForm> forms;

  std::optional<Fault> takeEndpointFault(Endpoint endpoint, const std::string& bundle) {
    // Takes the mutex itself, so callers must not hold it yet.
    std::lock_guard<std::mutex> lock(mu);
    auto it = endpointFaults.find({endpoint, bundle});
    if (it == endpointFaults.end() || it->second.empty()) return std::nullopt;
    Fault fault = it->second.front();
    it->second.erase(it->second.begin());
    return fault;
  }

  // The real answer with the fault's changes made to it.
  static ScriptedReply faulted(ScriptedReply reply, const std::optional<Fault>& fault) {
    if (!fault) return reply;
    // The status comes first because it replaces the whole reply; later changes land on the
    // replacement. Status 503 with retryAfter "30" gives the scripted error body plus
    // "Retry-After: 30".
    if (fault->status != 0) {
      reply = ScriptedReply::withStatus(fault->status, "{\"error\":\"scripted\"}");
      reply.header("Content-Type", "application/json");
    }
    if (fault->retryAfter) reply.header("Retry-After", *fault->retryAfter);
    // Only the body is cut off; the Content-Type stays, so a client fails at parsing and not at
    // the type check.
    if (fault->malformedJSON) reply.body = "{\"app\": {\"status\": ";
    if (fault->wrongContentType) {
      reply.headers.erase("Content-Type");
      reply.header("Content-Type", "text/html");
    }
    reply.delaySeconds = fault->delaySeconds;
    reply.dropConnection = fault->dropConnection;
    return reply;
  }

  ScriptedReply settings(const std::string& bundle) {
    // Taken before the lookup, so a request that ends in 404 uses up a fault as well.
    auto fault = takeEndpointFault(Endpoint::Settings, bundle);
    nlohmann::json document;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = apps.find(bundle);
      if (it == apps.end()) return faulted(ScriptedReply::withStatus(404, "{}"), fault);
      document = it->second.extra;
      // Assigned after the extra members are copied, so an "app" member in them is overwritten.
      document["app"] = {{"status", it->second.status},
                         {"update_required", it->second.updateRequired}};
    }
    auto reply = ScriptedReply::withStatus(200, document.dump());
    reply.header("Content-Type", "application/json; charset=utf-8");
    return faulted(std::move(reply), fault);
  }

  ScriptedReply configure(const RecordedRequest& request, Endpoint endpoint,
                          const std::string& bundle) {
    auto boundary = request.multipartBoundary();
    std::optional<std::vector<MultipartPart>> parts;
    // parts is set only when a boundary exists, which is what allows *boundary to be read further
    // down.
    if (request.multipart && request.multipartIntact && boundary && !request.parts.empty()) {
      parts.emplace();
      for (const auto& part : request.parts) {
        MultipartPart p;
        p.name = part.name;
        // An empty file name stays unset, so a recorded part shows nullopt and not "".
        if (!part.fileName.empty()) p.fileName = part.fileName;
        p.contentType = part.contentType;
        p.body = part.body;
        parts->push_back(std::move(p));
      }
    }
    auto fault = takeEndpointFault(endpoint, bundle);
    if (!parts) return faulted(ScriptedReply::withStatus(400, "{\"error\":\"bad form\"}"), fault);
    {
      std::lock_guard<std::mutex> lock(mu);
      // The form is recorded even if a fault changes the answer.
      forms.push_back({request.method, request.path, *boundary, *parts});
      // A scripted status leaves the app as it was: after a 503 a "new" app is still "new". A
      // fault with status 0, such as a dropped connection, still lets the change happen although
      // the client sees no answer.
      if (!fault || fault->status == 0) {
        std::string target = bundle;
        // The create path names no app, so the target comes from the form, the last such part
        // winning. An unknown identifier changes nothing and still gets 201.
        if (endpoint == Endpoint::Create) {
          for (const auto& part : *parts) {
            if (part.name == "app[identifier]") target = part.body;
          }
        }
        auto it = apps.find(target);
        if (it != apps.end()) {
          if (endpoint == Endpoint::Create) it->second.status = "activated";
          if (endpoint == Endpoint::Update) it->second.updateRequired = false;
        }
      }
    }
    auto reply = ScriptedReply::withStatus(endpoint == Endpoint::Create ? 201 : 200, "{}");
    reply.header("Content-Type", "application/json");
    return faulted(std::move(reply), fault);
  }
};

KitSettingsService::KitSettingsService(HttpStandIn::Options tls)
    : KitSettingsService(std::make_shared<State>(std::move(tls))) {}

KitSettingsService::KitSettingsService(std::shared_ptr<State> state)
    : HttpServiceBase(state), s_(std::move(state)) {}

KitSettingsService::~KitSettingsService() = default;

std::string KitSettingsService::settingsPath(const std::string& bundle,
                                             const std::string& platform) {
  return "/spi/v2/platforms/" + platform + "/apps/" + bundle + "/settings";
}

std::string KitSettingsService::createPath(const std::string& platform) {
  return "/spi/v1/platforms/" + platform + "/apps";
}

std::string KitSettingsService::updatePath(const std::string& bundle, const std::string& platform) {
  return "/spi/v1/platforms/" + platform + "/apps/" + bundle;
}

void KitSettingsService::setApp(const std::string& bundle, const std::string& status,
                                bool updateRequired, const std::string& extra,
                                const std::string& platform) {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    State::App app;
    app.status = status;
    app.updateRequired = updateRequired;
    // Parsing without exceptions gives a discarded value for bad text. That is no object, so bad
    // text, arrays and numbers all become {}.
    app.extra = nlohmann::json::parse(extra, nullptr, false);
    if (!app.extra.is_object()) app.extra = nlohmann::json::object();
    app.platform = platform;
    // The key is the bundle alone: setting the same bundle for a second platform replaces the
    // first entry.
    s_->apps[bundle] = std::move(app);
  }
  answerPath(settingsPath(bundle, platform), s_,
             [bundle](State& state, const RecordedRequest&) { return state.settings(bundle); });
  answerPath(createPath(platform), s_, [](State& state, const RecordedRequest& request) {
    return state.configure(request, Endpoint::Create, "");
  });
  answerPath(updatePath(bundle, platform), s_,
             [bundle](State& state, const RecordedRequest& request) {
               return state.configure(request, Endpoint::Update, bundle);
             });
}

std::string KitSettingsService::appStatus(const std::string& bundle) const {
  std::lock_guard<std::mutex> lock(s_->mu);
  auto it = s_->apps.find(bundle);
  return it == s_->apps.end() ? "" : it->second.status;
}

void KitSettingsService::injectFault(Endpoint endpoint, const std::string& bundle, Fault fault) {
  std::lock_guard<std::mutex> lock(s_->mu);
  // Create faults are queued under "", the bundle that the create answerer passes to configure(),
  // so the given bundle is ignored for them.
  s_->endpointFaults[{endpoint, endpoint == Endpoint::Create ? "" : bundle}].push_back(fault);
}

std::vector<RecordedForm> KitSettingsService::forms() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->forms;
}

void KitSettingsService::clearRequests() {
  // Apps and queued faults stay; only the records of past traffic go.
  s_->http.clearRequests();
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->forms.clear();
}

HttpStandIn& KitSettingsService::http() {
  return s_->http;
}

}  // namespace services
