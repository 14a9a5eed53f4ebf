/*
 * Turns the raw addresses in one report's crash records into named frames. main() opens the
 * report's folder, loads the binary images into the shared resolver, then passes each crash file
 * name to symbolicateContentFile(). That reads the record's threads into one CLSThreadArray, which
 * three operations share in a fixed order: symbolicate, demangle, serialize. Failures met on the
 * way go through noteFailure(), and one in a single file does not stop the files after it.
 */
#include "crash/CLSProcessReportOperation.h"

#include <cstring>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSContext.h"
#include "crash/CLSDemangleOperation.h"
#include "crash/CLSFile.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSSerializeSymbolicatedFramesOperation.h"
#include "crash/CLSSymbolicationOperation.h"
#include "os/foundation/FileManager.h"

std::string CLSProcessReportOperation::binaryImagePath() const {
  return report_ ? report_->binaryImagePath() : std::string();
}

// The first failure kept wins. An error that names a file kind is not kept, whatever its code, and
// a null error is ignored, so callers pass theirs unchecked.
void CLSProcessReportOperation::noteFailure(const os::ErrorPtr& error) {
  if (!failedForNow_ && error && os::fileKind(error).empty() &&
      CLSFileManager::passingError(os::posixCode(error)))
    failedForNow_ = error;
}

void CLSProcessReportOperation::main() {
  // Cleared first, so that a second run does not answer with the failure of an earlier one.
  failedForNow_ = nullptr;
  if (!report_ || !symbolResolver_) return;
  os::ErrorPtr error;
  auto folder = report_->folder(&error);
  if (!folder) {
    CLSConsoleLog("[Dozedudezar:Crash:Symbolication] Unable to symbolicate the report at " +
                  report_->path() + ": " +
                  (error ? error->localizedDescription() : std::string("no folder")));
    noteFailure(error);
    return;
  }
  if (!symbolResolver_->loadBinaryImages(*folder, "binary_images.clsrecord", &error)) {
    noteFailure(error);
    return;
  }
  // The answers are not looked at: a file without threads is no reason to skip the next, and a
  // failure that passes is already in failedForNow_.
  for (const std::string& name : CLSInternalReport::crashFilenames())
    symbolicateContentFile(folder, name, symbolResolver_);
}

namespace {

// A null value stands for a section without threads.
os::Value threadsOf(const os::Value& section) {
  const os::Value* threads = section.find("threads");
  return threads ? *threads : os::Value();
}

}  // namespace

std::shared_ptr<CLSThreadArray> CLSProcessReportOperation::threadArrayFromFile(
    const std::string& path) {
  auto sections = CLSFileReadSections(CLSContextLaunchFolder(), path.c_str(), false);
  if (!sections) return nullptr;
  return threadArrayFromSections(*sections);
}

// Only the first section with threads is used. Null means there was none, while a "threads" value
// that is not an array gives an empty, non-null result.
std::shared_ptr<CLSThreadArray> CLSProcessReportOperation::threadArrayFromSections(
    const os::Array& all) {
  os::Array sections;
  for (const os::Value& section : all) {
    os::Value threads = threadsOf(section);
    if (!threads.isNull()) sections.push_back(std::move(threads));
  }
  if (sections.empty()) return nullptr;
  auto threadArray = std::make_shared<CLSThreadArray>();
  const os::Value& threads = sections[0];
  if (const os::Array* list = threads.getArray()) {
    for (const os::Value& thread : *list) {
      std::vector<CLSStackFramePtr> frames;
      if (const os::Array* trace = thread["stacktrace"].getArray()) {
        frames.reserve(trace->size());
        // An entry that is not a number is dropped and the later ones move up: 4096, "x", 8192
        // gives two frames.
        for (const os::Value& address : *trace) {
          if (address.isNumber()) {
            frames.push_back(CLSStackFrame::stackFrameWithAddress(address.asUInt64()));
          }
        }
      }
      // Pushed even when no trace was found, so a thread keeps the index it has in the record.
      threadArray->push_back(std::move(frames));
    }
  }
  return threadArray;
}

bool CLSProcessReportOperation::symbolicateFile(
    const std::string& path, const std::shared_ptr<CLSSymbolResolver>& resolver) {
  auto threadArray = threadArrayFromFile(path);
  if (!threadArray) return false;
  auto symbolication = std::make_shared<CLSSymbolicationOperation>(threadArray, resolver);
  auto demangle = std::make_shared<CLSDemangleOperation>(threadArray);
  auto serialize = std::make_shared<CLSSerializeSymbolicatedFramesOperation>(threadArray);
  serialize->setOutputPath(path + ".symbolicated");
  symbolication->start();
  demangle->start();
  serialize->start();
  return true;
}

bool CLSProcessReportOperation::symbolicateContentFile(
    const std::shared_ptr<os::HeldFolder>& folder, const std::string& name,
    const std::shared_ptr<CLSSymbolResolver>& resolver) {
  if (!folder) return false;
  // A record absent, or not the report's own, is not symbolicated; one
  // that cannot be read for now is noted (failedForNow()).
  auto file = folder->openFile(name, os::OwnFile::Access::Read);
  os::ErrorPtr error = file.error();
  // A file that did not open gives no size either, so both failures leave by the same exit, with
  // the reason in `error`.
  const std::optional<uint64_t> size = file.isHere() ? file->size(&error) : std::nullopt;
  if (!size) {
    noteFailure(error);
    return false;
  }
  // Not noted as a failure, so an oversized record does not hold the report back.
  if (*size > kCLSFileReadLimit) return false;
  // Only the lines up to the threads are read: the rest of a large record
  // (the packaging reads it once, as it compresses it) is not needed here.
  auto threads = CLSFileReadSectionWith(*file, "threads", kCLSFileReadLimit, &error);
  if (!threads) {
    noteFailure(error);
    return false;
  }
  // Wrapped as an array of one to share the parser; the section must still have its "threads" key,
  // or the answer is false.
  auto threadArray = threadArrayFromSections(os::Array{std::move(*threads)});
  if (!threadArray) return false;
  auto symbolication = std::make_shared<CLSSymbolicationOperation>(threadArray, resolver);
  auto demangle = std::make_shared<CLSDemangleOperation>(threadArray);
  auto serialize = std::make_shared<CLSSerializeSymbolicatedFramesOperation>(threadArray);
  serialize->setOutput(folder, name + ".symbolicated");
  symbolication->start();
  demangle->start();
  serialize->start();
  // An errno value, 0 for none. It is wrapped as an error so that noteFailure() can judge it like
  // the others.
  if (const int written = serialize->openError(); written != 0)
    noteFailure(os::makeError(
        "NSCocoaErrorDomain", 512,
        os::Dictionary{{os::kFilePathErrorKey, os::Value(serialize->outputPath())},
                       {os::kPOSIXErrorCodeKey, os::Value(int64_t{written})},
                       {os::kLocalizedDescriptionKey,
                        os::Value("Could not write \u201c" + serialize->outputPath() +
                                  "\u201d: " + std::strerror(written))}}));
  // A failed write does not change this answer; it is told through noteFailure() alone.
  return true;
}
