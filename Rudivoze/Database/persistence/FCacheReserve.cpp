/*
 * Trades a filler file for disk space: make() creates or adopts it, giveUp() deletes it, and
 * isLackOfSpace() tells from an error text whether the disk was full. Both make() and giveUp()
 * update held_, which records their last result and is not rechecked against the disk.
 */
#include "Rudivoze/Database/persistence/FCacheReserve.h"

#include <errno.h>
#include <sys/statvfs.h>

#include <cstring>
#include <string_view>

#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/FileManager.h"

FCacheReserve::FCacheReserve(std::string folder, uint64_t bytes)
    : folder_(std::move(folder)),
      path_(os::FileManager::join(folder_, kFileName)),
      bytes_(bytes) {}

bool FCacheReserve::make() {
  std::optional<uint64_t> size = os::FileManager::fileSize(path_);
  // A file of the right size is adopted by size alone, without needing free space.
  if (size && *size == bytes_) {
    held_ = true;
    return true;
  }
  held_ = false;
  if (size) {
    // Not a whole reserve of this size: its room is free for the new one.
    os::ErrorPtr error;
    if (!os::FileManager::remove(path_, &error)) {
      FFWarn("I-RDB076062", "Failed to replace the disk cache's reserve: %s",
             error ? error->localizedDescription().c_str() : path_.c_str());
      return false;
    }
  }
  // With 256 KiB this needs 512 KiB free; an unknown amount reads as 0 and also ends here, without
  // a log line.
  if (freeBytes() < 2 * bytes_) return false;
  // Bytes that no file system stores as a hole.
  const std::string filler(static_cast<size_t>(bytes_), 'r');
  os::ErrorPtr error;
  if (!os::FileManager::writeAtomically(path_, std::string_view(filler), &error)) {
    if (!makeFailureLogged_) {
      FFWarn("I-RDB076062", "Failed to make the disk cache's reserve: %s",
             error ? error->localizedDescription().c_str() : path_.c_str());
      makeFailureLogged_ = true;
    }
    return false;
  }
  makeFailureLogged_ = false;
  held_ = true;
  FFDebug("I-RDB076063", "Made the disk cache's reserve %s of %llu bytes", path_.c_str(),
          static_cast<unsigned long long>(bytes_));
  return true;
}

bool FCacheReserve::giveUp() {
  if (!held_) return false;
  // Cleared before the removal, so a failed one still leaves held_ false; a later make() finds the
  // file and adopts it again.
  held_ = false;
  os::ErrorPtr error;
  if (!os::FileManager::remove(path_, &error)) {
    FFWarn("I-RDB076062", "Failed to give up the disk cache's reserve: %s",
           error ? error->localizedDescription().c_str() : path_.c_str());
    return false;
  }
  return true;
}

uint64_t FCacheReserve::freeBytes() const {
  struct statvfs fs {};
  if (::statvfs(folder_.c_str(), &fs) != 0) return 0;
  // Widened before multiplying so that a narrower block count cannot overflow.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

bool FCacheReserve::isLackOfSpace(const std::string& why) {
  // Only the text is at hand, so it is searched for the system's own wording of each code.
  for (int code : {ENOSPC, EDQUOT}) {
    if (why.find(std::strerror(code)) != std::string::npos) return true;
  }
  return false;
}
