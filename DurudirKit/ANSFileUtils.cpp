#include "DurudirKit/ANSFileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "DurudirKit/ANSFileWriter.h"
#include "DurudirKit/ANSLogger.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"

std::set<std::string> ANSFileUtils::allFilesInDirectory(const std::string& directory,
                                                        bool nameOthers) {
  std::set<std::string> out;
  if (directory.empty() || directory[0] != '/') {
    ANSLogger::sharedLogger()->log(directory +
                                   " is not a file URL, will attempt to enumerate files.");
  }
  os::ErrorPtr error;
  auto entries = os::OwnFolder::list(directory, &error);
  if (!entries) {
    logFileFailure("Unable to read contents of", directory, error);
    return out;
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

bool ANSFileUtils::moveAsideUnlessOwn(const std::string& path) {
  auto kind = os::ownFileKind(path);
  if (!kind || kind->empty()) return true;
  if (*kind == os::FileKind::Folder) {
    // A folder is never moved or removed as ours.
    ANSLogger::systemLog("[Durudir] Leaving " + path +
                         " as it is: it is a folder, not a file of the app's own");
    return false;
  }
  os::ErrorPtr error;
  auto aside = os::moveAside(path, &error);
  if (!aside) {
    logFileFailure("Could not move aside " + *kind, path, error);
    return false;
  }
  ANSLogger::systemLog("[Durudir] " + path + " is " + *kind +
                       ", not a file of the app's own: moved aside to " + *aside);
  return true;
}

std::set<std::string> ANSFileUtils::filesWithExtension(const std::string& extension,
                                                       const std::string& directory) {
  std::set<std::string> out;
  for (const auto& path : allFilesInDirectory(directory)) {
    if (pathExtension(path) == extension) out.insert(path);
  }
  return out;
}

uint64_t ANSFileUtils::fileSizeAtURL(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

os::Date ANSFileUtils::fileCreatedDateAtURL(const std::string& path, os::Date defaultDate) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &stx) != 0)
    return defaultDate;
  const auto& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
  return os::Date{static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9};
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

bool ANSFileUtils::finishStage(const std::string& temporary, const std::string& output,
                               const std::string& input, ANSFileWriter& writer,
                               std::string_view inputStage) {
  auto logger = ANSLogger::sharedLogger();
  if (!temporary.empty()) {
    os::ErrorPtr error;
    if (!os::FileManager::renameDurably(temporary, output, &error)) {
      logger->log("Could not put " + output +
                  " in place: " + (error ? error->localizedDescription() : std::string("(null)")));
      return false;
    }
  }
  errno = 0;
  if (writer.unlink(inputStage, input.c_str()) == 0 || errno == ENOENT) return true;
  const std::string reason = std::strerror(errno);
  // The input stays for a later run; its output must not stay beside it.
  const bool undone = ::unlink(output.c_str()) == 0 || errno == ENOENT;
  logger->log("Could not remove " + input + " once " + output + " took its place: " + reason +
              (undone ? "; " + output + " removed again"
                      : "; " + output + " stays too: " + std::strerror(errno)));
  return false;
}
