// FAcknowledgedWrites: the disk cache's record of acknowledged writes whose
// records it could not remove yet. A file of fixed size ("acknowledged" in
// the cache folder) is written whole when the cache opens, while the disk
// has room; afterwards each id goes into a slot of it in place and is synced
// before the removal is reported, so recording needs no room on the disk,
// whatever LevelDB needs at the time. At the next open the cache removes
// (or at least skips) the writes named here before anything is sent, and
// empties the file once LevelDB holds the removals.
//
// What a caller may rely on:
//  - open() reads the ids the file holds, making the file (under a
//    temporary name, synced, then renamed) when it is missing. A file that
//    is not one of ours (wrong size or header) is named in a warning and
//    made again; its slots that still read whole are kept.
//  - record() writes the ids in place and syncs them; it answers the ids it
//    could not record (the file is full, missing, or the write failed), so
//    that the caller can say which writes may be sent again.
//  - Slots carry a check: a slot torn by a crash reads as empty.
//  - clear() empties the file (synced); ids() is then empty.
//  - Failures are logged with the file and the system's reason.
//  - No locking: one caller (the cache's queue) at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

class FAcknowledgedWrites {
 public:
  static constexpr const char* kFileName = "acknowledged";
  static constexpr size_t kHeaderBytes = 16;
  static constexpr size_t kSlotBytes = 16;
  static constexpr size_t kFileBytes = 64 * 1024;
  // How many ids the file holds: 4,095.
  static constexpr size_t kCapacity = (kFileBytes - kHeaderBytes) / kSlotBytes;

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
  // Answers the ids that could not be recorded (none when all were).
  std::vector<int64_t> record(const std::vector<int64_t>& ids);
  bool clear();
  const std::string& path() const { return path_; }

  // "3, 7-9, 12": ids for a line, in ranges.
  static std::string describe(const std::vector<int64_t>& ids);

 private:
  bool makeFile();
  bool readFile();
  bool sync(const char* what);

  std::string folder_;
  std::string path_;
  int fd_ = -1;
  std::set<int64_t> ids_;
  // Slots in use, from the first: the next id goes into slot used_.
  size_t used_ = 0;
  bool openFailureLogged_ = false;
};
