// os::outside event records: what the outside-library stand-ins received, in
// order, and the JSON-lines log they keep of it.
//
// Each stand-in appends one JSON object per line to its own file under the
// app container's Library/Caches/outside/ folder, so a person or a test can
// follow what the app sent (the folder moves with os::Container's root). The
// folder is entered from the container's root at the first record of a
// container and held open from then on (entered again only once it was
// removed); each file is opened in it without following a link and without
// waiting on a FIFO, so the folder, or one that holds it, renamed or
// exchanged for another during a run changes nothing: what stands at
// the folder's or the file's name that is not the app's own (a link, a
// FIFO, a file another name shares) is moved aside, as it is, named in one
// line on standard error, and the stand-in makes its own there. Values
// that JSON has no type for are written as text: dates as ISO 8601, data as
// base64. A line is written whole before the call returns, or not at all: a
// write the disk cuts short is cut back to where the file ended, so the file
// holds whole lines only. A file that cannot be written loses the line, not
// the in-memory record, and says so on standard error (the file and the
// system's reason).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "os/foundation/Value.h"

namespace os::outside {

// How many records a stand-in keeps in memory: the newest, so a process
// that runs for days holds no more than these; its file keeps every line.
inline constexpr size_t kKeptRecords = 1000;

struct EventRecord {
  std::string kind;  // "start", "track", "event", "launch", "openURL"
  std::string name;  // the event name, the token or the URL
  Value payload;     // the properties / parameters / options; Null when none
  double time = 0;   // wall clock (os::dispatch::now()) when received
};

// The container folder the stand-ins write into.
std::string outsideLogDirectory();
// Appends `record` as one JSON line to the file `name` of the folder
// outsideLogDirectory() (made when missing); false when it could not be
// written.
bool appendRecord(const std::string& name, const EventRecord& record);
// A copy of `value` that JSON can hold (dates and data turned to text).
Value jsonSafe(const Value& value);

}  // namespace os::outside
