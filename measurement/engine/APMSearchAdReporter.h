// APMSearchAdReporter: search-ad attribution. For now a call point that
// reports nothing; the search-ad work fills it in. Made by the engine only
// when its settings enable it.
#pragma once

#include <memory>

#include "os/dispatch/Dispatch.h"

class APMPersistedConfig;

class APMSearchAdReporter {
 public:
  APMSearchAdReporter(os::dispatch::QueuePtr workerQueue,
                      std::shared_ptr<APMPersistedConfig> persistedConfig);
  void setSearchAdReporterEnabled(bool enabled);
  void start();

 private:
  os::dispatch::QueuePtr workerQueue_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  bool enabled_ = false;
};
