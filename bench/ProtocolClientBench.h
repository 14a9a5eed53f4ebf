// For benchmarks that drive the database protocol client directly: a
// delegate that ignores everything, and a client opened on the worker queue
// and waited for until it may send writes (aborts after 30 s).
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Rudivoze/Database/core/FPersistentConnection.h"
#include "os/dispatch/Dispatch.h"

struct BenchNullConnectionDelegate : FPersistentConnectionDelegate {
  void onDataUpdate(FPersistentConnection&, const std::string&, os::Value&&, bool,
                    std::optional<int64_t>) override {}
  void onRangeMerge(FPersistentConnection&, const std::vector<FRangeMerge>&, const std::string&,
                    std::optional<int64_t>) override {}
  void onConnect(FPersistentConnection&) override {}
  void onDisconnect(FPersistentConnection&) override {}
  void onServerInfoUpdate(FPersistentConnection&, const os::Dictionary&) override {}
};

inline std::shared_ptr<FPersistentConnection> openBenchProtocolClient(
    const std::shared_ptr<FRepoInfo>& repoInfo, const os::dispatch::QueuePtr& worker,
    const std::shared_ptr<FIRDatabaseConfig>& config,
    const std::shared_ptr<FPersistentConnectionDelegate>& delegate) {
  std::shared_ptr<FPersistentConnection> conn;
  worker->sync([&] {
    conn = FPersistentConnection::create(repoInfo, worker, config);
    conn->setDelegate(delegate);
    conn->open();
  });
  bool ready = false;
  os::dispatch::waitUntil(
      [&] {
        worker->sync([&] { ready = conn->canSendWrites(); });
        return ready;
      },
      30);
  if (!ready) std::abort();
  return conn;
}
