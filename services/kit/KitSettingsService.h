// services::KitSettingsService: the loopback kit settings and configuration
// service: per-app settings documents, and the app create (POST) and update
// (PUT) endpoints that take a multipart form.
//
// What a caller may rely on:
//  - GET /spi/v2/platforms/<platform>/apps/<bundle>/settings answers the
//    app's document as application/json: {"app": {"status": S,
//    "update_required": U}, ...extra members}; an app never added answers 404.
//  - POST /spi/v1/platforms/<platform>/apps and PUT .../apps/<bundle> take
//    a multipart/form-data body (split by the HTTP layer) and record every
//    part in order (name, file name, content type and bytes), then answer
//    201/200 with "{}".
//    A create sets the app's status to "activated"; an update clears
//    update_required. Another content type, a body that does not split up
//    to its closing boundary, or one without parts answers 400.
//  - Faults: queued per endpoint, used once each in order, before the real
//    answer: a delay, a dropped connection, a status (5xx with or without
//    "Retry-After"), malformed JSON, or a wrong content type.
//  - Every request is recorded (requests()); serving is HttpServiceBase's.
//  - Never links the client it serves.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/http/HttpServiceBase.h"
#include "services/http/HttpStandIn.h"

namespace services {

struct MultipartPart {
  std::string name;
  std::optional<std::string> fileName;
  std::string contentType;
  std::string body;
};

struct RecordedForm {
  std::string method;
  std::string path;
  std::string boundary;
  std::vector<MultipartPart> parts;
};

class KitSettingsService : public HttpServiceBase {
 public:
  enum class Endpoint { Settings, Create, Update };
  struct Fault {
    int status = 0;  // 0: the real status
    std::optional<std::string> retryAfter{};
    double delaySeconds = 0;
    bool dropConnection = false;
    bool malformedJSON = false;
    bool wrongContentType = false;
  };

  explicit KitSettingsService(HttpStandIn::Options tls = {});
  ~KitSettingsService() override;

  // Adds (or replaces) an app's document. `extra` is a JSON object text whose
  // members join "app" at the top level.
  void setApp(const std::string& bundleIdentifier, const std::string& status, bool updateRequired,
              const std::string& extra = "{}", const std::string& platform = "ios");
  std::string appStatus(const std::string& bundleIdentifier) const;
  void injectFault(Endpoint endpoint, const std::string& bundleIdentifier, Fault fault);

  std::vector<RecordedForm> forms() const;
  void clearRequests();
  HttpStandIn& http();

  static std::string settingsPath(const std::string& bundle, const std::string& platform = "ios");
  static std::string createPath(const std::string& platform = "ios");
  static std::string updatePath(const std::string& bundle, const std::string& platform = "ios");

 private:
  struct State;
  explicit KitSettingsService(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

}  // namespace services
