#include "os/foundation/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace os {

std::optional<std::string> UserFolders::home(std::string* why) {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  const uid_t uid = ::getuid();
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  for (;;) {
    rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == EINTR) continue;
    // A long entry: a larger buffer, up to a size no real entry reaches.
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  const std::string user = "user " + std::to_string(uid);
  if (rc != 0) {
    if (why) {
      *why = "HOME is not set and the user database cannot be read for " + user + ": " +
             std::strerror(rc);
    }
    return std::nullopt;
  }
  if (!found) {
    if (why) *why = "HOME is not set and the user database has no entry for " + user;
    return std::nullopt;
  }
  if (!found->pw_dir || !*found->pw_dir) {
    if (why) *why = "HOME is not set and the user database gives no home folder for " + user;
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

std::optional<std::string> UserFolders::dataHome(std::string* why) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg);
  auto home = UserFolders::home(why);
  if (!home) return std::nullopt;
  return *home + "/.local/share";
}

}  // namespace os
