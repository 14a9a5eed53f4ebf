// services::MeasurementService: the loopback measurement service, the peer
// the measurement engine uploads its batches to and fetches its server
// configuration from. It reads and writes the messages with its own wire code
// (MeasurementWire.h) and never links the client.
//
// What a caller may rely on:
//  - POST /a takes one batch: the raw body and its decoded form are recorded
//    before the answer, and the answer is 204 when the body decodes as a
//    MeasurementBatch, 400 when it does not. Another method on /a is 405.
//  - GET /config/app/<app ID> answers the configuration set for that app
//    (encoded by the service's own writer, "application/x-protobuf") with a
//    "Last-Modified" header; 304 and no body when the request's
//    "If-Modified-Since" equals the current one; 404 when none is set.
//    Each setConfiguration() makes a new Last-Modified, later than the last.
//  - Faults are queued per path and used once each, in order, in place of
//    (or around) the real answer: a real-time delay, a dropped connection
//    (status line and headers promising a body, then the socket closes), a status (500, 503,
//    429, ...), or a malformed body (200 with bytes that are no message).
//    An upload answered by a fault is recorded but not accepted.
//  - Every request is recorded (requests()); waitForBatches() waits with a
//    real-time cap, never longer. Serving is HttpServiceBase's.
//  - Thread-safe; answers come from the server's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/http/HttpServiceBase.h"
#include "services/http/HttpStandIn.h"
#include "services/measurement/MeasurementWire.h"

namespace services {

class MeasurementService : public HttpServiceBase {
 public:
  enum class Path { Upload, Config };
  struct Fault {
    int status = 0;  // 0: the real status
    double delaySeconds = 0;
    bool dropConnection = false;
    bool malformedBody = false;
  };
  // One POST /a as the service saw it.
  struct Upload {
    std::string body;
    std::optional<measurement::WireMessage> batch;  // the decoded MeasurementBatch
    std::string error;                              // why it did not decode
    int status = 0;                                 // the status answered
    bool accepted = false;                          // answered 2xx with the connection kept
    RecordedRequest request;
  };

  static constexpr const char* kUploadPath = "/a";
  static std::string configPath(const std::string& appID);

  explicit MeasurementService(HttpStandIn::Options tls = {});
  ~MeasurementService() override;

  // `config` must be a MeasurementConfig (std::invalid_argument otherwise).
  void setConfiguration(const std::string& appID, measurement::WireMessage config);
  // The same from the protobuf text form; false with the reason when it does
  // not parse.
  bool setConfigurationText(const std::string& appID, const std::string& text,
                            std::string* error = nullptr);
  void removeConfiguration(const std::string& appID);
  // The current Last-Modified of that app's configuration; "" when none.
  std::string lastModified(const std::string& appID) const;

  void injectFault(Path path, Fault fault);
  size_t pendingFaults(Path path) const;

  std::vector<Upload> uploads() const;
  // The decoded batches of the accepted uploads, in arrival order.
  std::vector<measurement::WireMessage> batches() const;
  // Waits (real time, at most `seconds`) until `count` uploads were accepted.
  bool waitForBatches(size_t count, double seconds) const;
  size_t configRequestCount() const;
  void clearRecords();
  // Called (on a server thread) with each upload once it is recorded.
  void setUploadObserver(std::function<void(const Upload&)> observer);
  HttpStandIn& http();

 private:
  struct State;
  explicit MeasurementService(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

}  // namespace services
