// "q" and "n": a listen on a path with query parameters (and a tag for a
// filtered view) starts with the current data unless the client's hash
// shows it holds it already; an unlisten ends it.
#include "services/database/DatabaseMessages.h"
#include "services/database/DatabaseSession.h"

namespace services::dbserver {

void Session::handleListen(int64_t r, const std::string& action, const os::Value& body,
                           DropAt dropPoint) {
  Segments path = split(body["p"].asString());
  if (action == "n") {
    std::string q = queryOf(body["q"]);
    std::erase_if(listens,
                  [&](const Listen& o) { return o.path == path && queryOf(o.query) == q; });
    return reply(r, "ok", {}, dropPoint);
  }
  if (!st->allowed(ns, path, false, token.has_value()))
    return reply(r, "permission_denied", "Permission denied", dropPoint);
  Listen l{path, body["q"], std::nullopt};
  if (const os::Value* t = body.find("t")) l.tag = t->asInt64();
  std::erase_if(listens, [&](const Listen& o) {
    return o.path == l.path && queryOf(o.query) == queryOf(l.query);
  });
  listens.push_back(l);
  // The stored tree is read in place (it may be large); only a query's
  // view of it is a tree of its own.
  const os::Value& stored = getAt(st->trees[ns], path);
  os::Value queried;
  if (l.tag) queried = applyQuery(stored, l.query);
  const os::Value& current = l.tag ? queried : stored;
  // The client's hash says whether it already holds this data. An empty
  // hash matches only data without a hash, which needs no digest to tell.
  const os::Value* h = body.find("h");
  const bool clientHolds =
      h && !current.isNull() &&
      (h->asString().empty() ? hasEmptyDataHash(current) : h->asString() == dataHash(current));
  if (!clientHolds) sendText(dataPushMessage(join(path), current, l.tag));
  reply(r, "ok", os::Dictionary{}, dropPoint);
}

}  // namespace services::dbserver
