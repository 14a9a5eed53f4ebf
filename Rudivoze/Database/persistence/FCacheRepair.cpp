#include "Rudivoze/Database/persistence/FCacheRepair.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>

#include "Rudivoze/Database/persistence/FCacheLayout.h"
#include "Rudivoze/Database/persistence/FCacheLogScan.h"
#include "Rudivoze/Database/persistence/FFolderLocks.h"
#include "Rudivoze/Database/persistence/FOwnFilesEnv.h"
#include "Rudivoze/Database/persistence/FOwnTree.h"
#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"

namespace {

// LevelDB's log: blocks of 32 KiB of records, each with a 7-byte header
// (checksum, 16-bit little-endian length, type); a block's last bytes too
// few for a header are padding.
constexpr size_t kLogBlock = 32768;
constexpr size_t kLogHeader = 7;
enum LogType : unsigned char { kZero = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

// The most of a LevelDB log read to scan it: LevelDB starts a new one past
// a few megabytes. A bigger log is left to LevelDB's own reading.
constexpr uint64_t kLogBytes = 64u << 20;
// CURRENT holds a MANIFEST's name and a newline.
constexpr uint64_t kCurrentBytes = 4096;

// Whether every byte of the file can be read (the disk may fail under it);
// read a piece at a time, whatever its size, and kept nowhere.
bool readsToTheEnd(const os::OwnFile& file, os::ErrorPtr* error) {
  char piece[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(file.fd(), piece, sizeof piece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      if (error)
        *error = os::makeError(
            "NSCocoaErrorDomain", 256,
            {{os::kFilePathErrorKey, os::Value(file.path())},
             {os::kPOSIXErrorCodeKey, os::Value(int64_t{err})},
             {os::kLocalizedDescriptionKey,
              os::Value("Could not read \u201c" + file.path() + "\u201d: " + std::strerror(err))}});
      return false;
    }
    if (n == 0) return true;
    at += n;
  }
}

std::string reasonText(const os::ErrorPtr& error) {
  const int code = os::posixCode(error);
  if (code != 0) return std::strerror(code);
  return error ? error->localizedDescription() : std::string("unknown error");
}

// The database's folder `path` held open, reached from the folder the cache
// holds (FFolderLocks) without following a link at any step: what is looked
// at, read, moved or removed through it is of that very folder, whatever
// its path names meanwhile.
std::optional<os::HeldFolder> holdDatabaseFolder(const std::string& path,
                                                 os::ErrorPtr* error = nullptr) {
  return ffolderlocks::folder(path, error);
}

bool isLevelDBFile(const std::string& name) {
  return name.ends_with(".ldb") || name.ends_with(".sst") || name.ends_with(".log") ||
         name.starts_with("MANIFEST-");
}

// Whether the database needs a repair without the file `name`: what it
// read at open (CURRENT, a MANIFEST, a log, a table).
bool holdsData(const std::string& name) {
  return name != "LOCK" && name != "LOG" && name != "LOG.old" && !name.ends_with(".dbtmp");
}

// The texts by which LevelDB's lines tell of data it could not read.
constexpr const char* kDamageWords[] = {"Corruption",
                                        "dropping",
                                        "ignoring",
                                        "IO error",
                                        "Invalid argument",
                                        "Not implemented",
                                        fownfilesenv::kRefusedWord};

bool tellsOfDamage(std::string_view line) {
  // A write the disk had no room for (full, a quota, a file-size limit)
  // damaged nothing: LevelDB says so at every open while it lasts.
  if (APLevelDB::isLackOfRoom(line)) return false;
  // Nor did a read, look or open the system failed for now (an I/O error,
  // no memory, no descriptors): the file is as it was, read again later.
  if (APLevelDB::isFailureForNow(line)) return false;
  for (const char* word : kDamageWords) {
    if (line.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// The file a LevelDB line is about: "Table #5" is 000005.ldb, "Log #3"
// 000003.log, a path its last piece; empty when it names none.
std::string fileOfLine(std::string_view line, const std::string& folder) {
  for (auto [word, suffix] : {std::pair{"Table #", ".ldb"}, std::pair{"Log #", ".log"}}) {
    const size_t at = line.find(word);
    if (at == std::string_view::npos) continue;
    unsigned long long number = 0;
    if (std::sscanf(std::string(line.substr(at + std::string_view(word).size())).c_str(), "%llu",
                    &number) != 1)
      continue;
    char name[32];
    std::snprintf(name, sizeof name, "%06llu%s", number, suffix);
    // A table of an older LevelDB keeps the old suffix.
    std::string file = name;
    if (suffix == std::string_view(".ldb")) {
      const std::string older = file.substr(0, 6) + ".sst";
      if (std::optional<os::HeldFolder> held = holdDatabaseFolder(folder);
          held && held->kindOf(file).isAbsent() && held->kindOf(older).isHere())
        file = older;
    }
    return file;
  }
  const size_t at = line.find(folder + "/");
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + folder.size() + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

// The reason in a LevelDB line: from its status text on ("Corruption:
// ..."), else what follows the file.
std::string reasonOfLine(std::string_view line) {
  for (const char* word : kDamageWords) {
    const size_t at = line.find(word);
    if (at != std::string_view::npos && std::string_view(word) != "ignoring" &&
        std::string_view(word) != "dropping")
      return std::string(line.substr(at));
  }
  const size_t colon = line.find(": ");
  return std::string(colon == std::string_view::npos ? line : line.substr(colon + 2));
}

}  // namespace

FCacheRepair::FCacheRepair(std::string path, std::string name)
    : path_(std::move(path)), state_(std::make_shared<State>()) {
  state_->name = std::move(name);
}

std::optional<size_t> FCacheRepair::cutOffTailBytes(std::string_view log) {
  size_t pos = 0;
  // Where the record the last fragments belong to began, while one is open.
  std::optional<size_t> open;
  while (pos < log.size()) {
    const size_t blockLeft = kLogBlock - pos % kLogBlock;
    if (blockLeft < kLogHeader) {
      pos += blockLeft;
      continue;
    }
    if (log.size() - pos < kLogHeader) return log.size() - (open ? *open : pos);
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(log[pos + i]); };
    const size_t length = byte(4) | (static_cast<size_t>(byte(5)) << 8);
    const unsigned char type = byte(6);
    if (type == kZero && length == 0) {
      // Space made ready ahead of writes: the rest of the block is empty.
      pos += blockLeft;
      continue;
    }
    if (kLogHeader + length > blockLeft) return std::nullopt;
    if (pos + kLogHeader + length > log.size()) return log.size() - (open ? *open : pos);
    switch (type) {
      case kFull:
        if (open) return std::nullopt;
        break;
      case kFirst:
        if (open) return std::nullopt;
        open = pos;
        break;
      case kMiddle:
        if (!open) return std::nullopt;
        break;
      case kLast:
        if (!open) return std::nullopt;
        open.reset();
        break;
      default:
        return std::nullopt;
    }
    pos += kLogHeader + length;
  }
  return open ? log.size() - *open : 0;
}

bool FCacheRepair::setAsideForeign(const os::HeldFolder& folder) {
  // A listing or a read of CURRENT that failed sets nothing aside now:
  // the folder is not known (unreadableNow() names it).
  const os::Found<std::vector<os::OwnEntry>> entries = folder.list();
  if (entries.hasFailed()) {
    unreadableNow_ = entries.reason();
    return false;
  }
  if (!entries.isHere()) return false;
  bool lostData = false;
  // The MANIFEST CURRENT names: another one is never read at open, and
  // the database needs no repair without it. Empty when CURRENT is not
  // there or not a file of the cache's own, and then every MANIFEST counts.
  std::string current;
  const os::Found<os::Data> bytes = folder.readFile("CURRENT", kCurrentBytes);
  if (bytes.hasFailed()) {
    unreadableNow_ = bytes.reason();
    return false;
  }
  if (bytes.isHere()) {
    current.assign(bytes->begin(), bytes->end());
    if (!current.empty() && current.back() == '\n') current.pop_back();
  }
  for (const os::OwnEntry& entry : *entries) {
    if (entry.isOwnFile() || !cachelayout::isLevelDBName(entry.name)) continue;
    const std::string at = folder.pathOf(entry.name);
    os::ErrorPtr moved;
    const std::optional<std::string> aside = folder.moveAside(entry.name, &moved);
    if (!aside) {
      // LevelDB refuses it when it comes to it, and says so.
      FFWarn("I-RDB076081",
             "%s is %s, not a file of the cache's own, and could not be moved aside (%s): left as "
             "it is",
             at.c_str(), entry.kind.c_str(), reasonText(moved).c_str());
      continue;
    }
    const bool data = holdsData(entry.name) && !(entry.name.starts_with("MANIFEST-") &&
                                                 !current.empty() && entry.name != current);
    FFWarn("I-RDB076081",
           "%s is %s, not a file of the cache's own: moved it aside to %s, left as it is%s",
           at.c_str(), entry.kind.c_str(), aside->c_str(),
           data ? "; the database is repaired without it" : "");
    lostData = lostData || data;
  }
  return lostData;
}

bool FCacheRepair::damageBeforeOpen() {
  // What LevelDB would open by name and is not the cache's own is damage,
  // never data: it goes aside before LevelDB looks, and a repair rebuilds
  // the database from what is left.
  os::ErrorPtr error;
  const std::optional<os::HeldFolder> folder = holdDatabaseFolder(path_, &error);
  if (!folder) {
    // Nothing there, or something else in the folder's place: LevelDB's
    // open meets it and says what it makes of it. A folder that could not
    // be opened for now is not known to be sound: no repair, the open is
    // tried later.
    const int code = os::posixCode(error);
    if (os::fileKind(error).empty() && code != ENOENT && code != ENOTDIR)
      unreadableNow_ = "could not open " + path_ + ": " + reasonText(error);
    return false;
  }
  const bool setAside = setAsideForeign(*folder);
  if (!unreadableNow_.empty()) return false;
  // A listing that failed is no empty folder: nothing is known to be
  // damaged, and the open is tried later.
  const os::Found<std::vector<os::OwnEntry>> entries = folder->list();
  if (entries.hasFailed()) {
    unreadableNow_ = entries.reason();
    return false;
  }
  if (!entries.isHere()) return setAside;
  bool hasFiles = false;
  bool hasCurrent = false;
  bool damaged = setAside;
  for (const os::OwnEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (name == "CURRENT") hasCurrent = true;
    if (!isLevelDBFile(name)) continue;
    hasFiles = true;
    if (!name.ends_with(".log")) continue;
    const std::string file = folder->pathOf(name);
    const os::Found<os::Data> bytes = folder->readFile(name, kLogBytes);
    if (bytes.hasFailed()) {
      // Not read, so not known to be sound or damaged: no repair, the open
      // is tried later.
      unreadableNow_ = bytes.reason();
      return false;
    }
    if (!bytes.isHere()) {
      // LevelDB's open meets the same file and says what it makes of it.
      FFDebug("I-RDB076052", "Could not scan %s: %s", file.c_str(),
              bytes.error() ? bytes.reason().c_str() : "unknown error");
      continue;
    }
    const FCacheLogScan scan = FCacheLogScan::scan(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!scan.drops().empty()) {
      noteLoss(name, scan.dropText());
      damaged = true;
    }
    if (scan.cutOffBytes() > 0) {
      noteLoss(name, "the file ends inside a record; its last " +
                         std::to_string(scan.cutOffBytes()) + " bytes could not be read");
    }
  }
  // What was set aside asks for the repair already: what CURRENT lacks
  // since is said by the line that set it aside.
  if (!hasFiles || setAside) return damaged;
  if (!hasCurrent) {
    noteLoss("CURRENT", "missing beside the database's files");
    return true;
  }
  bool forNow = false;
  const std::string fault = currentFault(*folder, &forNow);
  if (forNow) {
    // Nothing is known to be damaged: no repair, the open is tried later.
    unreadableNow_ = fault;
    return false;
  }
  if (!fault.empty()) {
    noteLoss("CURRENT", fault);
    return true;
  }
  return damaged;
}

std::string FCacheRepair::currentFault(const os::HeldFolder& folder, bool* forNow) const {
  const os::Found<os::Data> bytes = folder.readFile("CURRENT", kCurrentBytes);
  if (bytes.hasFailed()) {
    // Only what was read can be found damaged: a read (or look, or open)
    // the system failed says nothing of the file.
    *forNow = true;
    return folder.pathOf("CURRENT") + " cannot be read for now: " + std::strerror(bytes.code());
  }
  if (!bytes.isHere()) {
    return "could not be read: " + (bytes.error() ? bytes.reason() : std::string("unknown error"));
  }
  const std::string text(bytes->begin(), bytes->end());
  constexpr std::string_view kPrefix = "MANIFEST-";
  const bool wellFormed = text.size() > kPrefix.size() + 1 && text.starts_with(kPrefix) &&
                          text.back() == '\n' &&
                          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()),
                                      text.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
  if (!wellFormed) {
    return "does not name a MANIFEST (it holds \"" + text.substr(0, 64) + "\")";
  }
  const std::string manifest = text.substr(0, text.size() - 1);
  const os::Found<os::OwnFile> opened = folder.openFile(manifest, os::OwnFile::Access::Read);
  if (opened.isAbsent()) return "names " + manifest + ", which is missing";
  if (opened.hasFailed()) {
    *forNow = true;
    return folder.pathOf(manifest) + " cannot be read for now: " + std::strerror(opened.code());
  }
  os::ErrorPtr error = opened.error();
  if (!opened.isHere() || !readsToTheEnd(*opened, &error)) {
    const int code = os::posixCode(error);
    if (APLevelDB::isFailureForNow(code) && os::fileKind(error).empty()) {
      *forNow = true;
      return folder.pathOf(manifest) + " cannot be read for now: " + std::strerror(code);
    }
    return "names " + manifest + ", which could not be read: " +
           (error ? error->localizedDescription() : std::string("unknown error"));
  }
  return {};
}

bool FCacheRepair::cleanLogs(const os::HeldFolder& folder, std::string* why) {
  // A listing or a read that failed is no folder without damaged logs:
  // the repair does not run on it.
  const os::Found<std::vector<os::OwnEntry>> entries = folder.list();
  if (entries.hasFailed()) {
    *why = entries.reason();
    return false;
  }
  if (!entries.isHere()) return true;
  for (const os::OwnEntry& entry : *entries) {
    // LevelDB's repair says itself what it makes of a log it cannot read,
    // or of one that is no file of the cache's own.
    if (!entry.name.ends_with(".log") || !entry.isOwnFile()) continue;
    const std::string& name = entry.name;
    const std::string file = folder.pathOf(name);
    const os::Found<os::Data> bytes = folder.readFile(name, kLogBytes);
    if (bytes.hasFailed()) {
      *why = bytes.reason();
      return false;
    }
    if (!bytes.isHere()) continue;
    const FCacheLogScan scan = FCacheLogScan::scan(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (scan.drops().empty()) continue;
    noteLoss(name, scan.dropText());
    // The damaged log goes where LevelDB keeps the files it gave up; only
    // what passed its checksums takes its place.
    if (!keepInLost(folder, name)) {
      // A damaged log must not reach the repair: without a place to keep
      // it aside it goes. What stands at its name in its stead is no file
      // of the cache's own: it goes aside, never removed.
      os::ErrorPtr removed;
      std::string movedTo;
      if (!folder.removeOwnFile(name, os::NotOursThere::MoveAside, &movedTo, &removed)) {
        if (movedTo.empty()) {
          *why = "the damaged log " + file + " could not be set aside: " + reasonText(removed);
          return false;
        }
        FFWarn("I-RDB076073", "%s",
               os::movedAsideLine(file, os::fileKind(removed), movedTo, "a file of the cache's own")
                   .c_str());
      }
    }
    os::ErrorPtr error;
    if (!folder.writeFileAtomically(name, std::string_view(scan.log()), &error)) {
      noteLoss(name, "what passed its checksums could not be written again: " +
                         (error ? error->localizedDescription() : std::string("unknown error")));
    }
  }
  return true;
}

bool FCacheRepair::keepInLost(const os::HeldFolder& folder, const std::string& name) {
  const std::string file = folder.pathOf(name);
  const std::string lostPath = folder.pathOf("lost");
  os::ErrorPtr error;
  const std::optional<os::HeldFolder> lost = folder.makeFolder("lost", &error);
  if (!lost) {
    FFWarn("I-RDB076073", "Could not keep the damaged log %s in %s: %s", file.c_str(),
           lostPath.c_str(), error ? error->localizedDescription().c_str() : "unknown error");
    return false;
  }
  const std::string kept = lost->pathOf(name);
  // A look that failed moves nothing aside: the rename below takes the
  // place only over a file of the cache's own.
  const os::Found<os::FileKind> kind = lost->kindOf(name);
  if (kind.isHere() && !kind->isOwnFile()) {
    // The log's place is the cache's to take: what stands there goes aside.
    os::ErrorPtr moved;
    const std::optional<std::string> aside = lost->moveAside(name, &moved);
    if (!aside) {
      FFWarn("I-RDB076073",
             "%s is %s, not a file of the cache's own, and could not be moved aside (%s): left "
             "as it is, and the damaged log %s is not kept",
             kept.c_str(), kind->c_str(), reasonText(moved).c_str(), file.c_str());
      return false;
    }
    FFWarn("I-RDB076073",
           "%s is %s, not a file of the cache's own: moved it aside to %s, left as it is, to keep "
           "the damaged log there",
           kept.c_str(), kind->c_str(), aside->c_str());
  }
  // Over a file of the cache's own there (an earlier repair's), as before;
  // over anything else that came meanwhile, never.
  if (!folder.rename(name, *lost, name, os::HeldFolder::Onto::OwnFile, &error)) {
    FFWarn("I-RDB076073", "Could not move the damaged log %s into %s: %s", file.c_str(),
           lostPath.c_str(), reasonText(error).c_str());
    return false;
  }
  return true;
}

bool FCacheRepair::ownLost(const os::HeldFolder& folder, std::string* why) {
  const std::string lost = folder.pathOf("lost");
  const os::Found<os::FileKind> kind = folder.kindOf("lost");
  // Nothing there (LevelDB makes the folder when it needs it), or the
  // cache's own.
  if (kind.isAbsent() || (kind.isHere() && kind->isFolder())) return true;
  // Not known: the repair, which moves what it gives up into "lost"
  // through its path, does not run now.
  if (!kind.isHere()) {
    *why = kind.reason();
    return false;
  }
  // LevelDB's repair moves what it gives up into "lost" through its path:
  // anything else there would take the files elsewhere.
  os::ErrorPtr moved;
  if (const std::optional<std::string> aside = folder.moveAside("lost", &moved)) {
    FFWarn("I-RDB076073",
           "%s is %s, not a folder of the cache's own: moved it aside to %s, left as it is, for "
           "the folder the repair keeps what it gives up in",
           lost.c_str(), kind->c_str(), aside->c_str());
    return true;
  }
  *why = lost + " is " + *kind +
         ", not a folder of the cache's own, and could not be moved aside (" + reasonText(moved) +
         "): left as it is, and the database is not repaired through it";
  return false;
}

APLevelDB::LogSink FCacheRepair::sink() const {
  std::shared_ptr<State> state = state_;
  std::string folder = path_;
  return [state, folder](const std::string& line) {
    take(*state, line);
    if (!tellsOfDamage(line)) return;
    const std::string file = fileOfLine(line, folder);
    Loss loss{file, reasonOfLine(line)};
    std::lock_guard<std::mutex> g(state->mu);
    for (const Loss& known : state->losses) {
      if (known.file == loss.file && known.reason == loss.reason) return;
    }
    state->losses.push_back(std::move(loss));
  };
}

void FCacheRepair::take(State& state, const std::string& line) {
  if (tellsOfDamage(line) || line.starts_with(fownfilesenv::kSetAsideWord)) {
    FFWarn("I-RDB076051", "LevelDB (%s): %s", state.name.c_str(), line.c_str());
  } else {
    FFDebug("I-RDB076051", "LevelDB (%s): %s", state.name.c_str(), line.c_str());
  }
}

FCacheRepair::Outcome FCacheRepair::repair(std::string* why) {
  // A file LevelDB refused while the database was open goes aside too: the
  // repair reads what is left.
  os::ErrorPtr error;
  const std::optional<os::HeldFolder> folder = holdDatabaseFolder(path_, &error);
  if (!folder) {
    *why = "could not open " + path_ + ": " + reasonText(error);
    return Outcome::kFailed;
  }
  setAsideForeign(*folder);
  if (!unreadableNow_.empty()) {
    *why = unreadableNow_;
    return Outcome::kFailed;
  }
  if (!ownLost(*folder, why)) return Outcome::kFailed;
  if (!cleanLogs(*folder, why)) {
    boundLost(*folder);
    return Outcome::kFailed;
  }
  const std::string path = path_;
  const Outcome outcome = runOutOfProcess(
      [path](const APLevelDB::LogSink& sink, std::string* answer) {
        return APLevelDB::repairAtPath(path, sink, answer);
      },
      sink(), why);
  // A repair that did not finish is moved aside whole.
  if (outcome != Outcome::kCrashed) boundLost(*folder);
  return outcome;
}

namespace {

constexpr std::string_view kRepairFolderPrefix = "repair-";

// n for "repair-<n>", else nullopt.
std::optional<unsigned long> repairNumber(const std::string& name) {
  if (!name.starts_with(kRepairFolderPrefix)) return std::nullopt;
  const std::string digits = name.substr(kRepairFolderPrefix.size());
  if (digits.empty() || digits.size() > 9 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoul(digits);
}

}  // namespace

void FCacheRepair::boundLost(const os::HeldFolder& folder) {
  // Only a folder of the cache's own is entered (repair() made sure of it).
  // Not there, or not known: nothing is moved or removed.
  const os::Found<os::HeldFolder> lost = folder.openFolder("lost");
  if (lost.hasFailed())
    FFWarn("I-RDB076073", "Could not keep the repairs' files bounded: %s", lost.reason().c_str());
  if (!lost.isHere()) return;
  const os::Found<std::vector<os::OwnEntry>> entries = lost->list();
  if (entries.hasFailed())
    FFWarn("I-RDB076073", "Could not keep the repairs' files bounded: %s",
           entries.reason().c_str());
  if (!entries.isHere()) return;
  std::map<unsigned long, std::string> repairs;
  std::vector<std::string> loose;
  unsigned long highest = 0;
  for (const os::OwnEntry& entry : *entries) {
    const std::string at = lost->pathOf(entry.name);
    const std::optional<unsigned long> n = repairNumber(entry.name);
    if (n) highest = std::max(highest, *n);
    if (n && entry.isFolder()) {
      repairs[*n] = at;
    } else if (entry.isOwnFile()) {
      loose.push_back(entry.name);
    } else {
      // Nothing the cache or LevelDB put there: not moved, not removed.
      FFWarn("I-RDB076073", "%s is %s, not %s of the cache's own: left as it is", at.c_str(),
             entry.kind.c_str(), n ? "a folder" : "a file");
    }
  }
  if (!loose.empty()) {
    // This repair's files (and any an older build left there).
    const unsigned long next = highest + 1;
    const std::string name = std::string(kRepairFolderPrefix) + std::to_string(next);
    os::ErrorPtr error;
    if (const std::optional<os::HeldFolder> repairFolder = lost->makeFolder(name, &error)) {
      for (const std::string& file : loose) {
        os::ErrorPtr moved;
        if (!lost->rename(file, *repairFolder, file, os::HeldFolder::Onto::Nothing, &moved))
          FFWarn("I-RDB076073", "Could not move %s into %s: %s", lost->pathOf(file).c_str(),
                 repairFolder->path().c_str(), reasonText(moved).c_str());
      }
      repairs[next] = repairFolder->path();
    } else {
      FFWarn("I-RDB076073", "Could not make %s for this repair's files: %s",
             lost->pathOf(name).c_str(),
             error ? error->localizedDescription().c_str() : "unknown error");
    }
  }
  while (repairs.size() > kKeptRepairs) {
    const std::string oldest = repairs.begin()->second;
    repairs.erase(repairs.begin());
    std::vector<std::string> left;
    std::string why;
    if (!fowntree::removeOwnFolder(oldest, &left, &why)) {
      std::string reason;
      for (const std::string& entry : left) reason += (reason.empty() ? "" : "; ") + entry;
      FFWarn(
          "I-RDB076073", "Could not remove %s, an older repair's files: %s", oldest.c_str(),
          left.empty() ? why.c_str() : (reason + ", not the cache's own: left as it is").c_str());
      continue;
    }
    ++droppedRepairs_;
  }
}

std::string FCacheRepair::droppedText() const {
  if (droppedRepairs_ == 0) return {};
  return "; removed the files of " + std::to_string(droppedRepairs_) + " older " +
         (droppedRepairs_ == 1 ? "repair" : "repairs") + " from " +
         os::FileManager::join(path_, "lost") + ", which keeps those of the last " +
         std::to_string(kKeptRepairs);
}

namespace {

// The child's side of the pipe: one line per message, its kind first. A
// newline in the text (a path may hold one) travels as "\n" and a backslash
// as "\\", so the parent reads the text back as it was.
void sendLine(int fd, char kind, std::string_view text) {
  std::string line(1, kind);
  for (char c : text) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else {
      line.push_back(c);
    }
  }
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The parent's side: the text sendLine() was given.
std::string receivedText(std::string_view line) {
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      text.push_back(line[i] == 'n' ? '\n' : line[i]);
    } else {
      text.push_back(line[i]);
    }
  }
  return text;
}

std::string signalText(int sig) {
  const char* name = ::strsignal(sig);
  return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : "");
}

// The child's answer when the work answered false: its status text follows.
constexpr int kAnsweredFailure = 3;

}  // namespace

FCacheRepair::Outcome FCacheRepair::runOutOfProcess(const Work& work,
                                                    const APLevelDB::LogSink& sink,
                                                    std::string* why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("could not start the repair: ") + std::strerror(errno);
    return Outcome::kFailed;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    *why = std::string("could not start the repair: ") + std::strerror(err);
    return Outcome::kFailed;
  }
  if (pid == 0) {
    // The child ends with its parent: it shares the parent's lock on the
    // folder, and a repair left running after the parent was killed would
    // hold the folder from the next start or, without the lock, repair it
    // beside that start's own repair. The parent thread waits for the
    // child below, so it is there until the child ends; a parent that died
    // before the request took effect is seen by its pid.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    // What ends it is no crash of the app's, and it says everything
    // through the pipe alone.
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS})
      ::signal(sig, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    ::close(fds[0]);
    const int out = fds[1];
    std::string answer;
    const bool ok = work([out](const std::string& line) { sendLine(out, 'L', line); }, &answer);
    sendLine(out, 'S', answer);
    ::_exit(ok ? 0 : kAnsweredFailure);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRepairSeconds);
  std::string buffer;
  std::string answer;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = buffer.find('\n')) != std::string::npos) {
      const std::string line = receivedText(std::string_view(buffer).substr(1, end - 1));
      if (buffer[0] == 'L') {
        if (sink) sink(line);
      } else {
        answer = line;
      }
      buffer.erase(0, end + 1);
    }
  }
  ::close(fds[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) {
    *why = "LevelDB's repair took longer than " + std::to_string(kRepairSeconds) +
           " seconds and was stopped";
    return Outcome::kCrashed;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Outcome::kRepaired;
  if (WIFEXITED(status) && WEXITSTATUS(status) == kAnsweredFailure) {
    *why = answer;
    return Outcome::kFailed;
  }
  *why = WIFSIGNALED(status)
             ? "LevelDB's repair ended with " + signalText(WTERMSIG(status))
             : "LevelDB's repair ended with exit status " + std::to_string(WEXITSTATUS(status));
  return Outcome::kCrashed;
}

void FCacheRepair::noteLoss(std::string file, std::string reason) {
  std::lock_guard<std::mutex> g(state_->mu);
  for (const Loss& known : state_->losses) {
    if (known.file == file && known.reason == reason) return;
  }
  state_->losses.push_back({std::move(file), std::move(reason)});
}

bool FCacheRepair::hasLosses() const {
  return lostCount() > 0;
}

size_t FCacheRepair::lostCount() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->losses.size();
}

std::string FCacheRepair::lostText() const {
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->losses.empty()) return "nothing";
  std::string text;
  for (const Loss& loss : state_->losses) {
    if (!text.empty()) text += "; ";
    text += state_->name + (loss.file.empty() ? "" : "/" + loss.file) + ": " + loss.reason;
  }
  return text;
}
