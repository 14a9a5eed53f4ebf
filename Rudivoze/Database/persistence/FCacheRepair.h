// FCacheRepair: what the disk cache does about one of its LevelDB databases
// ("writes" or "server_data") found damaged: it finds the damage LevelDB
// would pass over in silence, runs LevelDB's repair, and gathers what was
// lost for the one line that reports it.
//
// What a caller may rely on:
//  - damageBeforeOpen() looks at the folder before LevelDB opens it: a
//    CURRENT file missing beside the database's tables, logs or MANIFEST
//    (LevelDB would start an empty database over them and delete the
//    tables) asks for a repair; a log that ends inside a record (LevelDB
//    drops the cut-off record without a word) is noted as lost, no repair
//    needed.
//  - sink() is the log sink to open and repair the database with: every line
//    LevelDB writes goes to the client's log, the lines about damage
//    (corruption, dropped bytes, ignored files) as warnings and the rest as
//    debug, and each damage LevelDB names (file and reason) is noted.
//  - repair() runs LevelDB's repair on the closed database; what LevelDB
//    could not read is noted as above. LevelDB moves the files it gives up
//    into "lost" beside them.
//  - lostText() names each damaged file with LevelDB's (or the scan's)
//    reason; lostCount() counts them.
//  - Thread-safe: LevelDB writes its lines from its own threads too.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Rudivoze/Database/persistence/APLevelDB.h"

class FCacheRepair {
 public:
  // `path` is the database's folder; `name` ("writes") names it in lines.
  FCacheRepair(std::string path, std::string name);

  // A file that could not be read, and why.
  struct Loss {
    std::string file;
    std::string reason;
  };

  // Notes the damage LevelDB's open would not report; true when the
  // database must be repaired before it is opened.
  bool damageBeforeOpen();
  APLevelDB::LogSink sink() const;
  // LevelDB's repair; false with its status text when it failed.
  bool repair(std::string* why);
  // Notes a loss found elsewhere (a walk that ended on a damaged block).
  void noteLoss(std::string file, std::string reason);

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

  std::string path_;
  std::shared_ptr<State> state_;
};
