#include "os/foundation/Container.h"

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "os/dispatch/Exit.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/UserFolders.h"

namespace os {
namespace {

struct State {
  std::mutex mu;
  std::string root;
  uint64_t generation = 0;
  std::vector<std::string> temporaryRoots;
  // The process is ending and its temporary roots are gone: work still
  // running must not make them again.
  std::atomic<bool> temporaryRootsRemoved{false};
};

State& state() {
  static State* s = new State;  // outlives static destructors that may still log/write
  return *s;
}

// The user's data folder; with no home at all there is none, and no shared
// folder stands in for it.
std::string defaultRoot() {
  std::string why;
  auto dataHome = UserFolders::dataHome(&why);
  if (!dataHome) throw std::runtime_error("no folder for the app's data: " + why);
  return *dataHome + "/morvi";
}

void removeTemporaryRoots() {
  State& s = state();
  std::lock_guard lock(s.mu);
  // From here no folder is made in them again (see ensure() and
  // FileManager::createDirectories). Each is first moved aside in one step:
  // work still running can then add nothing to it while it is removed.
  // The list stays, for inRemovedTemporaryRoot().
  s.temporaryRootsRemoved.store(true);
  for (const auto& r : s.temporaryRoots) {
    std::error_code ec;
    const std::string aside = r + ".removed";
    std::filesystem::rename(r, aside, ec);
    std::filesystem::remove_all(ec ? r : aside, ec);
  }
}

std::string ensure(const std::string& path) {
  if (state().temporaryRootsRemoved.load()) return path;
  FileManager::createPrivateDirectories(path);
  return path;
}

}  // namespace

void Container::setRoot(const std::string& path) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.root = std::filesystem::absolute(path).lexically_normal().string();
  if (s.root.size() > 1 && s.root.back() == '/') s.root.pop_back();
  ++s.generation;
}

std::string Container::useTemporaryRoot() {
  const char* tmpdir = getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/morvi-container-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  std::string root(buf.data());
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    // Temporary containers are test scratch space: gone when the process ends.
    if (s.temporaryRoots.empty()) {
      os::dispatch::addEndStep("foundation.temporaryRoots", removeTemporaryRoots);
    }
    s.temporaryRoots.push_back(root);
  }
  setRoot(root);
  return root;
}

bool Container::inRemovedTemporaryRoot(const std::string& path) {
  State& s = state();
  if (!s.temporaryRootsRemoved.load()) return false;
  std::lock_guard lock(s.mu);
  for (const auto& r : s.temporaryRoots) {
    if (path.compare(0, r.size(), r) == 0 && (path.size() == r.size() || path[r.size()] == '/')) {
      return true;
    }
  }
  return false;
}

std::string Container::root() {
  State& s = state();
  std::string r;
  {
    std::lock_guard lock(s.mu);
    if (s.root.empty()) s.root = defaultRoot();
    r = s.root;
  }
  return ensure(r);
}

std::string Container::documents() {
  return ensure(root() + "/Documents");
}
std::string Container::library() {
  return ensure(root() + "/Library");
}
std::string Container::caches() {
  return ensure(root() + "/Library/Caches");
}
std::string Container::applicationSupport() {
  return ensure(root() + "/Library/Application Support");
}
std::string Container::preferences() {
  return ensure(root() + "/Library/Preferences");
}
std::string Container::tmp() {
  return ensure(root() + "/tmp");
}

uint64_t Container::generation() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.generation;
}

}  // namespace os
