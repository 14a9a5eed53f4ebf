#include "DurudirKit/ANSFileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "DurudirKit/ANSFileWriter.h"
#include "DurudirKit/ANSLogger.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/Found.h"
#include "os/foundation/OwnFile.h"

namespace {

// How often a removal that fails for now is made, and the first pause
// before it is made again (each pause four times the one before).
constexpr int kRemoveTries = 4;
constexpr std::chrono::milliseconds kRemovePause{10};

}  // namespace

bool ANSFileUtils::isAbsence(const os::ErrorPtr& error) {
  const int code = os::posixCode(error);
  return code == ENOENT || code == ENOTDIR;
}

std::optional<std::set<std::string>> ANSFileUtils::allFilesInDirectory(const std::string& directory,
                                                                       bool nameOthers) {
  std::set<std::string> out;
  if (directory.empty() || directory[0] != '/') {
    ANSLogger::sharedLogger()->log(directory +
                                   " is not a file URL, will attempt to enumerate files.");
  }
  auto entries = os::OwnFolder::list(directory);
  if (!entries.isHere()) {
    logFileFailure("Unable to read contents of", directory, entries.error());
    // Absent, it holds nothing; a listing that failed, or something else
    // than a folder there, tells nothing.
    if (entries.isAbsent()) return out;
    return std::nullopt;
  }
  for (const auto& entry : *entries) {
    const std::string path = os::FileManager::join(directory, entry.name);
    if (entry.isOwnFile()) {
      out.insert(path);
    } else if (nameOthers) {
      ANSLogger::systemLog("[Durudir] Leaving " + path + " as it is: it is " + entry.kind +
                           ", not a file of the app's own");
    }
  }
  return out;
}

void ANSFileUtils::logFileFailure(const std::string& what, const std::string& path,
                                  const os::ErrorPtr& error) {
  const std::string reason = error ? error->localizedDescription() : std::string("(null)");
  // Always said, debug mode or not: something was not done. The logger
  // escapes the line, the path and the system's reason that quotes it alike.
  ANSLogger::systemLog("[Durudir] " + what + " " + path + ": " + reason);
}

os::Found<os::HeldFolder> ANSFileUtils::folderOf(const std::string& path, std::string* name) {
  return os::HeldFolder::openHolding(path, name);
}

os::Found<os::Data> ANSFileUtils::readOwnFile(const std::string& path, uint64_t maxBytes) {
  std::string name;
  auto folder = folderOf(path, &name);
  if (!folder.isHere()) return folder.as<os::Data>();
  return folder->readFile(name, maxBytes);
}

os::Found<os::FileKind> ANSFileUtils::kindAt(const std::string& path) {
  std::string name;
  auto folder = folderOf(path, &name);
  if (!folder.isHere()) return folder.as<os::FileKind>();
  return folder->kindOf(name);
}

std::optional<os::OwnFile> ANSFileUtils::openOutput(const std::string& path, unsigned mode) {
  std::string name;
  os::ErrorPtr error;
  auto folder = folderOf(path, &name);
  if (!folder.isHere()) {
    logFileFailure("Could not write", path, folder.error());
    return std::nullopt;
  }
  auto kind = folder->kindOf(name);
  // What cannot be looked at now is not taken for nothing there: nothing
  // is made or emptied over it.
  if (!kind.isHere() && !kind.isAbsent()) {
    logFileFailure("Could not write", path, kind.error());
    return std::nullopt;
  }
  if (kind.isHere() && !kind->empty()) {
    if (*kind == "a folder") {
      ANSLogger::systemLog("[Durudir] Leaving " + path +
                           " as it is: it is a folder, not a file of the app's own");
      return std::nullopt;
    }
    auto aside = os::moveAsideAt(folder->fd(), name, path, &error);
    if (!aside) {
      logFileFailure("Could not move aside " + *kind, path, error);
      return std::nullopt;
    }
    ANSLogger::systemLog("[Durudir] " + path + " is " + *kind +
                         ", not a file of the app's own: moved aside to " + *aside);
  }
  auto file = folder->openFile(name, os::OwnFile::Access::Truncate, mode);
  if (!file.isHere()) {
    logFileFailure("Could not write", path, file.error());
    return std::nullopt;
  }
  return std::move(file).value();
}

