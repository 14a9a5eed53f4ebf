// FCacheRepair: what the disk cache does about one of its LevelDB databases
// ("writes" or "server_data") found damaged: it finds the damage LevelDB
// would pass over in silence, runs LevelDB's repair on what passed its
// checksums, in a process of its own, and gathers what was lost for the one
// line that reports it.
//
// What a caller may rely on:
//  - damageBeforeOpen() and repair() first move aside, each in one line
//    with its path and kind, every entry of the folder under a name LevelDB
//    uses (CURRENT, LOCK, LOG, a MANIFEST, a log, a table) that is not a
//    file of the cache's own (a link, a FIFO, a device, a hard-linked
//    file, a folder): nothing of it is opened or read, and LevelDB never
//    meets it. One that held the database's data asks for a repair.
//  - damageBeforeOpen() looks at the folder before LevelDB opens it and
//    asks for a repair when: CURRENT is missing beside the database's
//    tables, logs or MANIFEST (LevelDB would start an empty database over
//    them and delete the tables); CURRENT cannot be read, does not hold
//    "MANIFEST-<digits>" and a newline, or names a MANIFEST that is missing
//    or cannot be read (LevelDB answers an IO error there, which is no
//    reason for it to repair); a log holds a record whose checksum or
//    framing is wrong (FCacheLogScan). A log that ends inside a record
//    (LevelDB drops the cut-off record without a word) is noted as lost,
//    no repair needed.
//  - A folder or file that could not be opened, listed, read or looked at
//    for now (an I/O error, no memory, no descriptors) is no damage and no
//    empty folder: damageBeforeOpen() asks for no repair for it and
//    repair() does not run (unreadableNow() names it), nothing is moved
//    aside or rewritten on its strength, and LevelDB's lines about such a
//    failure note no loss.
//  - sink() is the log sink to open and repair the database with: every line
//    LevelDB writes goes to the client's log, the lines about damage
//    (corruption, dropped bytes, ignored files) as warnings and the rest as
//    debug, and each damage LevelDB names (file and reason) is noted.
//  - repair() first writes each damaged log again with only its whole,
//    checksummed write batches (the original goes to "lost" beside it,
//    each dropped stretch noted), so that LevelDB's repair, which reads logs
//    without their checksums, never turns damaged bytes into data. Then it
//    runs LevelDB's repair in a child process: an abort there ends the child
//    only, and comes back as kCrashed with the signal named. LevelDB's lines
//    from the child reach sink() in this process. LevelDB moves the files it
//    gives up into "lost" beside them.
//  - runOutOfProcess() runs any such work in a child that writes only raw
//    bytes to a pipe (it neither logs nor takes this process's locks), for
//    at most kRepairSeconds. The child ends (SIGKILL) when this process
//    ends, and shares this process's lock on the folder while it lives:
//    no other start repairs the folder beside it.
//  - What the repairs set aside in "lost" stays bounded: each repair's
//    files go into a folder of their own ("lost/repair-<n>") and only the
//    last kKeptRepairs repairs' folders are kept; droppedText() says when
//    older ones were removed, for the repair's line.
//  - "lost", its "repair-<n>" folders and the files in them are entered,
//    moved and removed only as the cache's own (FOwnTree): a folder, a
//    regular file with one link, never through a link. Anything else there
//    is named in a line with its kind and left as it is; where the repair
//    needs the place ("lost" itself, a damaged log's name in it), it is
//    moved aside and the line says so.
//  - What the repair itself looks at, reads, moves and removes in the
//    database's folder is reached through that folder held open (from the
//    folder the cache holds, FFolderLocks), never by a path.
//  - lostText() names each damaged file with LevelDB's (or the scan's)
//    reason; lostCount() counts them; the same loss is noted once.
//  - Thread-safe: LevelDB writes its lines from its own threads too.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Rudivoze/Database/persistence/APLevelDB.h"

namespace os {
class HeldFolder;
}

class FCacheRepair {
 public:
  // `path` is the database's folder; `name` ("writes") names it in lines.
  FCacheRepair(std::string path, std::string name);

  // A file that could not be read, and why.
  struct Loss {
    std::string file;
    std::string reason;
  };

