// services::ZovozuroLogServer: the local stand-in of the zovozuro
// log-collection endpoint. Clients POST one encoded LogRequest per upload to
// "<baseURL>/log"; the stand-in records each one and answers 200 with an
// empty body unless the test scripts otherwise (statuses, delays, holds,
// dropped connections; see HttpStandIn).
#pragma once

#include <string>
#include <vector>

#include "services/http/HttpStandIn.h"

namespace services {

class ZovozuroLogServer : public HttpStandIn {
 public:
  static constexpr const char* kLogPath = "/log";

  ZovozuroLogServer() = default;
  explicit ZovozuroLogServer(Options options) : HttpStandIn(std::move(options)) {}

  // The upload URL: baseURL() + "/log".
  std::string logURL() const { return baseURL() + kLogPath; }
  // Scripts the next reply of the log endpoint.
  void enqueueLogReply(ScriptedReply reply) { enqueueReply(kLogPath, std::move(reply)); }
  // Bodies of the POSTs to the log endpoint, in arrival order.
  std::vector<std::string> uploads() const;
};

}  // namespace services
