#include "crash/CLSSerializeSymbolicatedFramesOperation.h"

#include "crash/CLSConsoleLog.h"
#include "crash/CLSFile.h"

namespace {

void writeOptionalString(CLSFile* file, const char* key, const std::optional<std::string>& value) {
  CLSFileWriteHashEntryString(file, key, value ? value->c_str() : nullptr);
}

}  // namespace

void CLSSerializeSymbolicatedFramesOperation::main() {
  CLSFile file;
  if (outputPath_.empty() || !CLSFileInitWithPathMode(&file, outputPath_.c_str(), false, false)) {
    CLSConsoleLog("[Dozedudezar:Crash:Symbolication] Failed to create output file");
    return;
  }
  CLSFileWriteSectionStart(&file, "threads");
  CLSFileWriteArrayStart(&file);
  if (threadArray()) {
    for (const auto& thread : *threadArray()) {
      CLSFileWriteArrayStart(&file);
      for (const auto& frame : thread) {
        if (!frame) continue;
        CLSFileWriteHashStart(&file);
        writeOptionalString(&file, "symbol", frame->symbol);
        if (frame->rawSymbol != frame->symbol) {
          writeOptionalString(&file, "raw_symbol", frame->rawSymbol);
        }
        CLSFileWriteHashEntryUint64(&file, "offset", frame->offset);
        writeOptionalString(&file, "library", frame->library);
        CLSFileWriteHashEnd(&file);
      }
      CLSFileWriteArrayEnd(&file);
    }
  }
  CLSFileWriteArrayEnd(&file);
  CLSFileWriteSectionEnd(&file);
  CLSFileClose(&file);
}
