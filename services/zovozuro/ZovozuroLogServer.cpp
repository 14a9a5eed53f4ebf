/*
 * Filters the recorded requests by method and path, so other traffic never shows up among the
 * uploads.
 */
#include "services/zovozuro/ZovozuroLogServer.h"

namespace services {

std::vector<std::string> ZovozuroLogServer::uploads() const {
  std::vector<std::string> bodies;
  for (const auto& request : requests()) {
    if (request.method == "POST" && request.path == kLogPath) bodies.push_back(request.body);
  }
  return bodies;
}

}  // namespace services
