#include "Rudivoze/Database/persistence/FCacheRepair.h"

#include <cstdio>

#include "Rudivoze/Database/utilities/FLogging.h"
#include "os/foundation/FileManager.h"

namespace {

// LevelDB's log: blocks of 32 KiB of records, each with a 7-byte header
// (checksum, 16-bit little-endian length, type); a block's last bytes too
// few for a header are padding.
constexpr size_t kLogBlock = 32768;
constexpr size_t kLogHeader = 7;
enum LogType : unsigned char { kZero = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

bool isLevelDBFile(const std::string& name) {
  return name.ends_with(".ldb") || name.ends_with(".sst") || name.ends_with(".log") ||
         name.starts_with("MANIFEST-");
}

// The texts by which LevelDB's lines tell of data it could not read.
constexpr const char* kDamageWords[] = {"Corruption", "dropping", "ignoring", "IO error",
                                        "Invalid argument", "Not implemented"};

bool tellsOfDamage(std::string_view line) {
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
    if (suffix == std::string_view(".ldb") &&
        !os::FileManager::exists(os::FileManager::join(folder, file)) &&
        os::FileManager::exists(os::FileManager::join(folder, file.substr(0, 6) + ".sst")))
      file = file.substr(0, 6) + ".sst";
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

bool FCacheRepair::damageBeforeOpen() {
  std::optional<std::vector<std::string>> names = os::FileManager::contentsOfDirectory(path_);
  if (!names) return false;
  bool hasFiles = false;
  bool hasCurrent = false;
  for (const std::string& name : *names) {
    if (name == "CURRENT") hasCurrent = true;
    if (!isLevelDBFile(name)) continue;
    hasFiles = true;
    if (!name.ends_with(".log")) continue;
    const std::string file = os::FileManager::join(path_, name);
    os::ErrorPtr error;
    std::optional<os::Data> bytes = os::FileManager::readFile(file, &error);
    if (!bytes) {
      // LevelDB's open meets the same file and says what it makes of it.
      FFDebug("I-RDB076052", "Could not scan %s: %s", file.c_str(),
              error ? error->localizedDescription().c_str() : "unknown error");
      continue;
    }
    const std::optional<size_t> cut = cutOffTailBytes(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (cut && *cut > 0) {
      noteLoss(name, "the file ends inside a record; its last " + std::to_string(*cut) +
                         " bytes could not be read");
    }
  }
  if (!hasFiles || hasCurrent) return false;
  noteLoss("CURRENT", "missing beside the database's files");
  return true;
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
  if (tellsOfDamage(line)) {
    FFWarn("I-RDB076051", "LevelDB (%s): %s", state.name.c_str(), line.c_str());
  } else {
    FFDebug("I-RDB076051", "LevelDB (%s): %s", state.name.c_str(), line.c_str());
  }
}

bool FCacheRepair::repair(std::string* why) {
  return APLevelDB::repairAtPath(path_, sink(), why);
}

void FCacheRepair::noteLoss(std::string file, std::string reason) {
  std::lock_guard<std::mutex> g(state_->mu);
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