bool ANSFileUtils::moveAsideUnlessOwn(const std::string& path) {
  std::string name;
  auto folder = folderOf(path, &name);
  // Nothing of it there: nothing in the way. A look that failed for now
  // tells nothing of what is in the way: the kit makes nothing there yet.
  if (folder.hasFailed()) {
    logFileFailure("Not making a file for now at", path, folder.error());
    return false;
  }
  if (!folder.isHere()) return true;
  auto kind = folder->kindOf(name);
  if (kind.isAbsent() || (kind.isHere() && kind->empty())) return true;
  if (!kind.isHere()) {
    logFileFailure("Not making a file for now at", path, kind.error());
    return false;
  }
  if (*kind == os::FileKind::Folder) {
    // A folder is never moved or removed as ours.
    ANSLogger::systemLog("[Durudir] Leaving " + path +
                         " as it is: it is a folder, not a file of the app's own");
    return false;
  }
  os::ErrorPtr error;
  auto aside = os::moveAsideAt(folder->fd(), name, path, &error);
  if (!aside) {
    logFileFailure("Could not move aside " + *kind, path, error);
    return false;
  }
  ANSLogger::systemLog("[Durudir] " + path + " is " + *kind +
                       ", not a file of the app's own: moved aside to " + *aside);
  return true;
}

int ANSFileUtils::unlinkOwnFile(const std::string& path) {
  std::string name;
  auto folder = folderOf(path, &name);
  if (!folder.isHere()) {
    errno = folder.code() != 0 ? folder.code() : EIO;
    return -1;
  }
  auto notOurs = [&path](const std::string& kind) {
    ANSLogger::systemLog("[Durudir] Leaving " + path + " as it is: it is " + kind +
                         ", not a file of the app's own; not removed");
    errno = kind == "a symbolic link"           ? ELOOP
            : kind == "a folder"                ? EISDIR
            : kind.rfind("a file with", 0) == 0 ? EMLINK
                                                : EINVAL;
    return -1;
  };
  auto kind = folder->kindOf(name);
  if (kind.isAbsent()) {
    errno = ENOENT;
    return -1;
  }
  if (kind.isHere() && !kind->empty()) return notOurs(*kind);
  // A first look that failed for now (an I/O error, no memory) decides
  // nothing: the removal looks at the entry again under its hidden name and
  // removes it only as a file of our own, so a file the service confirmed
  // is not left to be sent again for want of that first look.
  os::ErrorPtr error;
  if (!folder->removeEntry(name, &error)) {
    const std::string other = os::fileKind(error);
    if (!other.empty()) return notOurs(other);
    errno = os::posixCode(error) != 0 ? os::posixCode(error) : EIO;
    return -1;
  }
  return 0;
}

bool ANSFileUtils::removeOwnFile(const std::string& path) {
  // A removal that fails for now (no descriptor left, no memory, an I/O
  // error) before it took the file out of its name is made again a few
  // times: a package the service confirmed and left in place is sent again
  // at the next start. One that failed after it (the file is gone from its
  // name, under a hidden one the next start takes away) is said as failed.
  int err = 0;
  for (int tries = 1;; ++tries) {
    errno = 0;
    if (unlinkOwnFile(path) == 0) return true;
    if (errno == ENOENT) {
      if (tries == 1) return true;
      break;
    }
    err = errno;
    if (!os::failsForNow(err) || tries == kRemoveTries) break;
    std::this_thread::sleep_for(kRemovePause * (1 << (2 * (tries - 1))));
  }
  // Not ours: named already, and left.
  if (err == ELOOP || err == EISDIR || err == EMLINK || err == EINVAL) return false;
  ANSLogger::systemLog("[Durudir] Could not remove " + path + ": " + std::strerror(err));
  return false;
}

std::optional<std::set<std::string>> ANSFileUtils::filesWithExtension(
    const std::string& extension, const std::string& directory) {
  auto all = allFilesInDirectory(directory);
  if (!all) return std::nullopt;
  std::set<std::string> out;
  for (const auto& path : *all) {
    if (pathExtension(path) == extension) out.insert(path);
  }
  return out;
}

