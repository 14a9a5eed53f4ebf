#include "platform/core/DUVEdoAssociationRegistration.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "os/foundation/Error.h"

namespace {

constexpr const char* kReenteringException =
    "Reentering registeredObjectWithHost:key:creationBlock: not allowed";

struct Entry {
  bool creating = false;  // the placeholder while the block runs
  std::shared_ptr<void> object;
};
using Associations = std::map<std::string, Entry>;

// Re-entrant by design: the creation block runs with it held, so that one
// object is made per host and key, and it may register objects of its own
// (the same key again is refused with kReenteringException).
std::recursive_mutex gMutex;
// Never destroyed: threads may still use it while the process exits.
std::map<std::weak_ptr<const void>, Associations, std::owner_less<std::weak_ptr<const void>>>&
gHosts() {
  static auto* p = new std::map<std::weak_ptr<const void>, Associations,
                                std::owner_less<std::weak_ptr<const void>>>;
  return *p;
}

void dropExpiredHosts() {
  for (auto it = gHosts().begin(); it != gHosts().end();)
    it = it->first.expired() ? gHosts().erase(it) : std::next(it);
}

}  // namespace

std::shared_ptr<void> DUVEdoAssociationRegistration::registeredObjectWithHost(
    const std::shared_ptr<const void>& host, const std::string& key,
    const std::function<std::shared_ptr<void>()>& creationBlock) {
  std::lock_guard<std::recursive_mutex> lock(gMutex);
  dropExpiredHosts();
  std::weak_ptr<const void> hostKey = host;
  Associations& associations = gHosts()[hostKey];
  if (auto it = associations.find(key); it != associations.end()) {
    if (it->second.creating) {
      char hostText[32];
      std::snprintf(hostText, sizeof hostText, "%p", host.get());
      os::raise(kReenteringException, "host: %s key: %s", hostText, key.c_str());
    }
    return it->second.object;
  }
  associations[key].creating = true;
  std::shared_ptr<void> object;
  try {
    object = creationBlock ? creationBlock() : nullptr;
  } catch (...) {
    gHosts()[hostKey].erase(key);
    throw;
  }
  // Look the host up again: the block may have added hosts (and so moved nodes
  // of the map's tree, though references into std::map stay valid).
  Associations& after = gHosts()[hostKey];
  if (object) {
    after[key] = Entry{false, object};
  } else {
    after.erase(key);
  }
  return object;
}
