#include "app/main/HeadlessClock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "os/dispatch/Exit.h"
#include "os/foundation/Container.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/OwnFile.h"
#include "os/foundation/Strings.h"

namespace app {

namespace {

constexpr double kFirstStart = 1700000000.0;

double realNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// What the clock file holds at most: one time, written as "%.6f\n".
constexpr uint64_t kMaxFileBytes = 256;

// The name of the clock file in the container's `Library`.
constexpr const char* kFileName = "morvi-headless-clock";

// How often a clock file that cannot be read for now (an I/O error, no
// memory or descriptors) is read, and the pause between two reads: a cause
// that passes within a few seconds lets the run go on.
constexpr int kReadTries = 21;
constexpr auto kReadRetryPause = std::chrono::milliseconds(250);

// The kept time; nothing when the file is absent, NaN when it does not hold
// a time. The file is read only when it is one of the app's own (see
// os::OwnFile): otherwise `strange` says what stands there and nothing is
// read. A file that cannot be read gives its reason in `unreadable`.
std::optional<double> keptTime(const os::HeldFolder& library, std::string* strange,
                               std::string* unreadable) {
  os::ErrorPtr error;
  auto opened = library.openFile(kFileName, os::OwnFile::Access::Read);
  if (!opened.isHere()) {
    if (opened.isAbsent()) return std::nullopt;
    *strange = opened.kind();
    if (strange->empty()) *unreadable = std::strerror(opened.code());
    return NAN;
  }
  auto bytes = opened->readAll(kMaxFileBytes, &error);
  if (!bytes) {
    // Too long to be a time (the kind is its size), or a failed read.
    if (os::fileKind(error).empty()) *unreadable = std::strerror(os::posixCode(error));
    return NAN;
  }
  std::string text(bytes->begin(), bytes->end());
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  while (end && (*end == '\n' || *end == ' ')) ++end;
  if (end == text.c_str() || !end || *end != '\0' || !std::isfinite(seconds) || seconds <= 0) {
    return NAN;
  }
  return seconds;
}

// How far ahead of the clock the kept time goes: a run that is killed
// leaves a time no earlier than any it reached, at the price of one write
// every so many seconds of virtual time, not one at every step.
constexpr double kKeptAhead = 10;

struct Kept {
  std::mutex mu;
  double until = 0;      // the time the file holds (0: not written by this run)
  bool failing = false;  // the last write failed (said once)
  bool ignored = false;  // something not of the app's own stands at the file's place
  // The container's `Library`, held open from resume() (the claim): the file
  // is read and written through it, so a folder put in its place at the
  // path meanwhile (a swap, an exchange) is never read or written. Shared
  // with a write in progress, which goes on with the folder it took.
  std::shared_ptr<const os::HeldFolder> library;
  bool awaySaid = false;  // said that the held folder is no longer at its path
};

Kept& kept() {
  static Kept* k = new Kept;
  return *k;
}

// The held `Library`, claimed now when it is not yet (or when the one held
// was removed: nothing of the run's is in it any more). One that is no
// longer at its path (moved, or exchanged with another folder) stays the
// clock's, and that is said once. Null, with `error`, when the folder
// cannot be made or entered.
std::shared_ptr<const os::HeldFolder> heldLibrary(os::ErrorPtr* error) {
  const std::string path = os::Container::library();
  std::shared_ptr<const os::HeldFolder> held;
  {
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    held = k.library;
  }
  if (held) {
    // A look that fails for now tells nothing: the folder held stays held,
    // and nothing is said of where it is.
    struct stat st {};
    const bool looked = ::fstat(held->fd(), &st) == 0;
    if (!looked || st.st_nlink > 0) {
      const os::Found<bool> at = looked ? held->isAt(path) : os::Found<bool>::failed(nullptr);
      const bool away = at.isHere() && !*at;
      bool say = false;
      {
        Kept& k = kept();
        std::lock_guard lock(k.mu);
        say = away && !k.awaySaid;
        if (at.isHere()) k.awaySaid = away;
      }
      if (say) {
        const std::string shown = os::Strings::escapingStrayBytes(path);
        std::fprintf(stderr,
                     "morvi: the folder %s is no longer the one the clock holds (it was moved or "
                     "another was put in its place); the clock is kept in the folder it holds "
                     "and what is at %s is left as it is\n",
                     shown.c_str(), shown.c_str());
      }
      return held;
    }
  }
  auto opened = os::Container::openFolder("Library");
  if (!opened.isHere()) {
    opened.passError(error);
    return nullptr;
  }
  held = std::make_shared<const os::HeldFolder>(std::move(opened).value());
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  k.library = held;
  k.awaySaid = false;
  return held;
}

// Writes `seconds` into the file, atomically and durably (the new file is
// synced, renamed into place and the folder synced). A failure is said once,
// when writing starts to fail.
bool keep(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f\n", seconds);
  const std::string file = HeadlessClock::path();
  {
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    if (k.ignored) return false;
  }
  os::ErrorPtr error;
  const auto library = heldLibrary(&error);
  const bool ok =
      library && library->writeFileAtomically(kFileName, std::string_view(text), &error);
  Kept& k = kept();
  std::lock_guard lock(k.mu);
  if (ok) {
    k.until = seconds;
  } else if (!k.failing) {
    std::fprintf(stderr, "morvi: cannot keep the clock in %s: %s\n",
                 os::Strings::escapingStrayBytes(file).c_str(),
                 os::Strings::escapingStrayBytes(error ? error->localizedDescription()
                                                       : std::string("unknown error"))
                     .c_str());
  }
  k.failing = !ok;
  return ok;
}

// Before the clock reaches `target`, the file holds a time at or past it.
void keepAhead(double target) {
  {
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    if (target <= k.until) return;
  }
  keep(target + kKeptAhead);
}

}  // namespace

std::string HeadlessClock::path() {
  return os::FileManager::join(os::Container::library(), kFileName);
}

void HeadlessClock::resume(os::dispatch::VirtualTime& time) {
  const std::string file = path();
  const std::string shown = os::Strings::escapingStrayBytes(file);
  std::string strange, unreadable;
  std::shared_ptr<const os::HeldFolder> library;
  std::optional<double> keptSeconds;
  // A kept time that cannot be read for now is tried again; one that still
  // cannot be read ends the run before the app launches (see below).
  for (int tried = 1;; ++tried) {
    strange.clear();
    unreadable.clear();
    keptSeconds.reset();
    // The claim: from here on the file is reached only through this folder.
    os::ErrorPtr claimError;
    library = heldLibrary(&claimError);
    if (!library) {
      unreadable = claimError ? claimError->localizedDescription() : std::string("unknown error");
    } else {
      keptSeconds = keptTime(*library, &strange, &unreadable);
    }
    if (unreadable.empty() || tried == kReadTries) break;
    std::this_thread::sleep_for(kReadRetryPause);
  }
  if (!unreadable.empty()) {
    // The time kept there is not known: a run that went on from a guessed
    // one would write it over the kept time, and the stores would take what
    // earlier runs saved for stale. The app has not launched, and no store
    // is open: the run ends here, through the way out.
    std::fprintf(stderr,
                 "morvi: cannot read the clock file %s: %s (tried for %g s); the run ends "
                 "before the app launches, so that the time kept there is not lost\n",
                 shown.c_str(), os::Strings::escapingStrayBytes(unreadable).c_str(),
                 std::chrono::duration<double>(kReadRetryPause * (kReadTries - 1)).count());
    os::dispatch::exitProcess(1);
  }
  // What a run killed while it kept the time left (the data folder is this
  // run's alone by now: no other run is writing).
  const os::Leftovers left =
      library->takeAwayLeftovers([](const std::string& name) { return name == kFileName; });
  if (!left.empty()) std::fprintf(stderr, "morvi: %s\n", left.line(library->path()).c_str());
  double start = kFirstStart;
  if (!strange.empty()) {
    // Not the app's to read or replace: it stays, and this run keeps no
    // time (the next launch starts from the real time as well).
    std::fprintf(stderr,
                 "morvi: the clock file %s is %s, not a file of the app's own; it is left as it "
                 "is, and the clock starts from the real time and is not kept\n",
                 shown.c_str(), strange.c_str());
    start = realNow();
    time.setWall(start);
    Kept& k = kept();
    std::lock_guard lock(k.mu);
    k.ignored = true;
    return;
  }
  if (keptSeconds && std::isnan(*keptSeconds)) {
    std::fprintf(stderr, "morvi: %s does not hold a time; the clock starts from the real time\n",
                 shown.c_str());
    start = realNow();
  } else if (keptSeconds) {
    start = *keptSeconds + 1;
  }
  time.setWall(start);
  // What the run does at its start is stamped `start`: kept before it
  // happens, and then ahead of the clock as it moves.
  keepAhead(start);
  time.setAdvanceHook(keepAhead);
  os::dispatch::addEndStep("headless clock", [] { save(); });
}

void HeadlessClock::save() {
  // Once the run's virtual clock is gone (the program ending after its
  // script, which saved already) now() is the real clock: keeping that
  // could move the next launch back in time.
  if (!os::dispatch::VirtualTime::active()) return;
  keep(os::dispatch::now());
}

}  // namespace app
