#include "os/foundation/Container.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "os/dispatch/Exit.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"
#include "os/foundation/UserFolders.h"

namespace os {
namespace {

struct State {
  std::mutex mu;
  std::string root;
  // The root made by its path (ensure()); cleared when a root is set: from
  // then on it is reached from its held folder, made again where a claim
  // finds it gone (OwnFolder::open).
  std::string made;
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
  // From here no folder is made in them again (see ensure() and
  // FileManager::createDirectories). The list stays, for
  // inRemovedTemporaryRoot(); the folders are let go and removed outside
  // the state's lock.
  std::vector<std::string> roots;
  {
    std::lock_guard lock(s.mu);
    s.temporaryRootsRemoved.store(true);
    roots = s.temporaryRoots;
  }
  for (const auto& r : roots) {
    // Work still running reaches nothing in it through a held folder.
    forgetHeldOwnFolders(r);
    // Moved aside in one step first: work still running can then add
    // nothing to it while it is removed.
    std::error_code ec;
    const std::string aside = r + ".removed";
    std::filesystem::rename(r, aside, ec);
    const std::string gone = ec ? r : aside;
    // A store still open may add a file (its log) while the folder is
    // emptied: the removal is tried again while something is left.
    for (int round = 0; round < 5; ++round) {
      ec.clear();
      std::filesystem::remove_all(gone, ec);
      if (!ec) break;
    }
  }
}

// The root `path`, made by its path the first time it is asked for after it
// is set, not looked at again at every call: the accessors' claims hold it
// from then on (claimBelow()) and make it again where they find it gone.
std::string ensure(const std::string& path) {
  State& s = state();
  if (s.temporaryRootsRemoved.load()) return path;
  {
    std::lock_guard lock(s.mu);
    if (s.made == path) return path;
  }
  if (FileManager::createPrivateDirectories(path)) {
    std::lock_guard lock(s.mu);
    if (s.root == path) s.made = path;
  }
  return path;
}

// What stood at a folder's place, moved aside so the container can make its
// own there, in one line.
void sayMovedAside(const std::string& entry, const std::string& kind, const std::string& movedTo) {
  std::fprintf(stderr,
               "container: the folder %s was %s, not a folder of the app's own; it is moved "
               "aside, as it was, to %s\n",
               Strings::escapingStrayBytes(entry).c_str(), kind.c_str(),
               Strings::escapingStrayBytes(movedTo).c_str());
  std::fflush(stderr);
}

// The folder `relative` below the root ("" for the root), held from its
// claim: the first time it is asked for it is made and entered without
// following a link (see Container::openFolder) and held (holdOwnFolder()),
// the root first; from then on it is that very folder, opened anew,
// whatever its path names. -1 and `error` when it cannot be made.
int claimBelow(const std::string& root, const std::string& relative, const MovedAside& movedAside,
               ErrorPtr* error) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  if (const int held = openHeldOwnFolder(path); held >= 0) return held;
  if (!relative.empty()) {
    const int rootFd = claimBelow(root, "", movedAside, error);
    if (rootFd < 0) return -1;
    ::close(rootFd);
  }
  const int fd = OwnFolder::open(root, path, movedAside, error);
  if (fd >= 0) holdOwnFolder(path, fd);
  return fd;
}

// The folder `relative` below the root, claimed (see claimBelow()); answers
// its path whatever happens, as the accessors do: a folder that cannot be
// made fails where it is used.
std::string ensureBelow(const std::string& root, const std::string& relative) {
  const std::string path = root + "/" + relative;
  if (state().temporaryRootsRemoved.load()) return path;
  const int fd = claimBelow(root, relative, sayMovedAside, nullptr);
  if (fd >= 0) ::close(fd);
  return path;
}

}  // namespace

void Container::setRoot(const std::string& path) {
  State& s = state();
  std::string root = std::filesystem::absolute(path).lexically_normal().string();
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string before;
  {
    std::lock_guard lock(s.mu);
    before = s.root;
    s.root = root;
    s.made.clear();
    ++s.generation;
  }
  // A root set (again) is claimed anew: the folders held for the one
  // before are let go.
  if (!before.empty()) forgetHeldOwnFolders(before);
  // The app's own paths below it are walked from it, step by step.
  addOwnRoot(root);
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
  bool chosenNow = false;
  {
    std::lock_guard lock(s.mu);
    if (s.root.empty()) {
      s.root = defaultRoot();
      chosenNow = true;
    }
    r = s.root;
  }
  if (chosenNow) addOwnRoot(r);
  return ensure(r);
}

std::string Container::documents() {
  return ensureBelow(root(), "Documents");
}
std::string Container::library() {
  return ensureBelow(root(), "Library");
}
std::string Container::caches() {
  return ensureBelow(root(), "Library/Caches");
}
std::string Container::applicationSupport() {
  return ensureBelow(root(), "Library/Application Support");
}
std::string Container::preferences() {
  return ensureBelow(root(), "Library/Preferences");
}
std::string Container::tmp() {
  return ensureBelow(root(), "tmp");
}

Found<HeldFolder> Container::openFolder(const std::string& relative) {
  const std::string r = root();
  const std::string path = relative.empty() ? r : r + "/" + relative;
  if (state().temporaryRootsRemoved.load() && inRemovedTemporaryRoot(path)) {
    return Found<HeldFolder>::absent(makeError(
        "NSCocoaErrorDomain", 4,
        Dictionary{{kFilePathErrorKey, Value(path)},
                   {kPOSIXErrorCodeKey, Value(int64_t{ENOENT})},
                   {kLocalizedDescriptionKey, Value("Could not make the folder \u201c" + path +
                                                    "\u201d: " + std::strerror(ENOENT))}}));
  }
  ErrorPtr error;
  const int fd = claimBelow(r, relative, sayMovedAside, &error);
  if (fd < 0) return Found<HeldFolder>::of(std::nullopt, error);
  std::optional<HeldFolder> held = HeldFolder::adopt(fd, path, &error);
  ::close(fd);
  return Found<HeldFolder>::of(std::move(held), error);
}

uint64_t Container::generation() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.generation;
}

}  // namespace os
