// Test support: a stand-in for the measurement engine as the store's event
// side sees it (APMEngineOperations): a real database and worker queue, and
// a record of what was written and logged through it. Installed for the
// lifetime of a ScopedEngine.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "measurement/runtime/APMScheduler.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEngineOperations.h"

namespace measurement_test {

class FakeEngineOperations : public APMEngineOperations {
 public:
  struct Logged {
    std::string origin;
    std::string name;
    APMObjectMap parameters;
  };

  explicit FakeEngineOperations(std::shared_ptr<APMDatabase> database)
      : database_(std::move(database)),
        scheduler_(std::make_shared<APMScheduler>("com.rarivu.measurement.test-worker")) {}

  bool isEnabled() const override { return enabled; }
  std::shared_ptr<APMDatabase> database() const override { return database_; }
  std::shared_ptr<APMScheduler> scheduler() const override { return scheduler_; }
  void writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) override {
    std::lock_guard<std::mutex> lock(mu_);
    written_.push_back(event);
  }
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const APMObjectMap& parameters) override {
    std::lock_guard<std::mutex> lock(mu_);
    logged_.push_back({origin, name, parameters});
  }
  bool isAppActive() const override { return appActive; }

  // Runs `block` on the worker queue and waits for it.
  void onWorker(std::function<void()> block) {
    scheduler_->dispatchSyncOnWorkerQueueBlockID("test", std::move(block));
  }
  // Waits until every block queued so far has run.
  void drain() {
    onWorker([] {});
  }
  // What was written (and forgets it).
  std::vector<std::shared_ptr<APMEvent>> takeWritten() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(written_, {});
  }
  std::vector<Logged> takeLogged() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(logged_, {});
  }

  bool enabled = true;
  bool appActive = false;

 private:
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMScheduler> scheduler_;
  std::mutex mu_;
  std::vector<std::shared_ptr<APMEvent>> written_;
  std::vector<Logged> logged_;
};

class ScopedEngine {
 public:
  explicit ScopedEngine(std::shared_ptr<APMDatabase> database)
      : engine(std::make_shared<FakeEngineOperations>(std::move(database))) {
    APMEngineOperations::setShared(engine);
  }
  ~ScopedEngine() {
    engine->drain();
    APMEngineOperations::setShared(nullptr);
  }
  FakeEngineOperations* operator->() const { return engine.get(); }
  std::shared_ptr<FakeEngineOperations> engine;
};

}  // namespace measurement_test
