// ANSActivity: keeps the process alive while queued work is pending: a
// process activity, and with the termination-disabling options (0x4000 or
// 0x8000) also a background task of the application. end() (or release)
// ends both; ending twice does nothing more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "os/foundation/Application.h"

class ANSActivity : public std::enable_shared_from_this<ANSActivity> {
 public:
  static std::shared_ptr<ANSActivity> beginActivity(const std::string& reason, uint64_t options,
                                                    std::function<void()> expirationHandler);
  static std::shared_ptr<ANSActivity> beginActivity(const std::string& reason, uint64_t options);
  static void performActivity(const std::string& reason, uint64_t options,
                              const std::function<void()>& block);
  // 0 when the process has no activities.
  static uint64_t beginActivityIfAvailable(const std::string& reason, uint64_t options);

  ANSActivity(uint64_t processToken, uint64_t options, std::string reason,
              os::BackgroundTaskIdentifier backgroundTaskIdentifier);
  ~ANSActivity();
  os::BackgroundTaskIdentifier beginBackgroundTaskWithName(const std::string& name,
                                                           std::function<void()> expirationHandler);
  void end();
  static std::shared_ptr<os::Application> sharedAppInstance();
  static bool supportsBackgroundTasks() { return true; }
  void endAndInvalidateBackgroundTask();
  void endAndInvalidateInternalActivity();

  uint64_t processInfoToken() const;
  uint64_t options() const { return options_; }
  const std::string& reason() const { return reason_; }
  os::BackgroundTaskIdentifier backgroundTaskIdentifier() const;

 private:
  mutable std::mutex mu_;
  uint64_t processInfoToken_;
  uint64_t options_;
  std::string reason_;
  os::BackgroundTaskIdentifier backgroundTaskIdentifier_;
};