std::optional<uint64_t> ANSFileUtils::fileSizeAtURL(const std::string& path, os::ErrorPtr* error) {
  std::string name;
  auto folder = folderOf(path, &name);
  auto size = folder.isHere() ? folder->sizeOf(name) : folder.as<uint64_t>();
  if (size.isHere()) return *size;
  if (size.isAbsent()) return 0;
  size.passError(error);
  return std::nullopt;
}

os::Date ANSFileUtils::fileCreatedDateAtURL(const std::string& path, os::Date defaultDate,
                                            os::ErrorPtr* error) {
  std::string name;
  auto folder = os::HeldFolder::openHolding(path, &name);
  auto created = folder.isHere() ? folder->createdAt(name) : folder.as<double>();
  if (created.isHere()) return os::Date{*created};
  if (!created.isAbsent()) created.passError(error);
  return defaultDate;
}

std::string ANSFileUtils::lastPathComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string ANSFileUtils::pathExtension(const std::string& path) {
  const std::string name = lastPathComponent(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::string ANSFileUtils::baseName(const std::string& path) {
  const std::string name = lastPathComponent(path);
  const std::string ext = pathExtension(path);
  return ext.empty() && (name.empty() || name.back() != '.')
             ? name
             : name.substr(0, name.size() - ext.size() - 1);
}

std::string ANSFileUtils::replacingPathExtension(const std::string& path, const std::string& ext) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  return dir + baseName(path) + "." + ext;
}

namespace {

// `from` synced, renamed to `to` (beside it) and the folder synced, all
// within their folder held open: only a file of the kit's own is moved,
// and it lands in that very folder wherever the folder's path leads now.
bool renameDurablyInFolder(const std::string& from, const std::string& to, std::string* reason) {
  std::string toName;
  const std::string fromName = ANSFileUtils::lastPathComponent(from);
  os::ErrorPtr error;
  auto folder = ANSFileUtils::folderOf(to, &toName);
  if (!folder.isHere()) {
    *reason = folder.error() ? folder.reason() : std::string("(null)");
    return false;
  }
  auto file = folder->openFile(fromName, os::OwnFile::Access::Read);
  if (!file.isHere()) {
    *reason = file.error() ? file.reason() : std::string("(null)");
    return false;
  }
  if (!file->sync(&error)) {
    *reason = error ? error->localizedDescription() : std::string("(null)");
    return false;
  }
  // Only a file of the kit's own at the output's name (a stage redone) is
  // replaced; whatever else came there since the stage began stays.
  if (!folder->rename(fromName, toName, os::HeldFolder::Onto::OwnFile, &error)) {
    *reason = error ? error->localizedDescription() : std::string("(null)");
    return false;
  }
  // The rename is made; a failed sync of the folder only leaves it less
  // certain to outlast a power cut, as the system's own rename would.
  (void)folder->sync();
  return true;
}

}  // namespace

bool ANSFileUtils::finishStage(const std::string& temporary, const std::string& output,
                               const std::string& input, ANSFileWriter& writer,
                               std::string_view inputStage) {
  auto logger = ANSLogger::sharedLogger();
  if (!temporary.empty()) {
    std::string reason;
    if (!renameDurablyInFolder(temporary, output, &reason)) {
      logger->log("Could not put " + output + " in place: " + reason);
      return false;
    }
  }
  errno = 0;
  if (writer.unlink(inputStage, input.c_str()) == 0 || errno == ENOENT) return true;
  const std::string failed = "Could not remove " + input + " once " + output +
                             " took its place: " + std::strerror(errno);
  // A removal can fail after it took the input out of its name (hidden,
  // for the next start to take away): the output alone holds its lines
  // then, and taking it back would lose them. Only an input seen at its
  // name still stays for a later run, without its output beside it; where
  // that cannot be told now, the output stays too: sent twice at worst,
  // never lost.
  const auto still = kindAt(input);
  if (!still.isHere()) {
    ANSLogger::systemLog(
        "[Durudir] " + failed +
        (still.isAbsent() ? "; it is no longer at its name, and the next start takes it away"
                          : "; " + output + " stays: " + still.reason()));
    return true;
  }
  // The input stays for a later run; its output must not stay beside it.
  const bool undone = unlinkOwnFile(output) == 0 || errno == ENOENT;
  logger->log(failed + (undone ? "; " + output + " removed again"
                               : "; " + output + " stays too: " + std::strerror(errno)));
  return false;
}
