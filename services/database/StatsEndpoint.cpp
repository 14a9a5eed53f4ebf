// "s": the counters a client reports, merged into what the server shows.
#include "services/database/DatabaseSession.h"

namespace services::dbserver {

void Session::handleStats(int64_t r, const std::string& action, const os::Value& body,
                          DropAt dropPoint) {
  if (const auto* c = body["c"].getDictionary())
    for (const auto& [k, v] : *c) st->stats[k] = v;
  reply(r, "ok", {}, dropPoint);
}

}  // namespace services::dbserver
