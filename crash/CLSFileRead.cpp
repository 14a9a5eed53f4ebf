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
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    os::Value parsed = os::JSON::parse(line);
    if (parsed.isNull()) continue;
    if (transform) {
      parsed = transform(parsed);
      if (parsed.isNull()) continue;
    }
    sections.push_back(std::move(parsed));
  }
  return sections;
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
