// Screens against the loopback database over TLS: the default app
// configured with the loopback server's address (its authority trusted by
// the websocket transport), torn down with its repos, and a wait for real
// I/O that moves the virtual clock along.
#pragma once

#include <chrono>

#include "Rudivoze/Database/api/FIRDatabase.h"
#include "Rudivoze/Database/api/FIRDatabaseComponent.h"
#include "Rudivoze/Database/core/FRepoManager.h"
#include "Rudivoze/Database/realtime/FWebSocketConnection.h"
#include "platform/core/FIROptions.h"
#include "tests/Rudivoze/Database/LoopbackDatabase.h"
#include "tests/app/ScreenTestSupport.h"

namespace app::testing {

class DatabaseScreenTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    db.start();
    FWebSocketTransportOptions transport;
    transport.extraCAFile = db.ca->certificateFile();
    FWebSocketTransportOptions::setCurrent(transport);
    DUVEdo::resetForTesting();
    FIRDatabaseComponent::registerDatabaseLibrary();
    auto options = FIROptions::initWithRarivuAppID("1:1:ios:1", "123");
    options->setDatabaseURL("https://" + db.host());
    DUVEdo::configureWithOptions(options);
  }
  void TearDown() override {
    auto config = FIRDatabase::database()->config();
    ScreenTest::TearDown();
    FRepoManager::disposeRepos(config);
    FIRDatabaseQuery::sharedQueue()->sync([] {});
    time.runUntilIdle();
    DUVEdo::resetForTesting();
    FWebSocketTransportOptions::setCurrent({});
  }
  // Real I/O: runs the queues until `done` holds, capped in real time. The
  // virtual clock moves only as far as real time has gone, so a timer that
  // guards real I/O (the connection's connect limit) never fires before
  // the I/O had its time, however slow the machine.
  template <class F>
  bool waitFor(F done) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    auto last = Clock::now();
    while (!done()) {
      if (Clock::now() > deadline) return false;
      os::dispatch::waitUntil(done, 0.02);
      const auto now = Clock::now();
      time.advance(std::chrono::duration<double>(now - last).count());
      last = now;
    }
    return true;
  }
  // The database's namespace (the first label of its host).
  std::string databaseNamespace() const { return db.host().substr(0, db.host().find('.')); }

  morvi_test::LoopbackDatabase db;
};

}  // namespace app::testing
