#include "os/foundation/RemoteNotificationRegistration.h"

#include <mutex>
#include <random>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"

namespace os {
namespace {

constexpr size_t kTokenLength = 32;

std::mutex& registrationMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

std::string tokenPath() {
  return FileManager::join(Container::library(), "apns-device-token");
}

}  // namespace

void RemoteNotificationRegistration::registerForRemoteNotifications(Completion completion) {
  Data token;
  ErrorPtr error;
  {
    std::lock_guard lock(registrationMutex());
    auto stored = FileManager::readFile(tokenPath());
    if (stored && stored->size() == kTokenLength) {
      token = *stored;
    } else {
      std::random_device device;
      token.resize(kTokenLength);
      for (auto& b : token) b = static_cast<uint8_t>(device() & 0xFF);
      if (!FileManager::writeAtomically(tokenPath(), token, &error, 0600)) token.clear();
    }
  }
  if (!completion) return;
  dispatch::asyncMain([completion, token, error] { completion(token, error); });
}

void RemoteNotificationRegistration::unregisterForRemoteNotifications() {
  std::lock_guard lock(registrationMutex());
  if (FileManager::exists(tokenPath())) FileManager::remove(tokenPath());
}

bool RemoteNotificationRegistration::isRegisteredForRemoteNotifications() {
  std::lock_guard lock(registrationMutex());
  return FileManager::exists(tokenPath());
}

}  // namespace os
