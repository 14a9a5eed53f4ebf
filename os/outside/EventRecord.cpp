#include "os/outside/EventRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "os/foundation/Base64.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"

namespace os::outside {

std::string outsideLogDirectory() {
  return FileManager::join(Container::caches(), "outside");
}

Value jsonSafe(const Value& value) {
  switch (value.type()) {
    case Value::Type::Date:
      return Value(value.getDate()->iso8601(true));
    case Value::Type::Data:
      return Value(Base64::encode(*value.getData()));
    case Value::Type::Double: {
      double d = value.asDouble();
      return d == d && d - d == 0 ? value : Value(value.description());
    }
    case Value::Type::Array: {
      Array out;
      for (const auto& v : *value.getArray()) out.push_back(jsonSafe(v));
      return Value(std::move(out));
    }
    case Value::Type::Dictionary: {
      Dictionary out;
      for (const auto& [k, v] : *value.getDictionary()) out[k] = jsonSafe(v);
      return Value(std::move(out));
    }
    default:
      return value;
  }
}

namespace {

// One appender at a time in the process: a line cut short is cut back to
// where the file ended before it, which no other line may have moved.
std::mutex& appendMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

bool cannotAppend(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "outside: cannot append a record to %s: %s\n",
               os::Strings::escapingStrayBytes(path).c_str(),
               os::Strings::escapingStrayBytes(reason).c_str());
  return false;
}

// The container's folder the stand-ins write into, below its root.
constexpr const char* kOutsideFolder = "Library/Caches/outside";

// The folder the stand-ins write into, held open from the first record of
// a container (its claim) until the container changes: every record file
// is reached through it, so the folder renamed or exchanged for another
// one meanwhile changes nothing about where lines go. Never destroyed: a
// worker may append while the process ends. Used with appendMutex() held.
struct ClaimedFolder {
  std::optional<HeldFolder> held;
  uint64_t generation = 0;
};
ClaimedFolder& claimed() {
  static auto* folder = new ClaimedFolder;
  return *folder;
}

// The claimed folder's descriptor when it is the claim of the container of
// `generation` and still a folder of the container (not removed: a folder
// exchanged or renamed is still ours and is kept), else -1.
int heldFolder(uint64_t generation) {
  const ClaimedFolder& folder = claimed();
  if (!folder.held || folder.generation != generation) return -1;
  struct stat st {};
  if (::fstat(folder.held->fd(), &st) != 0 || st.st_nlink == 0) return -1;
  return folder.held->fd();
}

// Holds `opened` (the folder just claimed) as the claim of `generation`,
// unless another thread's claim of it is held meanwhile (`opened` is then
// closed); answers the descriptor of the one held.
int hold(HeldFolder opened, uint64_t generation) {
  ClaimedFolder& folder = claimed();
  if (const int held = heldFolder(generation); held >= 0) return held;
  folder.held = std::move(opened);
  folder.generation = generation;
  return folder.held->fd();
}

// Record files that were not the app's own and could not be moved aside:
// named once, then their lines are lost without another word. Never
// destroyed: a worker may append while the process ends.
std::set<std::string>& namedOnce() {
  static auto* named = new std::set<std::string>;
  return *named;
}

// The record file `name` of the open folder, the app's own: what stands
// there that is not (a link, a FIFO, a file another name shares, a
// folder) is moved aside, as it is, and named in one line; then a file of
// the app's own is made in its place. Called with appendMutex() held.
std::optional<OwnFile> openRecordFile(int folder, const std::string& name, const std::string& path,
                                      std::string* reason) {
  auto found = OwnFile::openAt(folder, name, OwnFile::Access::Append, path, 0644);
  if (found.isHere()) return std::move(found).value();
  // Absent (the folder removed meanwhile) or failed (an I/O error, no
  // descriptor left): the line is lost, and said so with the system's
  // reason; the next record opens the file again.
  if (!found.isNotOurs()) {
    *reason = found.reason().empty() ? "cannot open" : found.reason();
    return std::nullopt;
  }
  const std::string kind = found.kind();
  ErrorPtr moveError;
  auto movedTo = moveAsideAt(folder, name, path, &moveError);
  if (!movedTo) {
    *reason = kind + ", not a file of the app's own, and it cannot be moved aside: " +
              std::strerror(posixCode(moveError));
    if (!namedOnce().insert(path).second) reason->clear();
    return std::nullopt;
  }
  std::fprintf(stderr,
               "outside: %s was %s, not a file of the app's own; it is moved aside, as it was, "
               "to %s\n",
               os::Strings::escapingStrayBytes(path).c_str(), kind.c_str(),
               os::Strings::escapingStrayBytes(*movedTo).c_str());
  found = OwnFile::openAt(folder, name, OwnFile::Access::Append, path, 0644);
  if (found.isHere()) return std::move(found).value();
  *reason = found.reason().empty() ? "cannot open" : found.reason();
  return std::nullopt;
}

}  // namespace

bool appendRecord(const std::string& name, const EventRecord& record) {
  const std::string path = FileManager::join(outsideLogDirectory(), name);
  Dictionary line{{"kind", Value(record.kind)}, {"time", Value(record.time)}};
  if (record.kind == "start") {
    line["token"] = Value(record.name);
  } else if (record.kind == "openURL") {
    line["url"] = Value(record.name);
  } else if (!record.name.empty()) {
    line["event"] = Value(record.name);
  }
  line["payload"] = jsonSafe(record.payload);
  ErrorPtr error;
  std::string text = JSON::write(Value(std::move(line)), {}, &error);
  if (error || text.empty()) {
    return cannotAppend(path, error ? error->localizedDescription() : "no JSON text");
  }
  text.push_back('\n');
  // The folder is claimed once (reached from the container's root, folder
  // by folder, never following a link), outside the lock, and held; the
  // record file is the entry of that very folder.
  const uint64_t generation = Container::generation();
  std::unique_lock lock(appendMutex());
  int folder = heldFolder(generation);
  if (folder < 0) {
    lock.unlock();
    auto opened = Container::openFolder(kOutsideFolder);
    if (!opened.isHere()) {
      return cannotAppend(path, opened.reason().empty() ? "no folder" : opened.reason());
    }
    lock.lock();
    folder = hold(std::move(opened).value(), generation);
  }
  std::string why;
  auto file = openRecordFile(folder, name, path, &why);
  if (!file) return why.empty() ? false : cannotAppend(path, why);
  const int fd = file->fd();
  // A line is written whole or not at all: what a write that stops short
  // (a full disk) left is cut off again.
  struct stat before {};
  int reason = ::fstat(fd, &before) != 0 ? errno : 0;
  size_t written = 0;
  while (reason == 0 && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      reason = errno;
    } else if (n == 0) {
      reason = EIO;
    }
  }
  if (reason != 0 && written > 0 && ::ftruncate(fd, before.st_size) != 0) {
    cannotAppend(path, std::string("a cut line stays: ") + std::strerror(errno));
  }
  if (::close(file->release()) != 0 && reason == 0) reason = errno;
  if (reason != 0) return cannotAppend(path, std::strerror(reason));
  return true;
}

}  // namespace os::outside
