// The reading half of CLSFile: record files back into dictionaries, for the
// report processing after the crash (never at crash time).
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "crash/CLSSDKLog.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"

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
    const std::function<os::Value(const os::Value&)>& transform) {
  if (reinterpret_cast<uintptr_t>(path) < 4096) {
    CLS_LOG_ERROR("Error: input path is invalid\n");
    return std::nullopt;
  }
  auto bytes = os::FileManager::readFile(path);
  if (!bytes) {
    if (removeOnFailure) unlink(path);
    CLS_LOG_WARN("Unable to read file %s\n", path);
    return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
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

CLSFileRecordDamage CLSFileCheckRecord(std::string_view text) {
  CLSFileRecordDamage damage;
  forEachRecordLine(text, [&](std::string_view line, size_t number, bool complete) {
    ++damage.lines;
    if (!parseRecordLine(line).isNull()) return;
    ++damage.unreadable;
    if (damage.firstUnreadable == 0) damage.firstUnreadable = number;
    if (!complete) {
      damage.cutLastLine = true;
      damage.cutLength = line.size();
    }
  });
  return damage;
}

std::string CLSFileDescribeDamage(const CLSFileRecordDamage& damage) {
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