  // How a repair ended: done, refused by LevelDB (its status text in
  // `why`), or the child that ran it ended otherwise (a signal, a time-out).
  enum class Outcome { kRepaired, kFailed, kCrashed };
  // The longest a repair may take before its child is killed.
  static constexpr int kRepairSeconds = 300;
  // How many repairs' files "lost" keeps.
  static constexpr size_t kKeptRepairs = 3;

  // Notes the damage LevelDB's open would not report; true when the
  // database must be repaired before it is opened.
  bool damageBeforeOpen();
  // Set by damageBeforeOpen() (and by repair()) when the database's
  // folder, its listing, a log, CURRENT or the MANIFEST it names could not
  // be opened, listed, read or looked at for now (an I/O error, no memory,
  // no descriptors): the folder or file and the system's reason. No repair
  // is asked for then, and the database is not to be opened until the read
  // passes.
  const std::string& unreadableNow() const { return unreadableNow_; }
  APLevelDB::LogSink sink() const;
  // LevelDB's repair on what passed the checksums, in a child process.
  // kFailed, with the folder or file and the system's reason in `why`,
  // without running it when the folder, its listing, "lost" or a log
  // could not be opened, listed, read or looked at for now: nothing is
  // rewritten or moved on the strength of what was not read.
  Outcome repair(std::string* why);
  // Runs `work` in a child process: the lines it hands its sink reach
  // `sink` here, its answer text reaches `why`.
  using Work = std::function<bool(const APLevelDB::LogSink& sink, std::string* why)>;
  static Outcome runOutOfProcess(const Work& work, const APLevelDB::LogSink& sink,
                                 std::string* why);
  // Notes a loss found elsewhere (a walk that ended on a damaged block).
  void noteLoss(std::string file, std::string reason);

  // "; dropped the files of 2 older repairs from <lost> ..." when the
  // repair removed older repairs' files, else "".
  std::string droppedText() const;
  bool hasLosses() const;
  size_t lostCount() const;
  // "000005.ldb: Corruption: block checksum mismatch; ..." or "nothing".
  std::string lostText() const;
  const std::string& name() const { return state_->name; }
  const std::string& path() const { return path_; }

  // The number of bytes at the end of a LevelDB log that belong to a record
  // the file ends inside of (0 when it ends after a whole record); nullopt
  // when the log is damaged before its end (LevelDB reports that itself).
  static std::optional<size_t> cutOffTailBytes(std::string_view log);

 private:
  struct State {
    std::string name;
    std::mutex mu;
    std::vector<Loss> losses;
  };
  // Reads one of LevelDB's lines: logs it and notes the loss it names.
  static void take(State& state, const std::string& line);
  // Moves aside each entry under a name LevelDB uses (CURRENT, a MANIFEST,
  // a log, a table, ...) that is not a file of the cache's own, one line
  // each; true when one held data the database was read from.
  bool setAsideForeign(const os::HeldFolder& folder);
  // Why CURRENT does not lead LevelDB to a readable MANIFEST; empty when
  // it does. `forNow` is set when CURRENT or the MANIFEST could not be read,
  // looked at or opened for now (the answer names the file and the
  // system's reason): nothing is known to be damaged then.
  std::string currentFault(const os::HeldFolder& folder, bool* forNow) const;
  // Writes each damaged log again with what passed its checksums; false
  // (with the reason) when a damaged log could not be kept from the repair.
  bool cleanLogs(const os::HeldFolder& folder, std::string* why);
  // Moves the damaged log `name` of `folder` into "lost"; false when it
  // could not be kept there (said in a line).
  bool keepInLost(const os::HeldFolder& folder, const std::string& name);
  // "lost" absent or a folder of the cache's own; anything else there is
  // moved aside (said in a line) or, when it cannot be, the repair does not
  // run (false, with why).
  bool ownLost(const os::HeldFolder& folder, std::string* why);

  // Puts this repair's files in "lost" into a folder of their own and
  // removes the oldest folders past kKeptRepairs.
  void boundLost(const os::HeldFolder& folder);

  std::string path_;
  std::string unreadableNow_;
  std::shared_ptr<State> state_;
  size_t droppedRepairs_ = 0;
};
