// services::CollectServer: the loopback stand-in of the tracker's collection
// service, on two ports: HTTPS (with the caller's certificate) and plain
// HTTP. It never links the tracker.
//
// What a caller may rely on:
//  - "/collect" takes one hit: the query of a GET or the body of a POST.
//    "/batch" takes a POST body of hits, one per line, as it came or under
//    "Content-Encoding" gzip or deflate (decoded before it is read).
//  - Each line is percent-decoded into fields ("+" is a space). A line
//    without "v" = "1", without an integer "ht", with a "qt" that is not a
//    non-negative integer, or without "z" fails the check: the request is
//    answered 400 and none of its hits is recorded. Otherwise every hit is
//    recorded (per tracking id "tid", in arrival order) and the answer is
//    200.
//  - Scripted replies (see HttpStandIn: statuses, delays, holds, dropped
//    connections) take the place of that answer, once each, per port and
//    path; hits answered by a scripted reply are not recorded. A "garbled"
//    reply sends a response whose framing a client cannot read.
//  - Every request is recorded raw, per port, before it is answered.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "services/http/HttpStandIn.h"

namespace services {

struct CollectedHit {
  bool secure = true;  // which port took it
  std::string path;    // "/collect" or "/batch"
  std::string line;    // as received (decoded from the body's encoding)
  std::map<std::string, std::string> fields;
  std::string trackingId() const;
};

class CollectServer : public StandInServer {
 public:
  static constexpr const char* kCollectPath = "/collect";
  static constexpr const char* kBatchPath = "/batch";

  struct Options {
    // PEM files of the HTTPS port's certificate and key.
    std::string certificateFile;
    std::string privateKeyFile;
  };

  explicit CollectServer(Options options);
  ~CollectServer() override;

  // Starts both ports; false when either cannot start.
  bool start() override;
  void stop() override;
  // The HTTPS port and its base URL ("https://127.0.0.1:<port>").
  uint16_t port() const override;
  std::string baseURL() const override;
  uint16_t plainPort() const;
  std::string plainBaseURL() const;

  // Scripts the next answer of a path on one port.
  void enqueueReply(bool secure, const std::string& path, ScriptedReply reply);
  // Answers with a malformed response (a Content-Length that is no number,
  // beside the real one), which a client cannot read (once, next request).
  void enqueueGarbledReply(bool secure, const std::string& path);
  // Everything recorded so far.
  std::vector<CollectedHit> hits() const;
  std::vector<CollectedHit> hitsForTrackingId(const std::string& trackingId) const;
  std::vector<RecordedRequest> requests(bool secure) const;
  size_t requestCount() const;
  void releaseHeld();

  // Decodes one line into its fields; answers the reason when the line
  // fails the check, "" when it passes.
  static std::string checkLine(const std::string& line, std::map<std::string, std::string>* fields);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace services
