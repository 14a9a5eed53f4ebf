// FAcknowledgedWrites: the disk cache's record of acknowledged writes whose
// records it could not remove yet. A file of fixed size ("acknowledged" in
// the cache folder) is written whole when the cache opens, while the disk
// has room; afterwards each id goes into a slot of it in place and is synced
// before the removal is reported, so recording needs no room on the disk,
// whatever LevelDB needs at the time. On a file system that copies a block
// on each write to it (btrfs, bcachefs, ZFS), the file is made empty, marked
// no-copy-on-write with the file system's attribute, then written whole;
// where the file system refuses the mark, one warning line says that its
// writes may need room. At the next open the cache removes (or at least
// skips) the writes named here before anything is sent, and empties the
// file once LevelDB holds the removals.
//
// What a caller may rely on:
//  - open() reads the ids the file holds, making the file (under a
//    temporary name, synced, then renamed) when it is missing. A file that
//    is not one of ours (wrong size or header), or is not there to open,
//    is made again; its slots that still read whole are kept. A file whose
//    look, open or read the system failed (an I/O error, no memory, no
//    descriptors, no access) is neither damaged nor missing: open() answers false,
//    keeps it as it is, and unreadableNow() names it with the reason. found() and
//    damage() tell what the first open() found, for the caller's line. A
//    file found on a copy-on-write file system without the mark is made
//    again with its ids (kept as it is when that fails).
//  - record() writes the ids in place and syncs them; it answers the ids it
//    could not record (the file is full, missing, or the write failed), so
//    that the caller can say which writes may be sent again.
//  - Slots carry a check: a slot torn by a crash reads as empty.
//  - clear() empties the file (synced); ids() is then empty.
//  - Failures are logged with the file and the system's reason. While
//    writes to it keep failing (a full disk, a quota reached), only the
//    first is a line; the rest are counted in one line when a write
//    succeeds again or the record is closed.
//  - Beside the file the record keeps a little room of its own in reserve:
//    a file of kReserveBytes ("reserve-room" in the cache folder, taken
//    when the record opens and again by keepRoom()). Where a write of the
//    record is refused for want of room (a quota reached takes even the
//    blocks written in place), record() gives that room up and writes the
//    ids again; holdsRoom() tells whether it is held. While it cannot be
//    made again, the disk (or the quota) has no room.
//  - The cache folder is claimed at the first open() (the folder the
//    cache holds, FFolderLocks) and held open from then on: the record,
//    its temporary and the reserve are reached through it only, so the
//    folder's path swapped for another folder meanwhile changes nothing
//    there. Its temporary is made under a fresh hidden name
//    (".acknowledged.tmp.<random>"), so what a kill leaves of it is taken
//    away as every stopped write is (HeldFolder::takeAwayLeftovers).
//  - No locking: one caller (the cache's queue) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/foundation/OwnFile.h"

class FAcknowledgedWrites {
 public:
  static constexpr const char* kFileName = "acknowledged";
  static constexpr size_t kHeaderBytes = 16;
  static constexpr size_t kSlotBytes = 16;
  static constexpr size_t kFileBytes = 64 * 1024;
  // How many ids the file holds: 4,095.
  static constexpr size_t kCapacity = (kFileBytes - kHeaderBytes) / kSlotBytes;
  // The room kept in reserve for the record's own writes: a write in place
  // of a page and the file system's bookkeeping of it, many times over.
  static constexpr const char* kReserveName = "reserve-room";
  static constexpr size_t kReserveBytes = 256 * 1024;

  // What the first open() found.
  // kUnreadable: it could not be looked at, opened or read (the system
  // failed the call): it is kept as it is, and what it holds is not known.
  enum class Found { kNotLooked, kSound, kMissing, kDamaged, kUnreadable };

  explicit FAcknowledgedWrites(std::string folder);
  ~FAcknowledgedWrites();
  FAcknowledgedWrites(const FAcknowledgedWrites&) = delete;
  FAcknowledgedWrites& operator=(const FAcknowledgedWrites&) = delete;

  // False (logged once until it succeeds) when the file can be neither
  // read nor made; record() then records nothing.
  bool open();
  bool isOpen() const { return fd_ >= 0; }
  const std::set<int64_t>& ids() const { return ids_; }
  bool empty() const { return ids_.empty(); }
  // Every slot is used: a further id is not kept.
  bool full() const { return used_ >= kCapacity; }
  Found found() const { return found_; }
  // What was wrong with a damaged file ("256 bytes, a sound header").
  const std::string& damage() const { return damage_; }
  // While the file could not be looked at, opened or read at the last
  // open(): its path and the system's reason; empty otherwise.
  const std::string& unreadableNow() const { return unreadable_; }
  // Answers the ids that could not be recorded (none when all were).
  std::vector<int64_t> record(const std::vector<int64_t>& ids);
  bool clear();
  const std::string& path() const { return path_; }
  // The temporary file earlier builds made the record under, always at
  // this one name: what a kill left there is taken away at the claim.
  static constexpr const char* kEarlierTemporaryName = "acknowledged.tmp";

  // Takes the room kept in reserve when it is not held; true when it is
  // held afterwards. Failing for want of room is no line: that is what the
  // reserve is for.
  bool keepRoom();
  bool holdsRoom() const { return roomHeld_; }
  // Whether the last record() gave the reserve up to write the ids.
  bool gaveUpRoom() const { return gaveUpRoom_; }

  // "3, 7-9, 12": ids for a line, in ranges.
  static std::string describe(const std::vector<int64_t>& ids);

 private:
  // Holds the cache folder open from now on (once); false with the reason
  // in `failure` when it cannot be reached as a folder of the cache's own.
  bool claimFolder(std::string* failure);
  // False with the step that failed and the system's reason in `failure`.
  bool makeFile(std::string* failure);
  // False with `failedRead` set (the system's reason) when the file could
  // not be opened, read or looked at: nothing is known of it then.
  bool readFile(std::string* failedRead);
  // The record could not be read for now (`reason`): it stays as it is,
  // holds no id here, and is not made again.
  void unreadable(const std::string& reason);
  // On a copy-on-write file system: marks the empty file at `fd` so that
  // its blocks are written in place; logs when the file system refuses.
  void markWrittenInPlace(int fd, const char* fileSystem);
  bool sync(const char* what);
  // A write or sync of the record failed with `error`: the first of a run
  // of failures is a line, the rest are counted.
  void failed(const char* what, int error);
  // The run of failures ends (a write succeeded, or the record closes):
  // one line counts those left out.
  void endFailures(bool closing);
  // Gives the reserve up (only a file of the cache's own is removed); true
  // when room was freed.
  bool giveUpRoom();
  // Writes `slots` at slot used_ and syncs them; 0, or the system's error
  // with `wrote` telling whether the write itself went through.
  int writeSlots(const std::vector<unsigned char>& slots, bool* wrote);

  std::string folder_;
  std::string path_;
  // The cache folder, held open from the first open().
  std::optional<os::HeldFolder> held_;
  int fd_ = -1;
  std::set<int64_t> ids_;
  // Slots in use, from the first: the next id goes into slot used_.
  size_t used_ = 0;
  bool openFailureLogged_ = false;
  // A run of failed writes: whether one is on, its first reason, and the
  // failures since its first line.
  bool failing_ = false;
  std::string failingReason_;
  unsigned long quieted_ = 0;
  Found found_ = Found::kNotLooked;
  std::string damage_;
  std::string unreadable_;
  bool roomHeld_ = false;
  bool gaveUpRoom_ = false;
  bool reserveLineWritten_ = false;
};
