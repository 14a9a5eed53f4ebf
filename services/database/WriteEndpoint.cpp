// "p" and "m": a put (compare-and-put when it carries a hash) and a merge.
// An applied write is recorded and pushed to every listen it concerns
// before the writer's reply goes out.
#include "services/database/DatabaseMessages.h"
#include "services/database/DatabaseSession.h"

namespace services {

// The write must already be in the tree, because two of the three kinds of push read the listen's
// value back from it. With a write at a/b, a plain listen at a gets the written data under path
// a/b, while one at a/b/c gets its own whole value.
void DatabaseServer::State::writeApplied(const std::string& ns, const dbserver::Segments& path,
                                         const os::Value& value, bool merge,
                                         const os::Value& mergeData) {
  using namespace dbserver;
  applied.push_back(os::Dictionary{{"p", join(path)}, {"d", merge ? mergeData : value}});
  const os::Value& tree = trees[ns];
  for (const auto& s : sessions) {
    if (s->ns != ns || !s->open || s->ended) continue;
    for (const auto& l : s->listens) {
      const bool writeBelow = isPrefix(l.path, path);
      const bool listenBelow = isPrefix(path, l.path);
      if (!writeBelow && !listenBelow) continue;
      // A tagged listen gets its query run again over its whole value, since the written data
      // alone does not show which children the query now takes in.
      if (l.tag) {
        s->sendText(dataMessage(
            os::Dictionary{{"a", "d"},
                           {"b", os::Dictionary{{"p", join(l.path)},
                                                {"d", applyQuery(getAt(tree, l.path), l.query)},
                                                {"t", *l.tag}}}}));
      } else if (writeBelow) {
        s->sendText(dataMessage(os::Dictionary{
            {"a", merge ? "m" : "d"},
            {"b", os::Dictionary{{"p", join(path)}, {"d", merge ? mergeData : value}}}}));
      } else {
        s->sendText(dataMessage(os::Dictionary{
            {"a", "d"}, {"b", os::Dictionary{{"p", join(l.path)}, {"d", getAt(tree, l.path)}}}}));
      }
    }
  }
}

namespace dbserver {

void Session::handleWrite(int64_t r, const std::string& action, const os::Value& body,
                          DropAt dropPoint) {
  Segments path = split(body["p"].asString());
  os::Value& tree = st->trees[ns];
  if (!st->allowed(ns, path, true, token.has_value()))
    return reply(r, "permission_denied", "Permission denied", dropPoint);
  if (action == "p") {
    // Without "h" the put is unconditional. A hash that differs from the stored value's ends the
    // put with the tree untouched and nothing pushed.
    if (const os::Value* h = body.find("h"); h && h->asString() != dataHash(getAt(tree, path)))
      return reply(r, "datastale", "The transaction had conflicts.", dropPoint);
    // Server values are resolved against the value still stored, so this has to come before setAt
    // replaces it.
    os::Value value = normalize(resolveServerValues(body["d"], getAt(tree, path)));
    setAt(tree, path, 0, value);
    st->writeApplied(ns, path, value, false, {});
  } else {
    const auto* d = body["d"].getDictionary();
    if (!d) return reply(r, "invalid_request", "Merge data must be an object", dropPoint);
    // mergeAt runs while the argument is built, so the tree holds the merge before writeApplied
    // reads it. Its result, not the client's dictionary, is recorded and pushed.
    st->writeApplied(ns, path, {}, true, os::Value(mergeAt(tree, path, *d)));
  }
  reply(r, "ok", {}, dropPoint);
}

}  // namespace dbserver
}  // namespace services
