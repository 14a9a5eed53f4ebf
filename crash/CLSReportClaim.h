// CLSReportClaim: one process's hold on a report folder or a package file,
// so that the launches of one program that share a reports folder (two
// processes running at once) never take each other's work.
//
// The hold is an exclusive flock(2) on the item itself, taken without
// waiting. It follows the item when it is renamed (a report folder moving
// from active to processing stays held) and ends when the claim is
// destroyed or the process ends, however it ends (a crash, SIGKILL), since
// the system drops the lock with the process's last descriptor of it.
//
// What a caller may rely on:
//  - take() answers a claim only when the lock was taken and `path` still
//    names the locked item afterwards: an item removed or replaced by the
//    process that held it before is never claimed.
//  - An item held elsewhere (another process, or another claim in this
//    process) is answered Held; a missing one Gone; any other failure Failed
//    with the system's error number. A look that fails (no memory, an I/O
//    error) is such a failure: it tells neither that the item is gone nor
//    that it was moved (ESTALE).
//  - The descriptor is close-on-exec, so a program started from this one
//    does not keep the hold.
//  - A report's folder is claimed with takeFolder(): the claim then holds
//    the folder itself open (os::HeldFolder) for as long as it lives, and
//    the report's files are reached through folder(), so the folder's path
//    swapped for a link, or the folder moved away, while the report is
//    worked on changes nothing about what is read, written or sent.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/OwnFile.h"

class CLSReportClaim {
 public:
  enum class Outcome { Claimed, Held, Gone, Failed };
  struct Result {
    std::shared_ptr<CLSReportClaim> claim;  // set when Claimed
    Outcome outcome = Outcome::Failed;
    int error = 0;  // the system's error number when Failed
    // What stands at the path when it is not what was to be held
    // (takeFolder: "a symbolic link", "a file", ...; take: "a symbolic
    // link", "a FIFO", "a file with 2 links", ...); "" otherwise.
    std::string kind;
  };

  // The item at `path`, reached from the folder that holds it (as
  // os::HeldFolder::open reaches a folder): a folder is held as
  // takeFolder() holds it, anything else only when it is a file of our
  // own (a link, a FIFO, a file another name shares: Failed, with its
  // kind).
  static Result take(const std::string& path);
  // As take(), for a folder: `path` itself opened as a folder (a link there
  // is not followed: Failed, with ELOOP and its kind) and held open.
  static Result takeFolder(const std::string& path);
  // As takeFolder(), for the entry `name` of the folder `parent` holds:
  // reached from that descriptor (no link followed), wherever the parent's
  // path leads now.
  static Result takeFolderAt(const os::HeldFolder& parent, const std::string& name);
  // As take(), for the file of our own `name` of the folder `parent` holds.
  static Result takeAt(const os::HeldFolder& parent, const std::string& name);

  ~CLSReportClaim();
  CLSReportClaim(const CLSReportClaim&) = delete;
  CLSReportClaim& operator=(const CLSReportClaim&) = delete;

  // The path it was taken at (the item may have moved since).
  const std::string& path() const { return path_; }
  // The folder held (takeFolder, or take() of a folder); null for a file.
  const std::shared_ptr<os::HeldFolder>& folder() const { return folder_; }
  // The descriptor the hold is on (the folder's, for a folder's claim).
  int fd() const { return folder_ ? folder_->fd() : fd_; }

 private:
  CLSReportClaim(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_;
  std::shared_ptr<os::HeldFolder> folder_;
};
