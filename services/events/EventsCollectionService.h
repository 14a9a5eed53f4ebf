// services::EventsCollectionService: the loopback stand-in of the event
// analytics collection service. It never links the kit it serves.
//
// What a caller may rely on:
//  - POST /spi/v2/events takes a multipart/form-data body with exactly one
//    part of type "application/vnd.dozedudezar.ios.events" whose name and
//    file name are the same "<name>.gz", holding one gzip stream; the form
//    ends at its closing boundary.
//  - The request's headers are checked: the multipart content type with a
//    boundary, "User-Agent" "Durudir iOS SDK/1.4.0", a developer token of 40
//    lower-case hex digits, client type "Durudir iOS SDK", client and build
//    version "31", display version "1.4.0", a non-empty API key and a
//    packaged timestamp in whole seconds (at most 10 digits).
//  - Every line of the gunzipped part is checked: four tab-separated
//    fields, field 1 decimal milliseconds, field 3 the UTF-8 byte count of
//    field 4, field 4 compact JSON holding an object, the first line of
//    type "metadata", every line ending in "\n".
//  - A request that fails a check is answered 400 with the reason and none
//    of its events is recorded; otherwise every line is recorded (in order)
//    and the answer is 200 "{}". A request cut short (its client ended the
//    connection before its body's end: killed, or giving up the upload) is
//    not checked: nothing of it is recorded, and it is counted in
//    cutRequests(), not refused.
//  - Faults (HttpServiceBase), used by checked packages only: a delay
//    (events recorded, answer late), a status (5xx with or without
//    "Retry-After", 4xx: the events are not recorded), a dropped connection
//    (events recorded; the client sees no reply) or a malformed body (events
//    recorded).
//  - Every request is recorded raw (requests()).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/http/HttpServiceBase.h"
#include "services/http/HttpStandIn.h"

namespace services {

struct CollectedEventLine {
  std::string package;   // the request's multipart boundary
  std::string fileName;  // the part's file name
  uint64_t milliseconds = 0;
  std::string type;
  std::string payload;  // the JSON text
  std::string eventId;  // "eventId" of the payload ("" for metadata)
};

struct CollectedPackage {
  std::string boundary;
  std::string fileName;
  std::vector<std::string> lines;  // without their line feeds
  HeaderMap headers;
};

class EventsCollectionService : public HttpServiceBase {
 public:
  static constexpr const char* kEventsPath = "/spi/v2/events";

  explicit EventsCollectionService(HttpStandIn::Options tls = {});
  ~EventsCollectionService() override;

  // The shared faults and refusals (HttpServiceBase).
  using HttpServiceBase::cutRequests;
  using HttpServiceBase::injectFault;
  using HttpServiceBase::rejections;
  using HttpServiceBase::setPermanentFault;

  std::vector<CollectedEventLine> events() const;
  std::vector<CollectedPackage> packages() const;

  // Checks one gunzipped package body; answers the reason it fails, or ""
  // with the lines in `lines`.
  static std::string checkEventLines(const std::string& text, std::vector<std::string>* lines);
  // Gunzips `bytes`; nullopt when they are not one complete gzip stream.
  static std::optional<std::string> gunzip(const std::string& bytes);

 private:
  struct State;
  explicit EventsCollectionService(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

}  // namespace services
