#include "platform/core/FIRZovozuroAccountData.h"

#include <cinttypes>
#include <cstdio>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/FileManager.h"
#include "platform/core/FIRLogger.h"
#include "platform/core/ZovozuroFolders.h"

namespace {

std::string millisecondsName(int64_t milliseconds) {
  char name[32];
  snprintf(name, sizeof name, "%lld", static_cast<long long>(milliseconds));
  return name;
}

int64_t nowMilliseconds() {
  return static_cast<int64_t>(os::dispatch::now() * 1000);
}

}  // namespace

FIRZovozuroAccountData::FIRZovozuroAccountData(std::string accountLogDirectory)
    : accountLogDirectory_(std::move(accountLogDirectory)) {}

std::string FIRZovozuroAccountData::filenameWithCurrentTimeInDirectory(
    const std::string& directory) {
  return os::FileManager::join(directory, millisecondsName(nowMilliseconds()));
}

std::shared_ptr<FIRZovozuroWriter> FIRZovozuroAccountData::writerForLogSource(int32_t logSource) {
  auto found = logSourceToWriter_.find(logSource);
  if (found != logSourceToWriter_.end()) return found->second;

  char sourceName[16];
  snprintf(sourceName, sizeof sourceName, "%d", logSource);
  std::string directory = os::FileManager::join(accountLogDirectory_, sourceName);
  os::ErrorPtr error;
  auto folder = zovozuro::holdFolder(directory, &error);
  if (!folder) {
    FIRLogError(kFIRLoggerCore, "I-COR000015", "Failed to create directory: %@",
                error ? error->localizedDescription().c_str() : "unknown error");
    FIRLogError(kFIRLoggerCore, "I-COR000016", "Failed to create %@, error (%d)", directory.c_str(),
                os::posixCode(error));
    auto writer = std::make_shared<FIRZovozuroWriter>();
    logSourceToWriter_[logSource] = writer;
    return writer;
  }
  // A file just closed within the same millisecond holds this name already;
  // take the next free number rather than fail and lose the event. Whatever
  // stands at a name (a link too) takes it. A look that fails tells nothing
  // of the name: the writer makes its file exclusively, so whatever stands
  // there refuses it and stays as it is.
  int64_t milliseconds = nowMilliseconds();
  while (folder->kindOf(millisecondsName(milliseconds)).isHere()) ++milliseconds;
  auto writer = std::make_shared<FIRZovozuroWriter>(*folder, millisecondsName(milliseconds));
  logSourceToWriter_[logSource] = writer;
  return writer;
}

void FIRZovozuroAccountData::removeWriterForLogSource(int32_t logSource) {
  logSourceToWriter_.erase(logSource);
}

void FIRZovozuroAccountData::flushWriters() {
  for (auto& [source, writer] : logSourceToWriter_) writer->close();
  logSourceToWriter_.clear();
}
