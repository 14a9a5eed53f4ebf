// "o", "om" and "oc": writes the server keeps for a connection and applies
// when it ends (a put, a merge), and their cancellation below a path.
#include "services/database/DatabaseSession.h"

namespace services::dbserver {

void Session::handleOnDisconnect(int64_t r, const std::string& action, const os::Value& body,
                                 DropAt dropPoint) {
  Segments path = split(body["p"].asString());
  if (!st->allowed(ns, path, true, token.has_value()))
    return reply(r, "permission_denied", "Permission denied", dropPoint);
  if (action == "oc") {
    std::erase_if(onDisconnect,
                  [&](const auto& op) { return isPrefix(path, split(op.second["p"].asString())); });
  } else {
    onDisconnect.emplace_back(action, body);
  }
  reply(r, "ok", {}, dropPoint);
}

void Session::runOnDisconnect() {
  auto ops = std::move(onDisconnect);
  onDisconnect.clear();
  for (const auto& [action, body] : ops) {
    Segments path = split(body["p"].asString());
    os::Value& tree = st->trees[ns];
    if (action == "o") {
      os::Value value = resolveServerValues(body["d"], getAt(tree, path));
      setAt(tree, path, 0, value);
      st->writeApplied(ns, path, value, false, {});
    } else if (const auto* d = body["d"].getDictionary()) {
      st->writeApplied(ns, path, {}, true, os::Value(mergeAt(tree, path, *d)));
    }
  }
}

}  // namespace services::dbserver
