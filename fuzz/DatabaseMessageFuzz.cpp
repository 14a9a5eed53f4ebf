// Fuzzes a server message through the database client: the text of a data
// frame, parsed as the websocket connection parses it, handed to the
// protocol client (FPersistentConnection) of a repo whose sync tree has a
// few listeners (the whole tree, a child, ordered and limited queries), so
// that pushes ("d", "m", "rm", "c", "ac", "sd") and replies become nodes,
// merges and events.
//
// Checks: nothing the server sends crashes the client or escapes it as an
// exception. The repo never connects: it is interrupted before it opens.
// After each input the root is overwritten with null, so inputs do not
// build on each other.
#include <memory>
#include <string>

#include "Rudivoze/Database/core/FIRDatabaseConfig.h"
#include "Rudivoze/Database/core/FRepo.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/realtime/FConnection.h"
#include "Rudivoze/Database/snapshot/FIndex.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "Rudivoze/Database/sync/FEventRegistration.h"
#include "Rudivoze/Database/sync/FQueryParams.h"
#include "Rudivoze/Database/sync/FQuerySpec.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "Rudivoze/Database/utilities/FRepoInfo.h"
#include "fuzz/FuzzTarget.h"
#include "os/dispatch/Dispatch.h"
#include "os/foundation/JSON.h"

namespace fuzz_database_message {

struct Session {
  std::shared_ptr<FRepo> repo;
  std::shared_ptr<FConnection> connection;
};

FQuerySpecPtr query(const std::string& path, FQueryParamsPtr params) {
  return std::make_shared<const FQuerySpec>(FPath::pathWithString(path), std::move(params));
}

Session& session() {
  static Session* s = [] {
    morvi_fuzz::workFolder();
    auto* made = new Session;
    auto info = std::make_shared<FRepoInfo>("fuzz.invalid", true, "fuzz");
    auto config = std::make_shared<FIRDatabaseConfig>("fuzz", nullptr);
    config->setCallbackQueue(os::dispatch::Queue::serial("fuzz.callbacks"));
    const auto& worker = FRepoManager::workerQueue();
    worker->sync([&] {
      // Interrupted before its deferred set-up opens the connection.
      made->repo = FRepo::create(info, config, {});
      made->repo->interrupt();
    });
    worker->sync([&] {
      const FQueryParamsPtr& all = FQueryParams::defaultInstance();
      uint64_t handle = 1;
      auto value = [&](const FQuerySpecPtr& q) {
        made->repo->addEventRegistration(
            std::make_shared<FValueEventRegistration>(handle++, [](const FEventSnapshot&) {},
                                                      FCancelEventBlock()),
            q);
      };
      auto child = [&](const FQuerySpecPtr& q) {
        std::map<int64_t, FChildEventBlock> callbacks;
        for (int64_t t = 0; t < 4; ++t) callbacks[t] = [](const FEventSnapshot&, const auto&) {};
        made->repo->addEventRegistration(
            std::make_shared<FChildEventRegistration>(handle++, callbacks,
                                                      [](const os::ErrorPtr&) {}),
            q);
      };
      value(query("", all));
      child(query("a", all));
      // Tagged queries (tags 1, 2, 3 in this order).
      child(query("a", all->orderBy(std::make_shared<FPathIndex>(FPath::pathWithString("n")))
                           ->limitToLast(2)));
      value(query("b", all->orderBy(FValueIndex::valueIndex())->limitToFirst(3)));
      child(query("c", all->orderBy(FKeyIndex::keyIndex())
                           ->startAt(FSnapshotUtilities::nodeFrom(os::Value("b")))
                           ->limitToFirst(2)));
    });
    made->connection = FConnection::create(info, worker, std::nullopt);
    return made;
  }();
  return *s;
}

}  // namespace fuzz_database_message

MORVI_FUZZ_TARGET(database_message) {
  auto& s = fuzz_database_message::session();
  os::ErrorPtr error;
  os::Value message = os::JSON::parse(std::string(morvi_fuzz::text(data, size)), {}, &error);
  if (error) return 0;
  FRepoManager::workerQueue()->sync([&] {
    s.repo->connection()->onDataMessage(*s.connection, std::move(message));
    s.repo->onDataUpdate(*s.repo->connection(), "", os::Value(), false, std::nullopt);
  });
  return 0;
}
