// FCacheReserve: room kept on the disk for the disk cache's removals of
// acknowledged writes. A file of fixed size ("reserve") in the cache folder
// holds the room while the disk has plenty; when a removal fails because the
// disk is full, the file is deleted so that the removal can be written, and
// it is made again once the disk has room for it and as much beside.
//
// What a caller may rely on:
//  - make() writes the whole file under a temporary name and renames it into
//    place: the file in place always has the full size. A file of another
//    size found there (left by a build with another size) is replaced. On a
//    disk without room for it, nothing is left behind.
//  - isHeld() is true only after make() put or found the file.
//  - giveUp() deletes the file and answers whether its room is free now.
//  - Failures are logged with the file and the system's reason.
//  - No locking: one caller (the cache's queue) at a time.
#pragma once

#include <cstdint>
#include <string>

class FCacheReserve {
 public:
  static constexpr uint64_t kDefaultBytes = 256 * 1024;
  static constexpr const char* kFileName = "reserve";

  explicit FCacheReserve(std::string folder, uint64_t bytes = kDefaultBytes);

  // Puts the file in place unless it is there; only when the disk has room
  // for it twice over, so that making it never fills the disk.
  bool make();
  bool giveUp();
  bool isHeld() const { return held_; }

  // Free bytes on the disk that holds the folder (0 when unknown).
  uint64_t freeBytes() const;
  uint64_t bytes() const { return bytes_; }
  const std::string& path() const { return path_; }

  // Whether LevelDB's or the system's text names a full disk or quota.
  static bool isLackOfSpace(const std::string& why);

 private:
  std::string folder_;
  std::string path_;
  uint64_t bytes_;
  bool held_ = false;
  // The last failure to make the file was logged: not again each retry.
  bool makeFailureLogged_ = false;
};
