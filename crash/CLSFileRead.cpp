// The reading half of CLSFile: record files back into dictionaries, for the
// report processing after the crash (never at crash time).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "crash/CLSSDKLog.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"

namespace {

// Calls `line(text, number, complete)` for each non-empty line of a record
// (`complete`: it ends with a line feed).
template <typename Line>
void forEachRecordLine(std::string_view text, Line line) {
  size_t start = 0;
  size_t number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool complete = end != std::string_view::npos;
    if (!complete) end = text.size();
    ++number;
    if (end > start) line(text.substr(start, end - start), number, complete);
    start = end + 1;
  }
}

// A record's line is one JSON object; anything else is damage.
os::Value parseRecordLine(std::string_view line) {
  os::Value parsed = os::JSON::parse(line);
  return parsed.isDictionary() ? parsed : os::Value();
}

}  // namespace

std::optional<os::Array> CLSFileReadSections(
    const char* path, bool removeOnFailure,
    const std::function<os::Value(const os::Value&)>& transform, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  if (reinterpret_cast<uintptr_t>(path) < 4096) {
    CLS_LOG_ERROR("Error: input path is invalid\n");
    if (error) *error = os::makeError("NSCocoaErrorDomain", 256);
    return std::nullopt;
  }
  os::ErrorPtr readError;
  // A record of the live launch is read through its folder held open.
  int folder = AT_FDCWD;
  const char* name = path;
  std::optional<os::Data> bytes;
  if (CLSLaunchFolderEntry(path, &folder, &name)) {
    if (auto file = os::OwnFile::openAt(folder, name, os::OwnFile::Access::Read, path, &readError))
      bytes = file->readAll(kCLSFileReadLimit, &readError);
  } else {
    bytes = os::readOwnFile(path, kCLSFileReadLimit, &readError);
  }
  if (!bytes) {
    const std::string kind = CLSFileNotRegularKind(readError);
    if (!kind.empty()) {
      // Not the reporter's own (a link, a FIFO, a file another name shares
      // as a hard link): nothing of it is read. Where the reporter writes
      // its own record next (`removeOnFailure`), it moves aside whole,
      // with its links; elsewhere it is left.
      std::string done = "it is not read and is left as it is";
      if (removeOnFailure) {
        os::ErrorPtr moveError;
        const std::optional<std::string> aside =
            folder == AT_FDCWD ? os::moveAside(path, &moveError)
                               : os::moveAsideAt(folder, name, path, &moveError);
        done = aside ? "it is not read and is moved aside, as it is, to " + *aside
                     : "it is not read, cannot be moved aside (" +
                           (moveError ? moveError->localizedDescription()
                                      : std::string("unknown error")) +
                           ") and is left as it is";
      }
      CLSConsoleLog("[Dozedudezar:Crash] The record " + std::string(path) + " is " +
                    CLSFileNotOwnText(kind) + ": " + done);
    } else if (removeOnFailure && os::posixCode(readError) != ENOENT) {
      CLSUnlinkIfExists(path);
    }
    CLS_LOG_WARN("Unable to read file %s\n", path);
    if (error) *error = readError;
    return std::nullopt;
  }
  return CLSFileSectionsOf(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), transform);
}

os::Array CLSFileSectionsOf(std::string_view text,
                            const std::function<os::Value(const os::Value&)>& transform) {
  os::Array sections;
  forEachRecordLine(text, [&](std::string_view line, size_t, bool) {
    os::Value parsed = parseRecordLine(line);
    if (parsed.isNull()) return;
    if (transform) {
      parsed = transform(parsed);
      if (parsed.isNull()) return;
    }
    sections.push_back(std::move(parsed));
  });
  return sections;
}

std::optional<os::Value> CLSFileReadFirstSection(const std::string& path, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  auto file = os::OwnFile::open(path, os::OwnFile::Access::Read, error);
  if (!file) return std::nullopt;
  return CLSFileReadFirstSection(*file, error);
}

