#include "os/foundation/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "os/foundation/Strings.h"

namespace os {
namespace {

// A variable naming a base folder, read as the base-directory convention
// reads it: unset or empty, it gives nothing; a relative path gives nothing
// either, and that is said once per process for each variable and value,
// with what is used instead.
struct BaseFolder {
  std::optional<std::string> absolute;  // the value, when it can be used
  std::optional<std::string> relative;  // the value, when it was ignored
};

BaseFolder readBaseFolder(const char* variable) {
  const char* value = std::getenv(variable);
  if (!value || !*value) return {};
  if (value[0] == '/') return {std::string(value), std::nullopt};
  return {std::nullopt, std::string(value)};
}

void sayIgnored(const char* variable, const std::string& value, const std::string& instead) {
  static std::mutex* mu = new std::mutex;
  static std::set<std::string>* said = new std::set<std::string>;
  {
    std::lock_guard lock(*mu);
    if (!said->insert(std::string(variable) + "=" + value).second) return;
  }
  std::fprintf(stderr,
               "folders: ignoring %s=%s: a base folder must be an absolute path; %s is used "
               "instead\n",
               variable, Strings::escapingStrayBytes(value).c_str(), instead.c_str());
}

std::string shown(const std::string& path) {
  return Strings::escapingStrayBytes(path);
}

}  // namespace

std::optional<std::string> UserFolders::home(std::string* why) {
  const BaseFolder fromEnvironment = readBaseFolder("HOME");
  if (fromEnvironment.absolute) return fromEnvironment.absolute;
  const std::string noHome =
      fromEnvironment.relative
          ? "HOME (" + shown(*fromEnvironment.relative) + ") is not an absolute path"
          : std::string("HOME is not set");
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
      *why =
          noHome + " and the user database cannot be read for " + user + ": " + std::strerror(rc);
    }
    return std::nullopt;
  }
  if (!found) {
    if (why) *why = noHome + " and the user database has no entry for " + user;
    return std::nullopt;
  }
  if (!found->pw_dir || !*found->pw_dir) {
    if (why) *why = noHome + " and the user database gives no home folder for " + user;
    return std::nullopt;
  }
  // Nor is a relative folder from the database a home.
  if (found->pw_dir[0] != '/') {
    if (why) {
      *why = noHome + " and the user database gives " + user + " the relative home folder " +
             shown(found->pw_dir);
    }
    return std::nullopt;
  }
  std::string home(found->pw_dir);
  if (fromEnvironment.relative) {
    sayIgnored("HOME", *fromEnvironment.relative, "the user database's home folder " + shown(home));
  }
  return home;
}

std::optional<std::string> UserFolders::dataHome(std::string* why) {
  const BaseFolder fromEnvironment = readBaseFolder("XDG_DATA_HOME");
  if (fromEnvironment.absolute) return fromEnvironment.absolute;
  auto home = UserFolders::home(why);
  if (!home) return std::nullopt;
  std::string data = *home + "/.local/share";
  if (fromEnvironment.relative) sayIgnored("XDG_DATA_HOME", *fromEnvironment.relative, shown(data));
  return data;
}

}  // namespace os
