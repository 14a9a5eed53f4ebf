// Test support for cases that run the database client in a child process
// of their own (killed, or expected to survive damage): the parent hands
// its container, its loopback server and what the case adds through one
// environment variable; the child speaks to the parent in lines "@TEXT"
// on its standard output (the test runner's own lines are kept aside for a
// failure's message).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "os/net/Resolver.h"
#include "tests/Rudivoze/Database/api/ApiTestSupport.h"

namespace morvi_test {

// What a child process reports, one line at a time.
class ChildLines {
 public:
  explicit ChildLines(int fd, int seconds = 240) : fd_(fd), milliseconds_(seconds * 1000) {}
  // The next "@" line without its "@"; "stalled" or "ended" when none came.
  std::string next() {
    for (;;) {
      const size_t pos = buffer_.find('\n');
      if (pos != std::string::npos) {
        std::string line = buffer_.substr(0, pos);
        buffer_.erase(0, pos + 1);
        if (line.rfind('@', 0) == 0) return line.substr(1);
        if (runner_.size() < 8192) runner_ += line + "\n";
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, milliseconds_) <= 0) return "stalled";
      char chunk[4096];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "ended";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // What the child's test runner printed (its failures).
  const std::string& runner() const { return runner_; }

 private:
  int fd_;
  int milliseconds_;
  std::string buffer_;
  std::string runner_;
};

// A line from the child to the parent (or the parent's answer on the
// child's standard input).
inline void say(const std::string& line, int fd = 1) {
  const std::string text = "@" + line + "\n";
  if (write(fd, text.data(), text.size()) < 0) std::abort();
}

// The parent's side of the setting: one environment variable for each
// value, each passed whole (a path may hold a space, a tab or any other
// letter): VARIABLE=root, VARIABLE_HOST, VARIABLE_CA_FILE,
// VARIABLE_HOSTS_FILE, and VARIABLE_EXTRA_COUNT with VARIABLE_EXTRA_0 ...
inline std::vector<std::string> childSetting(const char* variable, const std::string& root,
                                             const LoopbackDatabase& db, const std::string& host,
                                             const std::vector<std::string>& extra = {}) {
  const std::string name = variable;
  std::vector<std::string> setting = {
      name + "=" + root,
      name + "_HOST=" + host,
      name + "_CA_FILE=" + db.ca->certificateFile(),
      name + "_HOSTS_FILE=" + db.hostsFile,
      name + "_EXTRA_COUNT=" + std::to_string(extra.size()),
  };
  for (size_t i = 0; i < extra.size(); ++i) {
    setting.push_back(name + "_EXTRA_" + std::to_string(i) + "=" + extra[i]);
  }
  return setting;
}

// The child's side: the parent's setting, with this process pointed at the
// parent's container, server and authority; nullopt when this process is
// no child.
struct ParentSetting {
  std::string root;
  std::string host;
  std::vector<std::string> extra;
};

inline std::optional<ParentSetting> adoptParentSetting(const char* variable) {
  const char* root = std::getenv(variable);
  if (!root) return std::nullopt;
  const std::string name = variable;
  const auto value = [&](const std::string& suffix) {
    const char* v = std::getenv((name + suffix).c_str());
    return std::string(v ? v : "");
  };
  ParentSetting setting;
  setting.root = root;
  setting.host = value("_HOST");
  const long extras = std::strtol(value("_EXTRA_COUNT").c_str(), nullptr, 10);
  for (long i = 0; i < extras; ++i) setting.extra.push_back(value("_EXTRA_" + std::to_string(i)));
  os::Container::setRoot(setting.root);
  os::net::Resolver::setHostsFile(value("_HOSTS_FILE"));
  FWebSocketTransportOptions transport;
  transport.extraCAFile = value("_CA_FILE");
  FWebSocketTransportOptions::setCurrent(transport);
  return setting;
}

// A database with its disk cache, under `session`, on the server at `host`.
inline std::shared_ptr<FIRDatabase> openPersistentDatabase(
    const std::string& host, const std::string& session,
    std::shared_ptr<FIRDatabaseConfig>* madeConfig = nullptr) {
  auto info = std::make_shared<FRepoInfo>(host, true, kNamespace);
  info->clearInternalHostCache();
  auto config = std::make_shared<FIRDatabaseConfig>(
      session, std::make_shared<FIRNoopAuthTokenProvider>(FIRDatabaseQuery::sharedQueue()));
  config->setPersistenceEnabled(true);
  if (madeConfig) *madeConfig = config;
  return std::make_shared<FIRDatabase>(std::weak_ptr<DUVEdo>(), info, config);
}

}  // namespace morvi_test