std::optional<os::Value> CLSFileReadFirstSection(const os::OwnFile& opened, os::ErrorPtr* error) {
  if (error) *error = nullptr;
  const os::OwnFile* file = &opened;
  const std::string& path = opened.path();
  // A first section is one short line: what lies past it is never read.
  constexpr size_t kFirstLineLimit = 64 * 1024;
  std::string head(kFirstLineLimit, '\0');
  size_t used = 0;
  while (used < head.size()) {
    const ssize_t n =
        ::pread(file->fd(), head.data() + used, head.size() - used, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int reason = errno;
      if (error)
        *error = os::makeError("NSCocoaErrorDomain", 256,
                               os::Dictionary{{os::kFilePathErrorKey, os::Value(path)},
                                              {os::kPOSIXErrorCodeKey, os::Value(int64_t{reason})},
                                              {os::kLocalizedDescriptionKey,
                                               os::Value("Could not read \u201c" + path +
                                                         "\u201d: " + std::strerror(reason))}});
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (head.find('\n', used - static_cast<size_t>(n)) != std::string::npos) break;
  }
  head.resize(used);
  const size_t end = head.find('\n');
  os::Value parsed = parseRecordLine(std::string_view(head).substr(0, end));
  if (parsed.isNull()) return std::nullopt;
  return parsed;
}

std::string CLSFileNotOwnText(const std::string& kind) {
  // "a file of N bytes, more than M" says it all.
  if (kind.rfind("a file of ", 0) == 0) return kind;
  if (kind.rfind("a file with ", 0) == 0) return kind + ", not a regular file of the report's own";
  return kind + ", not a regular file";
}

std::string CLSFileNotRegularKind(const os::ErrorPtr& error) {
  if (!error) return "";
  auto it = error->userInfo.find(os::kFileKindErrorKey);
  if (it == error->userInfo.end()) return "";
  const std::string* kind = it->second.getString();
  return kind ? *kind : "";
}

std::vector<std::string> CLSFileCrashSections(std::string_view name, bool required) {
  // What the crash handler writes after a crash record's own section; the
  // process figures go only when they could be read.
  auto crash = [&](const char* first) {
    std::vector<std::string> sections = {first, "threads", "runtime", "dispatch_queue_names",
                                         "thread_names"};
    if (!required) sections.push_back("process_stats");
    sections.push_back("storage");
    return sections;
  };
  if (name == "signal.clsrecord") return crash("signal");
  if (name == "mach_exception.clsrecord") return crash("mach_exception");
  if (name == "exception.clsrecord") return crash("exception");
  if (name == "metadata.clsrecord") {
    // The executable's section goes when its image could be looked at.
    std::vector<std::string> sections = {"identity", "host", "application"};
    if (!required) sections.push_back("executable");
    return sections;
  }
  // Every image loaded at the start is written as the record begins.
  if (name == "binary_images.clsrecord") return {"load"};
  return {};
}

CLSFileRecordDamage CLSFileCheckRecord(std::string_view text, std::string_view name) {
  CLSFileRecordDamage damage;
  std::vector<std::string> present;
  forEachRecordLine(text, [&](std::string_view line, size_t number, bool complete) {
    ++damage.lines;
    const os::Value parsed = parseRecordLine(line);
    if (const os::Dictionary* sections = parsed.getDictionary()) {
      for (const auto& [key, value] : *sections) present.push_back(key);
      return;
    }
    ++damage.unreadable;
    if (damage.firstUnreadable == 0) damage.firstUnreadable = number;
    if (!complete) {
      damage.cutLastLine = true;
      damage.cutLength = line.size();
    }
  });
  auto absent = [&](const std::vector<std::string>& wanted) {
    std::vector<std::string> out;
    for (const std::string& section : wanted)
      if (std::find(present.begin(), present.end(), section) == present.end())
        out.push_back(section);
    return out;
  };
  if (!absent(CLSFileCrashSections(name, true)).empty())
    damage.missingSections = absent(CLSFileCrashSections(name, false));
  return damage;
}

namespace {

// "a", "a and b", "a, b and c".
std::string listOf(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

std::string describeUnreadable(const CLSFileRecordDamage& damage) {
  if (damage.unreadable == 0) return "";
  const std::string cut =
      "breaks off after " + std::to_string(damage.cutLength) + " bytes without a line feed";
  if (damage.unreadable == damage.lines) {
    std::string text = "nothing in it reads as a record section (" + std::to_string(damage.lines) +
                       (damage.lines == 1 ? " line" : " lines");
    if (damage.cutLastLine) text += damage.lines == 1 ? ", which " + cut : "; the last " + cut;
    return text + ")";
  }
  std::string text;
  const size_t whole = damage.unreadable - (damage.cutLastLine ? 1 : 0);
  if (whole > 0) {
    text = std::to_string(whole) + " of its " + std::to_string(damage.lines) + " lines " +
           (whole == 1 ? "does" : "do") + " not read as a record section (line " +
           std::to_string(damage.firstUnreadable) + (whole == 1 ? ")" : " first)");
  }
  if (damage.cutLastLine) {
    if (!text.empty()) text += "; ";
    text += "it is cut short: its last line " + cut;
  }
  return text;
}

}  // namespace

std::string CLSFileDescribeDamage(const CLSFileRecordDamage& damage) {
  std::string text = describeUnreadable(damage);
  // Where nothing reads, every section is missing: that says it already.
  if (damage.missingSections.empty() || (damage.lines > 0 && damage.unreadable == damage.lines))
    return text;
  if (!text.empty()) text += "; ";
  const size_t count = damage.missingSections.size();
  return text + "it lacks the " + (count == 1 ? "section " : "sections ") +
         listOf(damage.missingSections) + " that a crash writes into it";
}

std::string CLSFileHexDecodeString(const char* hex) {
  if (!hex) return {};
  size_t length = strlen(hex);
  std::string bytes;
  bytes.reserve(length / 2);
  for (size_t i = 0; i + 1 < length; i += 2) {
    uint8_t high = CLSHexDigitValue(hex[i]), low = CLSHexDigitValue(hex[i + 1]);
    if (high > 15 || low > 15) break;
    uint8_t byte = static_cast<uint8_t>(high * 16 + low);
    if (byte == 0) break;  // read as a NUL-terminated string
    bytes += static_cast<char>(byte);
  }
  return bytes;
}
