// services::StandInServer: what every local stand-in of a vendor service
// offers, whatever protocol it speaks (HTTP backends, the database server).
//
//  - start() binds 127.0.0.1 on an ephemeral port and serves on threads of
//    its own until stop() (or destruction). It answers false when it cannot
//    bind; then port() is 0.
//  - port() and baseURL() are valid from a successful start() on; baseURL()
//    has no trailing '/' ("http://127.0.0.1:40123").
//  - stop() is idempotent and returns once the serving threads have ended.
#pragma once

#include <cstdint>
#include <string>

namespace services {

class StandInServer {
 public:
  virtual ~StandInServer() = default;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual uint16_t port() const = 0;
  virtual std::string baseURL() const = 0;
};

}  // namespace services
