// services::GraphService: the loopback stand-in of the social SDK's graph
// server, for the codeless button indexing endpoints. It never links the
// client it serves.
//
// What a caller may rely on, for each app added with addApp():
//  - GET /<app>/button_auto_detection_device_selection?device_id=D&extinfo=E
//    answers application/json {"data":[{"is_selected":true|false}]} as
//    scripted for the device id D with setSelection() (default: not
//    selected), or {"data":[]} for Selection::EmptyData. Every check is
//    recorded (app, device id, extinfo) before it is answered.
//  - POST /<app>/button_indexing with an application/x-www-form-urlencoded
//    body: the fields "indexed_button_list", "app_version" and "extinfo" are
//    recorded in arrival order. A list that is a JSON array of objects is
//    answered 200 {"success":true}; anything else (no list, not JSON, not an
//    array of objects) is recorded with accepted = false and answered 400.
//  - Other methods on those paths answer 405. Paths of apps never added get
//    the HTTP layer's default answer (200, empty body: no JSON).
//  - Faults, queued per endpoint and used once each in order before the
//    real answer: a status (the request is still recorded), a delay, a
//    dropped connection, or malformed JSON.
//  - With TLS options it speaks HTTPS (see HttpStandIn); serving and the
//    record of requests are HttpServiceBase's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "services/http/HttpServiceBase.h"
#include "services/http/HttpStandIn.h"

namespace services {

class GraphService : public HttpServiceBase {
 public:
  enum class Selection { NotSelected, Selected, EmptyData };
  enum class Endpoint { DeviceSelection, ButtonIndexing };
  struct Fault {
    int status = 0;  // 0: the real status
    double delaySeconds = 0;
    bool dropConnection = false;
    bool malformedJSON = false;
  };
  struct DeviceCheck {
    std::string appId;
    std::string deviceId;
    std::string extInfo;
  };
  struct IndexingUpload {
    std::string appId;
    std::string indexedButtonList;  // the JSON text as posted
    std::string appVersion;
    std::string extInfo;
    bool accepted = false;
  };

  explicit GraphService(HttpStandIn::Options tls = {});
  ~GraphService() override;

  void addApp(const std::string& appId);
  void setSelection(const std::string& deviceId, Selection selection);
  void injectFault(Endpoint endpoint, Fault fault);

  std::vector<DeviceCheck> deviceChecks() const;
  std::vector<IndexingUpload> uploads() const;
  void clearRecords();

  static std::string selectionPath(const std::string& appId);
  static std::string indexingPath(const std::string& appId);

 private:
  struct State;
  explicit GraphService(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

}  // namespace services
