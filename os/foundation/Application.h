// os::Application: the application object as the client libraries need it,
// without the UI (the UI toolkit builds its application on this).
//
//  - Application state moves Active <-> Inactive <-> Background. Each step
//    posts its standard notification on NotificationCenter::defaultCenter()
//    with the application as sender, synchronously on the calling thread:
//    Active->Inactive "UIApplicationWillResignActiveNotification",
//    Inactive->Background "UIApplicationDidEnterBackgroundNotification",
//    Background->Inactive "UIApplicationWillEnterForegroundNotification",
//    Inactive->Active "UIApplicationDidBecomeActiveNotification".
//    setApplicationState() walks through the intermediate state, so going
//    from Active to Background posts both resign and enter-background.
//  - The state starts Inactive; didFinishLaunching() posts
//    "UIApplicationDidFinishLaunchingNotification", terminate() posts
//    "UIApplicationWillTerminateNotification".
//  - Background tasks: beginBackgroundTask() answers a fresh identifier, never
//    kInvalidBackgroundTask; endBackgroundTask() of an unknown identifier does
//    nothing. expireBackgroundTasks() (the system's time running out; tests)
//    calls the expiration handler of every outstanding task on the calling
//    thread; the handler is expected to end its task, and a task it leaves
//    running stays outstanding.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "os/foundation/Value.h"

namespace os {

inline constexpr const char* kApplicationDidFinishLaunchingNotification =
    "UIApplicationDidFinishLaunchingNotification";
inline constexpr const char* kApplicationWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr const char* kApplicationDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kApplicationWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kApplicationDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kApplicationWillTerminateNotification =
    "UIApplicationWillTerminateNotification";

enum class ApplicationState { Active, Inactive, Background };

using BackgroundTaskIdentifier = uint64_t;
inline constexpr BackgroundTaskIdentifier kInvalidBackgroundTask = 0;

class Application {
 public:
  static std::shared_ptr<Application> sharedApplication();
  // Tests: a fresh shared application (state Inactive, no tasks).
  static void resetSharedApplication();

  Application();
  virtual ~Application();

  ApplicationState applicationState() const;
  void setApplicationState(ApplicationState state);

  void didFinishLaunching(Dictionary launchOptions = {});
  void terminate();

  BackgroundTaskIdentifier beginBackgroundTask(std::string name,
                                               std::function<void()> expirationHandler);
  void endBackgroundTask(BackgroundTaskIdentifier identifier);
  size_t backgroundTaskCount() const;
  void expireBackgroundTasks();

 private:
  struct Task {
    std::string name;
    std::function<void()> expirationHandler;
  };
  void post(const char* name, Dictionary userInfo = {});

  mutable std::mutex mu_;
  ApplicationState state_ = ApplicationState::Inactive;
  BackgroundTaskIdentifier nextTask_ = 1;
  std::map<BackgroundTaskIdentifier, Task> tasks_;
};

}  // namespace os
