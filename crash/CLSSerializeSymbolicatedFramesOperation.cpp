/*
 * Writes the operation's thread array to its record file as one "threads" section, in a single
 * pass of main(). The output is opened first, through the held folder if setOutput gave one,
 * otherwise by path. A failed open sets openError_, prints one console line and ends the run. From
 * there on, section, array and hash calls must nest and close in the order shown.
 */
#include "crash/CLSSerializeSymbolicatedFramesOperation.h"

#include <cerrno>
#include <cstring>

#include "crash/CLSConsoleLog.h"
#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "os/foundation/OwnFile.h"

namespace {

void writeOptionalString(CLSFile* file, const char* key, const std::optional<std::string>& value) {
  CLSFileWriteHashEntryString(file, key, value ? value->c_str() : nullptr);
}

}  // namespace

void CLSSerializeSymbolicatedFramesOperation::main() {
  CLSFile file;
  // setOutput with a null folder also leaves the path empty, so that case ends here.
  if (outputPath_.empty()) {
    CLSConsoleLog("[Dozedudezar:Crash:Symbolication] No file to write the symbolicated frames to");
    return;
  }
  bool opened;
  int error = 0;
  std::string kind;
  if (outputFolder_) {
    auto own = outputFolder_->openFile(outputName_, os::OwnFile::Access::Truncate, 0644);
    opened = own.isHere() && CLSFileInitWithDescriptor(&file, own->release(), false);
    if (!opened) {
      error = own.isHere() ? EBADF : own.code();
      kind = own.kind();
    }
  } else {
    opened =
        CLSFileInitWithPathMode(&file, CLSContextLaunchFolder(), outputPath_.c_str(), false, false);
    if (!opened) {
      // Taken before ownFileKind runs, since its own system calls may change errno.
      error = errno;
      // What stands there when it is not the report's own file says more
      // than the system's number for it.
      // (A look that fails, or finds nothing, adds nothing.)
      if (const auto now = os::ownFileKind(outputPath_); now.isHere()) kind = *now;
    }
  }
  if (!opened) {
    // A failed open must not look like success to openError(), so an error of 0 becomes EIO.
    openError_ = error != 0 ? error : EIO;
    CLSConsoleLog("[Dozedudezar:Crash:Symbolication] Unable to write the symbolicated record " +
                  outputPath_ + ": " +
                  (kind.empty() ? std::string(std::strerror(error))
                                : "it is " + kind + ", not a file of the report's own (" +
                                      std::strerror(error) + "); it is left as it is"));
    return;
  }
  CLSFileWriteSectionStart(&file, "threads");
  CLSFileWriteArrayStart(&file);
  // Without a thread array the record still gets its "threads" section, with an empty array.
  if (threadArray()) {
    for (const auto& thread : *threadArray()) {
      CLSFileWriteArrayStart(&file);
      for (const auto& frame : thread) {
        // Null frames leave no placeholder: five frames with one null give four objects.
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
