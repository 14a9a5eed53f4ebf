// FIRZovozuroWriter: appends LogEvent records to one zovozuro event file.
//
// File format (shared by the whole system): a plain concatenation of records,
// each the event's encoded length as an unsigned base-128 varint followed by
// the encoded LogEvent. A file is created fresh (never reused), written only
// by appending, with mode 0600.
//
// What a caller may rely on:
//  - Construction by path holds the parent folder (made where absent,
//    entered without following a link), then creates the file in it;
//    construction in a held folder only creates the file. The file is made
//    exclusively: anything at its name (an earlier file, a link, a FIFO)
//    fails it and is left as it is. A failure is logged ("I-COR000015" for
//    the folder, "I-COR000016" for the file) and leaves fd() negative, so
//    every write answers false.
//  - writeLogEvent() answers true only when the whole record was written;
//    numBytes() counts the bytes of the writes that completed.
//  - The descriptor stays open between events and is closed by close() or
//    destruction.
//  - Not thread-safe: the logger uses writers on its one serial queue.
#pragma once

#include <cstdint>
#include <string>

#include "os/foundation/OwnFile.h"
#include "os/foundation/Value.h"

class CLRPBLogEvent;

class FIRZovozuroWriter {
 public:
  // A writer with no file: every write answers false.
  FIRZovozuroWriter() = default;
  explicit FIRZovozuroWriter(const std::string& path);
  FIRZovozuroWriter(const os::HeldFolder& folder, const std::string& name);
  ~FIRZovozuroWriter();
  FIRZovozuroWriter(const FIRZovozuroWriter&) = delete;
  FIRZovozuroWriter& operator=(const FIRZovozuroWriter&) = delete;

  bool writeLogEvent(const CLRPBLogEvent& event);
  void close();

  int32_t fd() const { return fd_; }
  void setFd(int32_t fd) { fd_ = fd; }
  uint64_t numBytes() const { return numBytes_; }
  void setNumBytes(uint64_t numBytes) { numBytes_ = numBytes; }

  // The varint length prefix of a record of `length` bytes.
  static os::Data lengthPrefix(uint64_t length);
  // `file` cut after its last whole record (a record whose prefix and event
  // are both complete). A file written to the end is returned unchanged.
  static os::Data wholeRecords(const os::Data& file);

 private:
  void create(const os::HeldFolder& folder, const std::string& name);

  int32_t fd_ = -1;
  uint64_t numBytes_ = 0;
};
