#include "os/foundation/RemoteNotificationRegistration.h"

#include <cerrno>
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
Found<HeldFolder> tokenFolder() {
  return HeldFolder::open(Container::library());
}

// What could not be looked at or read now (an I/O error, no memory, no
// descriptor left) is named in one line and kept as it is: no token is
// made over it and nothing is removed, and the next call looks again.
template <typename T>
void sayUnread(const std::string& path, const Found<T>& found) {
  const int code = found.code();
  std::fprintf(
      stderr,
      "notifications: the device token %s cannot be looked at now (%s); it is kept as "
      "it is\n",
      Strings::escapingStrayBytes(path).c_str(),
      Strings::escapingStrayBytes(code != 0 ? std::strerror(code) : found.reason()).c_str());
}

// What stands at the token's name when it is not the app's own file (a
// link, a FIFO, a folder, a file another name shares) is moved aside, as
// it is, and named in one line: nothing of it is read, used or removed.
// False (and `failure`) when it stays there.
bool setTokenAside(const HeldFolder& library, const std::string& kind,
                   ErrorPtr* failure = nullptr) {
  ErrorPtr error;
  const std::string path = library.pathOf(kTokenFile);
  if (auto movedTo = moveAsideAt(library.fd(), kTokenFile, path, &error)) {
    std::fprintf(stderr,
                 "notifications: the device token %s was %s, not a file of the app's own; it is "
                 "moved aside, as it was, to %s\n",
                 Strings::escapingStrayBytes(path).c_str(), kind.c_str(),
                 Strings::escapingStrayBytes(*movedTo).c_str());
    return true;
  }
  if (posixCode(error) == ENOENT) return true;  // gone meanwhile
  {
    std::fprintf(stderr,
                 "notifications: the device token %s is %s, not a file of the app's own, and "
                 "cannot be moved aside (%s); it is left as it is\n",
                 Strings::escapingStrayBytes(path).c_str(), kind.c_str(),
                 std::strerror(posixCode(error)));
  }
  if (failure) *failure = error;
  return false;
}

}  // namespace

void RemoteNotificationRegistration::registerForRemoteNotifications(Completion completion) {
  Data token;
  ErrorPtr error;
  {
    std::lock_guard lock(registrationMutex());
    auto library = tokenFolder();
    std::optional<Data> stored;
    bool inTheWay = false;
    if (!library.isHere()) {
      error = library.error();
    } else if (auto kind = library->kindOf(kTokenFile); kind.isHere() && !kind->empty()) {
      setTokenAside(*library, *kind);
    } else if (kind.isHere()) {
      auto read = library->readFile(kTokenFile, kTokenLength);
      if (read.isHere()) {
        stored = std::move(read).value();
      } else if (read.isNotOurs() && read.kind() == FileKind::Oversized) {
        // Longer than any token made here: not the app's own either. It is
        // moved aside like any other such entry, never written over; where
        // it cannot be moved it stays, and no token is made over it.
        inTheWay = !setTokenAside(*library, read.kind(), &error);
      } else if (read.hasFailed()) {
        sayUnread(library->pathOf(kTokenFile), read);
        error = read.error();
        inTheWay = true;
      }
    } else if (!kind.isAbsent()) {
      sayUnread(library->pathOf(kTokenFile), kind);
      error = kind.error();
      inTheWay = true;
    }
    if (stored && stored->size() == kTokenLength) {
      token = *stored;
    } else if (library.isHere() && !inTheWay) {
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
  auto library = tokenFolder();
  if (!library.isHere()) {
    if (!library.isAbsent()) sayUnread(Container::library() + "/" + kTokenFile, library);
    return;
  }
  const auto kind = library->kindOf(kTokenFile);
  if (kind.isAbsent()) return;
  if (!kind.isHere()) {
    sayUnread(library->pathOf(kTokenFile), kind);
    return;
  }
  if (!kind->empty()) {
    setTokenAside(*library, *kind);
    return;
  }
  // A file longer than any token is not one made here: moved aside, as a
  // registration moves it, never removed.
  const auto size = library->sizeOf(kTokenFile);
  if (size.isAbsent()) return;
  if (!size.isHere()) {
    sayUnread(library->pathOf(kTokenFile), size);
    return;
  }
  if (*size > kTokenLength) {
    setTokenAside(*library,
                  FileKind::oversized("a file of " + std::to_string(*size) + " bytes, more than " +
                                      std::to_string(kTokenLength)));
    return;
  }
  library->removeEntry(kTokenFile);
}

bool RemoteNotificationRegistration::isRegisteredForRemoteNotifications() {
  std::lock_guard lock(registrationMutex());
  auto library = tokenFolder();
  if (!library.isHere()) {
    if (!library.isAbsent()) sayUnread(Container::library() + "/" + kTokenFile, library);
    return false;
  }
  const auto kind = library->kindOf(kTokenFile);
  if (!kind.isHere() && !kind.isAbsent()) sayUnread(library->pathOf(kTokenFile), kind);
  return kind.isHere() && kind->empty();
}

}  // namespace os
