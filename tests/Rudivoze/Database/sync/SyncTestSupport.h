// Helpers for the sync engine tests: nodes from JSON text, a listen provider
// that records starts and stops, and readable summaries of events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FSyncTree.h"
#include "os/foundation/JSON.h"

namespace synctest {

// Fragments are allowed so that a bare value such as 5, "b" or null can be a whole document; the
// tests use these for leaves and deletions.
inline FNodePtr node(const std::string& json) {
  os::JSONReadOptions options;
  options.allowFragments = true;
  return FSnapshotUtilities::nodeFrom(os::JSON::parse(json, options));
}

inline FPathPtr path(const std::string& p) {
  return FPath::pathWithString(p);
}

// Without params this is the default query, the kind that listens without a tag.
inline FQuerySpecPtr query(const std::string& p, FQueryParamsPtr params = nullptr) {
  return std::make_shared<const FQuerySpec>(path(p),
                                            params ? params : FQueryParams::defaultInstance());
}

struct ListenLog {
  struct Start {
    FQuerySpecPtr query;
    std::optional<int64_t> tag;
    // Kept so that a test can give the server's answer later, with "ok" or an error status.
    FListenCompletion onComplete;
  };
  std::vector<Start> starts;
  std::vector<std::pair<FQuerySpecPtr, std::optional<int64_t>>> stops;
};

inline FListenProvider recordingProvider(const std::shared_ptr<ListenLog>& log) {
  FListenProvider provider;
  // Captures the shared pointer by value, so the log lives at least as long as the provider.
  // Starting a listen returns no events, so whatever a test sees comes from the tree itself.
  provider.startListening = [log](const FQuerySpecPtr& q, std::optional<int64_t> tag,
                                  const std::shared_ptr<FSyncTreeHash>&,
                                  const FListenCompletion& done) {
    log->starts.push_back({q, tag, done});
    return std::vector<FEventPtr>{};
  };
  provider.stopListening = [log](const FQuerySpecPtr& q, std::optional<int64_t> tag) {
    log->stops.emplace_back(q, tag);
  };
  return provider;
}

// The type is used directly as the index, so the names must stay in the order of the event type
// values, and type must be 0 to 4.
inline const char* typeName(int64_t type) {
  static const char* names[] = {"added", "removed", "changed", "moved", "value"};
  return names[type];
}

// "value / {json}", "added a (prev) 1", "cancel /a".
inline std::string describe(const FEventPtr& event) {
  // Has to come before the cast: static_cast does not check that the event really carries data.
  if (event->isCancelEvent()) return "cancel " + event->path()->toString();
  const auto& data = static_cast<const FDataEvent&>(*event);
  std::string s = typeName(data.eventType());
  if (data.eventType() == FIRDataEventTypeValue) {
    s += " " + data.snapshot().path->toString();
  } else {
    s += " " + data.snapshot().key().value_or("?");
    // A first child has no previous name and the part is left out: "added x 1", but "added y <x>
    // 2".
    if (data.prevName()) s += " <" + *data.prevName() + ">";
  }
  os::JSONWriteOptions options;
  options.fragmentsAllowed = true;
  return s + " " + os::JSON::write(data.snapshot().node()->valForExport(true), options);
}

inline std::vector<std::string> describe(const std::vector<FEventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

inline FEventRegistrationPtr valueRegistration(uint64_t handle, bool withCancel = true) {
  // The empty block stands for a listener that did not ask to hear about cancellation.
  return std::make_shared<FValueEventRegistration>(
      handle, [](const FEventSnapshot&) {},
      withCancel ? FCancelEventBlock([](const os::ErrorPtr&) {}) : FCancelEventBlock());
}

inline FEventRegistrationPtr childRegistration(uint64_t handle) {
  std::map<int64_t, FChildEventBlock> callbacks;
  // Types 0 to 3 are the child events; 4 is the value event and gets no callback here.
  for (int64_t t = 0; t < 4; ++t) callbacks[t] = [](const FEventSnapshot&, const auto&) {};
  return std::make_shared<FChildEventRegistration>(handle, callbacks, [](const os::ErrorPtr&) {});
}

}  // namespace synctest
