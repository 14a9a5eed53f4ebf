/*
 * Appends length-prefixed event records to a newly made file and, for the reading side, finds
 * where the last whole record ends. Both constructors make the file through create(), which stores
 * the descriptor in fd_; writeLogEvent() then issues one write for the prefix and one for the
 * encoded event. A stop between or within those writes can leave a cut record at the end of the
 * file, so wholeRecords() walks the same prefixes to find and drop such a tail.
 */
#include "platform/core/FIRZovozuroWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"
#include "platform/core/CLRPBLogEvent.h"
#include "platform/core/FIRLogger.h"
#include "platform/core/ZovozuroFolders.h"

namespace {

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".", so a folder can be held in each
// case.
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// One write call, retried only when a signal interrupted it before anything
// was written.
ssize_t writeOnce(int fd, const uint8_t* bytes, size_t length) {
  ssize_t n;
  do {
    n = ::write(fd, bytes, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

FIRZovozuroWriter::FIRZovozuroWriter(const std::string& path) {
  os::ErrorPtr error;
  auto folder = zovozuro::holdFolder(parentOf(path), &error);
  if (!folder) {
    FIRLogError(kFIRLoggerCore, "I-COR000015", "Failed to create directory: %@",
                error ? error->localizedDescription().c_str() : "unknown error");
    FIRLogError(kFIRLoggerCore, "I-COR000016", "Failed to create %@, error (%d)", path.c_str(),
                os::posixCode(error));
    return;
  }
  // With no slash, npos + 1 wraps to 0 and the whole path is the name, which matches the "." that
  // parentOf() gives.
  create(*folder, path.substr(path.find_last_of('/') + 1));
}

FIRZovozuroWriter::FIRZovozuroWriter(const os::HeldFolder& folder, const std::string& name) {
  create(folder, name);
}

void FIRZovozuroWriter::create(const os::HeldFolder& folder, const std::string& name) {
  // Made anew, exclusively: whatever stands at the name (a link, a FIFO, an
  // earlier file) fails it and is left as it is.
  os::ErrorPtr error;
  auto file = folder.createFile(name, &error, 0600);
  if (!file) {
    FIRLogError(kFIRLoggerCore, "I-COR000016", "Failed to create %@, error (%d)",
                folder.pathOf(name).c_str(), os::posixCode(error));
    return;
  }
  // The descriptor now belongs to this writer, and close() ends it.
  fd_ = file->release();
}

FIRZovozuroWriter::~FIRZovozuroWriter() {
  close();
}

void FIRZovozuroWriter::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close(), or the destructor after one, do nothing; otherwise it could close an
    // unrelated file that got the same number.
    fd_ = -1;
  }
}

os::Data FIRZovozuroWriter::lengthPrefix(uint64_t length) {
  os::Data prefix;
  // Low seven bits go first, with 128 added while more follow: 300 gives 172 (44 + 128), then 2. A
  // length of 0 still gives one byte, 0.
  while (length >= 128) {
    prefix.push_back(static_cast<uint8_t>(length % 128 + 128));
    length /= 128;
  }
  prefix.push_back(static_cast<uint8_t>(length));
  return prefix;
}

bool FIRZovozuroWriter::writeLogEvent(const CLRPBLogEvent& event) {
  if (fd_ < 0) return false;
  std::optional<os::Data> encoded = event.protoBuffer();
  if (!encoded) return false;
  os::Data prefix = lengthPrefix(encoded->size());
  ssize_t n = writeOnce(fd_, prefix.data(), prefix.size());
  if (n < 0 || static_cast<size_t>(n) != prefix.size()) return false;
  numBytes_ += prefix.size();
  n = writeOnce(fd_, encoded->data(), encoded->size());
  if (n < 0 || static_cast<size_t>(n) != encoded->size()) return false;
  numBytes_ += encoded->size();
  return true;
}

os::Data FIRZovozuroWriter::wholeRecords(const os::Data& file) {
  size_t end = 0;  // just past the last whole record
  size_t at = 0;
  while (at < file.size()) {
    uint64_t length = 0;
    int shift = 0;
    bool complete = false;
    // Stops after ten bytes, the most a 64-bit varint takes, so the shift never reaches 64.
    while (at < file.size() && shift < 64) {
      uint8_t byte = file[at++];
      length |= static_cast<uint64_t>(byte & 0x7F) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) {
        complete = true;
        break;
      }
    }
    // Compared with the bytes left, because at + length could overflow on a damaged prefix. For
    // the bytes 2, x, y, 3, z the second record wants 3 bytes and has 1, so the first three bytes
    // are kept.
    if (!complete || length > file.size() - at) break;
    at += length;
    end = at;
  }
  if (end == file.size()) return file;
  return os::Data(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(end));
}
