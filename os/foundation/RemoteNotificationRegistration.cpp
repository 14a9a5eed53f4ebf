#include "os/foundation/RemoteNotificationRegistration.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"

namespace os {
namespace {

constexpr size_t kTokenLength = 32;
constexpr const char* kTokenFile = "apns-device-token";

std::mutex& registrationMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The container's Library folder, held open (made and entered from the
// root without following a link): the token is the entry of that folder.
std::optional<HeldFolder> tokenFolder(ErrorPtr* error) {
  return HeldFolder::open(Container::library(), error);
}

// What stands at the token's name when it is not the app's own file (a
// link, a FIFO, a folder, a file another name shares) is moved aside, as
// it is, and named in one line: nothing of it is read, used or removed.
void setTokenAside(const HeldFolder& library, const std::string& kind) {
  ErrorPtr error;
  const std::string path = library.pathOf(kTokenFile);
  if (auto movedTo = moveAsideAt(library.fd(), kTokenFile, path, &error)) {
    std::fprintf(stderr,
                 "notifications: the device token %s was %s, not a file of the app's own; it is "
                 "moved aside, as it was, to %s\n",
                 Strings::escapingStrayBytes(path).c_str(), kind.c_str(),
                 Strings::escapingStrayBytes(*movedTo).c_str());
  } else {
    std::fprintf(stderr,
                 "notifications: the device token %s is %s, not a file of the app's own, and "
                 "cannot be moved aside (%s); it is left as it is\n",
                 Strings::escapingStrayBytes(path).c_str(), kind.c_str(),
                 std::strerror(posixCode(error)));
  }
}

}  // namespace

void RemoteNotificationRegistration::registerForRemoteNotifications(Completion completion) {
  Data token;
  ErrorPtr error;
  {
    std::lock_guard lock(registrationMutex());
    auto library = tokenFolder(&error);
    std::optional<Data> stored;
    if (library) {
      if (auto kind = library->kindOf(kTokenFile); kind && !kind->empty()) {
        setTokenAside(*library, *kind);
      } else if (kind) {
        stored = library->readFile(kTokenFile, kTokenLength);
      }
    }
    if (stored && stored->size() == kTokenLength) {
      token = *stored;
    } else if (library) {
      std::random_device device;
      std::string bytes(kTokenLength, '\0');
      for (auto& b : bytes) b = static_cast<char>(device() & 0xFF);
      if (writeOwnFileAtomicallyAt(library->fd(), kTokenFile, library->pathOf(kTokenFile), bytes,
                                   &error, 0600)) {
        token.assign(bytes.begin(), bytes.end());
      }
    }
  }
  if (!completion) return;
  dispatch::asyncMain([completion, token, error] { completion(token, error); });
}

void RemoteNotificationRegistration::unregisterForRemoteNotifications() {
  std::lock_guard lock(registrationMutex());
  auto library = tokenFolder(nullptr);
  if (!library) return;
  const auto kind = library->kindOf(kTokenFile);
  if (!kind) return;
  if (!kind->empty()) {
    setTokenAside(*library, *kind);
    return;
  }
  library->removeEntry(kTokenFile);
}

bool RemoteNotificationRegistration::isRegisteredForRemoteNotifications() {
  std::lock_guard lock(registrationMutex());
  auto library = tokenFolder(nullptr);
  if (!library) return false;
  const auto kind = library->kindOf(kTokenFile);
  return kind && kind->empty();
}

}  // namespace os
