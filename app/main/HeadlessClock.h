// HeadlessClock: where a headless run's virtual clock starts, so that time
// never runs backwards across launches on one container.
//
// What a caller may rely on:
//  - resume() sets the virtual wall clock to one second after the last
//    virtual time a run on this container saw (kept in
//    <container>/Library/morvi-headless-clock as decimal seconds since
//    1970); a container without that file starts at 1700000000 as before.
//    A file that does not read as a time is reported on standard error and
//    the run starts from the real clock instead.
//  - A file (or its folder) that cannot be read for now (an I/O error, no
//    memory or descriptors) is read again four times a second for five
//    seconds. One that still cannot be read is never written over: resume()
//    says so in one line naming the file and the reason, and ends the
//    process through the way out with status 1, before the app launches
//    (no store of the app's is open by then, and none is changed).
//  - The file is only ever one of the app's own (os::OwnFile: no link
//    followed, no waiting on a FIFO, a regular file with a single link,
//    read within 256 bytes). Anything else standing there (a link, a FIFO,
//    a hard link, a folder) is named in one line and left as it is: the run
//    starts from the real clock and keeps no time.
//  - From resume() on, the file is kept ahead of the virtual clock: before
//    the run starts and before each advance that would pass the kept time,
//    it is set a few seconds past where the clock is going. So a run that is
//    killed (SIGKILL, a power cut) leaves a time at or past anything it did,
//    and the next launch's events still come after its events.
//  - resume() also registers an end step that keeps the time reached when
//    the process ends through the way out (a signal included); save()
//    keeps it at once. The file is replaced atomically and durably (synced,
//    renamed into place, the folder synced), so a reader sees the old time
//    or the new one, never a torn one. A failed write is said on standard
//    error once, when writing starts to fail.
//  - resume() claims the container's `Library` and holds it open: the
//    file is read and kept through that folder only. A folder moved, or
//    exchanged with another, at that path during the run is never read or
//    written; it is said once on standard error and the clock is kept in
//    the folder it holds (one that was removed is claimed anew).
//  - Call resume() once the container's root is set and before the app
//    launches; save() after the script has run.
#pragma once

#include <string>

#include "os/dispatch/Dispatch.h"

namespace app {

class HeadlessClock {
 public:
  HeadlessClock() = delete;
  static void resume(os::dispatch::VirtualTime& time);
  static void save();
  // The file that keeps the time, in the current container.
  static std::string path();
};

}  // namespace app
