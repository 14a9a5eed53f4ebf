// APLevelDB: an object interface over one LevelDB database: string keys and
// string or byte values (UTF-8 as stored bytes), prefix walks, exact and
// approximate sizes of key ranges, atomic write batches
// (APLevelDBWriteBatch) and iterators (APLevelDBIterator).
//
// What a caller may rely on:
//  - open() answers nullptr and an error (domain "APLevelDBErrorDomain", code
//    0, description = LevelDB's status text, user info "APLevelDBIsCorruption"
//    true when LevelDB reported corruption) when the database cannot be
//    opened.
//  - The database is opened with LevelDB's paranoid checks: a log record,
//    MANIFEST or table index block whose checksum is wrong is reported
//    (Corruption) instead of dropped in silence or handed to LevelDB's
//    asserts; a log cut off at its end (a crash mid-write) still opens.
//  - Reads check the checksum of every block they read, so that a damaged
//    block is reported (Corruption) instead of read as garbage.
//  - Writes without sync unless a batch asks for it; a committed batch is
//    applied atomically.
//  - lastErrorText() is LevelDB's status text of the last put, delete or
//    batch that failed ("IO error: <file>: No space left on device").
//    isLackOfRoom() tells such a text (or a line of LevelDB's) that says
//    the disk had no room for it: a full disk, a quota reached, a file-size
//    limit; each passes once there is room, none is damage.
//  - Iterators and batches keep their database alive; close() ends the
//    handle at once, so close only when none is alive. After close() only
//    close() and destruction are allowed.
//  - A walk (enumerate...) answers false when it ended on data LevelDB
//    could not read (a damaged table block, or a read the system failed);
//    lastReadErrorText() then holds LevelDB's status text, and
//    lastReadFailedForNow() tells a read the system failed for now (an I/O
//    error, no memory, no descriptors, an interrupted call: LevelDB's IO
//    error with that reason) from damage found in bytes that were read. The
//    keys before it were visited.
//  - isFailureForNow() tells such a status text (or a line of LevelDB's):
//    nothing in the files is damaged, and the same read may pass later.
//  - With a log sink, LevelDB's own lines (recovery, repair, compaction) go
//    to it, from LevelDB's threads too, instead of to its LOG file.
//  - repairAtPath() runs LevelDB's repair on a closed database: what it can
//    read of the tables and logs is kept; what it drops it names in its
//    lines. It reads logs WITHOUT their checksums and may abort on bytes
//    that fail them: give it only checked logs (FCacheRepair does), in a
//    process of its own.
//  - LevelDB opens, lists, renames and removes files only through the
//    cache's environment (FOwnFilesEnv): a link, a FIFO, a device or a
//    hard-linked file is refused (an IO error naming the path and its
//    kind), never opened, and each refusal is one line: to the log sink,
//    or without one a warning (I-RDB076080).
//  - LevelDB's own lock on a folder whose LOCK the cache holds
//    (FFolderLocks) is answered by the cache's lock; elsewhere LevelDB
//    locks as it does.
//  - No locking: one caller (the worker queue) at a time.
//  - LevelDB's headers stay inside APLevelDB.cpp and FOwnFilesEnv.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/foundation/Error.h"

inline constexpr const char* kAPLevelDBErrorDomain = "APLevelDBErrorDomain";
inline constexpr const char* kAPLevelDBIsCorruptionKey = "APLevelDBIsCorruption";

class APLevelDBWriteBatch;

class APLevelDB : public std::enable_shared_from_this<APLevelDB> {
 public:
  using KeyBlock = std::function<void(const std::string& key, bool* stop)>;
  using KeyValueBlock =
      std::function<void(const std::string& key, const std::string& value, bool* stop)>;

  using LogSink = std::function<void(const std::string& line)>;

