/*
 * Pairs a process activity with an optional background task and gives each back at most once,
 * however often end(), the task's expiry or the destructor asks. beginActivity() takes the process
 * token first, builds the object around it, then requests a task if the options call for one. One
 * mutex guards both the token and the task identifier.
 */
#include "DurudirKit/ANSActivity.h"

#include "DurudirKit/ANSApplication.h"
#include "os/foundation/ProcessActivities.h"

namespace {
constexpr uint64_t kSuddenTerminationDisabled = 0x4000;
constexpr uint64_t kAutomaticTerminationDisabled = 0x8000;
}  // namespace

uint64_t ANSActivity::beginActivityIfAvailable(const std::string& reason, uint64_t options) {
  return os::ProcessActivities::beginActivity(options, reason);
}

std::shared_ptr<ANSActivity> ANSActivity::beginActivity(const std::string& reason, uint64_t options,
                                                        std::function<void()> expirationHandler) {
  const uint64_t token = beginActivityIfAvailable(reason, options);
  // Starts without a task because beginBackgroundTaskWithName() relies on weak_from_this(), which
  // works only once a shared_ptr owns the object.
  auto activity = std::make_shared<ANSActivity>(token, options, reason, os::kInvalidBackgroundTask);
  // Either bit is enough: options 0x8001 masked with 0xC000 leaves 0x8000, so a task is requested.
  if (options & (kSuddenTerminationDisabled | kAutomaticTerminationDisabled)) {
    const auto identifier =
        activity->beginBackgroundTaskWithName(reason, std::move(expirationHandler));
    std::lock_guard lock(activity->mu_);
    activity->backgroundTaskIdentifier_ = identifier;
  }
  return activity;
}

std::shared_ptr<ANSActivity> ANSActivity::beginActivity(const std::string& reason,
                                                        uint64_t options) {
  return beginActivity(reason, options, [] {});
}

void ANSActivity::performActivity(const std::string& reason, uint64_t options,
                                  const std::function<void()>& block) {
  auto activity = beginActivity(reason, options);
  // Covers only what the block does before it returns. If it throws, unwinding drops the pointer
  // and the destructor ends the activity.
  if (block) block();
  activity->end();
}

ANSActivity::ANSActivity(uint64_t processToken, uint64_t options, std::string reason,
                         os::BackgroundTaskIdentifier backgroundTaskIdentifier)
    : processInfoToken_(processToken),
      options_(options),
      reason_(std::move(reason)),
      backgroundTaskIdentifier_(backgroundTaskIdentifier) {}

ANSActivity::~ANSActivity() {
  end();
}

std::shared_ptr<os::Application> ANSActivity::sharedAppInstance() {
  return ANSApplication::hostApplication()->appSharedInstance();
}

os::BackgroundTaskIdentifier ANSActivity::beginBackgroundTaskWithName(
    const std::string& name, std::function<void()> expirationHandler) {
  // Without an application object, as in an extension, the activity rests on the process token
  // alone.
  auto app = supportsBackgroundTasks() ? sharedAppInstance() : nullptr;
  if (!app) return os::kInvalidBackgroundTask;
  // The handler holds the activity weakly: a released activity has already
  // ended its task.
  std::weak_ptr<ANSActivity> weak = weak_from_this();
  return app->beginBackgroundTask(name, [weak, expirationHandler] {
    // The caller's handler runs while the task is still open; giving the task back comes last.
    if (expirationHandler) expirationHandler();
    if (auto self = weak.lock()) self->endAndInvalidateBackgroundTask();
  });
}

void ANSActivity::end() {
  endAndInvalidateBackgroundTask();
  endAndInvalidateInternalActivity();
}

void ANSActivity::endAndInvalidateBackgroundTask() {
  os::BackgroundTaskIdentifier identifier;
  {
    // Reading and clearing in one locked step lets only one of several threads see the valid
    // identifier. The application is called after unlocking, because mu_ is not recursive.
    std::lock_guard lock(mu_);
    identifier = backgroundTaskIdentifier_;
    backgroundTaskIdentifier_ = os::kInvalidBackgroundTask;
  }
  if (identifier == os::kInvalidBackgroundTask) return;
  if (auto app = os::Application::sharedApplication()) app->endBackgroundTask(identifier);
}

void ANSActivity::endAndInvalidateInternalActivity() {
  uint64_t token;
  {
    std::lock_guard lock(mu_);
    token = processInfoToken_;
    processInfoToken_ = 0;
  }
  if (token != 0) os::ProcessActivities::endActivity(token);
}

uint64_t ANSActivity::processInfoToken() const {
  std::lock_guard lock(mu_);
  return processInfoToken_;
}

os::BackgroundTaskIdentifier ANSActivity::backgroundTaskIdentifier() const {
  std::lock_guard lock(mu_);
  return backgroundTaskIdentifier_;
}
