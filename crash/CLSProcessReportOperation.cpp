#include "crash/CLSProcessReportOperation.h"

#include "crash/CLSDemangleOperation.h"
#include "crash/CLSFile.h"
#include "crash/CLSSerializeSymbolicatedFramesOperation.h"
#include "crash/CLSSymbolicationOperation.h"

std::string CLSProcessReportOperation::binaryImagePath() const {
  return report_ ? report_->binaryImagePath() : std::string();
}

void CLSProcessReportOperation::main() {
  if (!report_ || !symbolResolver_) return;
  if (!symbolResolver_->loadBinaryImagesFromFile(binaryImagePath())) return;
  report_->enumerateSymbolicatableFilesInContent(
      [this](const std::string& path) { symbolicateFile(path, symbolResolver_); });
}

std::shared_ptr<CLSThreadArray> CLSProcessReportOperation::threadArrayFromFile(
    const std::string& path) {
  auto sections = CLSFileReadSections(path.c_str(), false, [](const os::Value& section) {
    const os::Value* threads = section.find("threads");
    return threads ? *threads : os::Value();
  });
  if (!sections || sections->empty()) return nullptr;
  auto threadArray = std::make_shared<CLSThreadArray>();
  const os::Value& threads = (*sections)[0];
  if (const os::Array* list = threads.getArray()) {
    for (const os::Value& thread : *list) {
      std::vector<CLSStackFramePtr> frames;
      if (const os::Array* trace = thread["stacktrace"].getArray()) {
        frames.reserve(trace->size());
        for (const os::Value& address : *trace) {
          if (address.isNumber()) {
            frames.push_back(CLSStackFrame::stackFrameWithAddress(address.asUInt64()));
          }
        }
      }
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