  static std::shared_ptr<APLevelDB> levelDBWithPath(const std::string& path,
                                                    os::ErrorPtr* error = nullptr,
                                                    const LogSink& sink = {});
  // LevelDB's repair of the database at `path` (not open anywhere); false
  // with LevelDB's status text when it fails.
  static bool repairAtPath(const std::string& path, const LogSink& sink, std::string* why);
  // Whether LevelDB's status text (or line) says the disk had no room:
  // ENOSPC, EDQUOT or EFBIG.
  static bool isLackOfRoom(std::string_view text);
  // Whether LevelDB's status text (or line) tells of a read, look or open
  // the system failed for now: an IO error (never a corruption) for EIO,
  // ENOMEM, EMFILE, ENFILE or EINTR. Such a file is not damaged.
  static bool isFailureForNow(std::string_view text);
  // The same for a system error number.
  static bool isFailureForNow(int error);
  // The bytes a database gathers in memory before it starts a new log and
  // writes a table (LevelDB keeps at least 64 KiB); 0 for LevelDB's own.
  // For tests that need the log to roll many times at a small cost; it
  // counts for the databases opened after it.
  static void setWriteBufferSizeForTesting(size_t bytes);
  ~APLevelDB();
  void close();
  const std::string& path() const { return path_; }
  bool isOpen() const;

  bool setData(std::string_view data, std::string_view key);
  bool setString(std::string_view value, std::string_view key) { return setData(value, key); }
  std::optional<std::string> dataForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const { return dataForKey(key); }
  bool removeKey(std::string_view key);
  std::vector<std::string> allKeys() const;
  // Each answers false when the walk ended on data LevelDB could not read.
  bool enumerateKeys(const KeyBlock& block) const { return enumerateKeysWithPrefix("", block); }
  bool enumerateKeysWithPrefix(std::string_view prefix, const KeyBlock& block) const;
  bool enumerateKeysAndValues(const KeyValueBlock& block) const {
    return enumerateKeysAndValuesWithPrefix("", block);
  }
  bool enumerateKeysAndValuesWithPrefix(std::string_view prefix, const KeyValueBlock& block) const;
  // LevelDB's status text of the last walk that ended on unreadable data.
  const std::string& lastReadErrorText() const { return readError_; }
  // Whether that walk ended on a read the system failed for now, not on
  // damage (isFailureForNow()).
  bool lastReadFailedForNow() const { return isFailureForNow(readError_); }
  // Sum of the value lengths of the keys k with from <= k <= to.
  uint64_t exactSizeFrom(std::string_view from, std::string_view to) const;
  // LevelDB's estimate for [from, to).
  uint64_t approximateSizeFrom(std::string_view from, std::string_view to) const;

  std::shared_ptr<APLevelDBWriteBatch> beginWriteBatch();
  // False for a null batch and when LevelDB refuses the write. A synced
  // commit is on the disk when it answers true.
  bool commitWriteBatch(const APLevelDBWriteBatch* batch, bool sync = false);
  const std::string& lastErrorText() const { return lastError_; }

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  APLevelDB();
  // Keeps the text as lastErrorText(); answers false.
  bool noteFailure(std::string text);

  std::unique_ptr<Impl> impl_;
  std::string path_;
  std::string lastError_;
  mutable std::string readError_;
};

class APLevelDBWriteBatch {
 public:
  explicit APLevelDBWriteBatch(std::shared_ptr<APLevelDB> levelDB);
  ~APLevelDBWriteBatch();
  void setData(std::string_view data, std::string_view key);
  void setString(std::string_view value, std::string_view key) { setData(value, key); }
  void removeKey(std::string_view key);
  void clear();
  bool commit(bool sync = false) { return levelDB_->commitWriteBatch(this, sync); }
  const std::shared_ptr<APLevelDB>& levelDB() const { return levelDB_; }

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<APLevelDB> levelDB_;
};

class APLevelDBIterator {
 public:
  // nullptr for an empty database.
  static std::unique_ptr<APLevelDBIterator> iteratorWithLevelDB(std::shared_ptr<APLevelDB> levelDB);
  ~APLevelDBIterator();
  bool seekToKey(std::string_view key);
  void seekToFirst();
  void seekToLast();
  std::optional<std::string> nextKey();
  std::optional<std::string> key() const;
  std::optional<std::string> valueAsString() const;
  std::optional<std::string> valueAsData() const { return valueAsString(); }
  // Views valid until the iterator moves; empty when not valid.
  std::string_view keyView() const;
  std::string_view valueView() const;
  bool isValid() const;
  // LevelDB's status text when the iterator stopped on data it could not
  // read; empty while all is well.
  std::string errorText() const;
  // Whether it stopped on a read the system failed for now, not on damage.
  bool failedForNow() const { return APLevelDB::isFailureForNow(errorText()); }

 private:
  struct Impl;
  explicit APLevelDBIterator(std::shared_ptr<APLevelDB> levelDB);
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<APLevelDB> levelDB_;
};
