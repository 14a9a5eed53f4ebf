/*
 * Answers questions about the running process and its machine: arguments, environment, locale,
 * names, unique identifiers, boot time and processors. Most answers are read from the system on
 * each call; the arguments and the boot time source can be replaced by the caller, each kept
 * behind its own mutex. Identifiers draw on a per-thread supply of random bytes that is refilled
 * when it runs short or after a fork. Text from the system mostly passes through
 * Strings::textFromBytes before it is handed out.
 */
#include "os/foundation/ProcessInfo.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "os/foundation/Strings.h"

extern char** environ;

namespace os {
namespace {

struct ArgumentsState {
  std::mutex mu;
  bool set = false;
  std::vector<std::string> arguments;
};

ArgumentsState& argumentsState() {
  // Never deleted, so threads still running during exit can't meet a destroyed mutex.
  static ArgumentsState* s = new ArgumentsState;
  return *s;
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink() writes no terminating zero, so the length has to come from its result; failure
  // gives an empty string.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void randomBytes(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      abort();  // no randomness means no unique identifiers: never hand out a weak one
    }
    // getrandom() may deliver fewer bytes than asked, so the loop goes on with the rest.
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Identifiers take their bytes from a small per-thread supply drawn from the
// system's random source, one draw for many identifiers. A forked child
// throws its inherited supply away, so that parent and child never hand out
// the same bytes.
std::atomic<uint64_t> forkGeneration{1};

// Starts with nothing left and generation 0, while forkGeneration starts at 1, so a thread's first
// use always fills it.
struct RandomSupply {
  uint8_t bytes[512];
  size_t left = 0;
  uint64_t generation = 0;
};

// Cuts n bytes off the front of the unused part of this thread's supply. With 512 bytes and 16 per
// identifier, one draw serves 32 identifiers. No lock is needed, since no other thread touches the
// supply.
void uniqueBytes(uint8_t* p, size_t n) {
  static const bool watchingForks = [] {
    // The handler runs in the child only, so the parent keeps its supply. If it can't be
    // registered, each request goes straight to the system's source instead.
    return pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }) == 0;
  }();
  thread_local RandomSupply supply;  // trivially destructible
  const uint64_t generation = forkGeneration.load(std::memory_order_relaxed);
  if (!watchingForks || n > sizeof supply.bytes) return randomBytes(p, n);
  // A remainder too short for the request is overwritten, not joined with new bytes.
  if (supply.generation != generation || supply.left < n) {
    randomBytes(supply.bytes, sizeof supply.bytes);
    supply.left = sizeof supply.bytes;
    supply.generation = generation;
  }
  // The offset is what has been used: with 496 left, the next bytes start at 16.
  uint8_t* from = supply.bytes + (sizeof supply.bytes - supply.left);
  std::copy(from, from + n, p);
  std::fill(from, from + n, uint8_t{0});  // handed out once
  supply.left -= n;
}

}  // namespace

std::vector<std::string> ProcessInfo::arguments() {
  ArgumentsState& s = argumentsState();
  std::lock_guard lock(s.mu);
  // Until arguments are set, the executable's path stands in as the only one. An explicitly set
  // empty list stays empty, which is why a flag is kept.
  if (!s.set) {
    std::string exe = executablePath();
    return exe.empty() ? std::vector<std::string>{} : std::vector<std::string>{exe};
  }
  return s.arguments;
}

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
  ArgumentsState& s = argumentsState();
  std::lock_guard lock(s.mu);
  s.arguments = std::move(arguments);
  s.set = true;
}

void ProcessInfo::setArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  setArguments(std::move(args));
}

std::map<std::string, std::string> ProcessInfo::environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    // emplace() keeps the first entry when a name occurs twice.
    env.emplace(Strings::textFromBytes(entry.substr(0, eq)),
                Strings::textFromBytes(entry.substr(eq + 1)));
  }
  return env;
}

std::string ProcessInfo::environmentValue(const std::string& name) {
  const char* v = getenv(name.c_str());
  return v ? Strings::textFromBytes(v) : "";
}

// The first variable that isn't empty decides, even if it names no locale: LC_ALL=C gives nullopt
// although LANG may be de_DE.
std::optional<std::string> ProcessInfo::localeIdentifier() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = environmentValue(name);
    if (value.empty()) continue;
    // Cuts off encoding and modifier: "de_DE.UTF-8" becomes "de_DE". With neither present,
    // find_first_of() gives npos and the whole value stays.
    value = value.substr(0, value.find_first_of(".@"));
    if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<ProcessInfo::SystemNames> ProcessInfo::systemNames() {
  struct utsname u {};
  if (uname(&u) != 0) return std::nullopt;
  return SystemNames{Strings::textFromBytes(u.sysname), Strings::textFromBytes(u.nodename),
                     Strings::textFromBytes(u.release), Strings::textFromBytes(u.version),
                     Strings::textFromBytes(u.machine)};
}

std::string ProcessInfo::processName() {
  auto args = arguments();
  std::string path = !args.empty() && !args[0].empty() ? args[0] : executablePath();
  auto slash = path.rfind('/');
  // Without a slash the path is already the bare name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProcessInfo::globallyUniqueString() {
  uint8_t b[16];
  uniqueBytes(b, sizeof b);
  // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Upper-case hex in groups of 4, 2, 2, 2 and 6 bytes.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // 32 digits and 4 dashes. The dashes are already in place, so the loop only steps over them
  // before bytes 4, 6, 8 and 10.
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kDigits[b[i] >> 4];
    out[at++] = kDigits[b[i] & 15];
  }
  return out;
}

std::string ProcessInfo::operatingSystemVersionString() {
  const auto names = systemNames();
  if (!names) return "Linux";
  return names->sysname + " " + names->release;
}

std::string ProcessInfo::hostName() {
  char buf[256] = {};
  // The last byte stays zero, so a truncated name is still terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return Strings::textFromBytes(buf);
}

namespace {

int64_t readKernelBootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      long long seconds = 0;
      stat >> seconds;
      return static_cast<int64_t>(seconds);
    }
    // Skips the rest of the line, so that key only ever holds a line's first word.
    stat.ignore(1 << 20, '\n');
  }
  return 0;
}

struct BootTimeSource {
  std::mutex mu;
  std::function<int64_t()> source;
};

BootTimeSource& bootTimeSource() {
  static BootTimeSource* s = new BootTimeSource;
  return *s;
}

}  // namespace

int64_t ProcessInfo::kernelBootTime() {
  {
    std::lock_guard<std::mutex> lock(bootTimeSource().mu);
    // An installed source is asked on each call, with the mutex held, so it must not call
    // kernelBootTime() or setKernelBootTimeSource() itself.
    if (bootTimeSource().source) return bootTimeSource().source();
  }
  // Read once and kept for the life of the process, including the 0 that stands for an unreadable
  // value.
  static const int64_t boot = readKernelBootTime();
  return boot;
}

void ProcessInfo::setKernelBootTimeSource(std::function<int64_t()> source) {
  std::lock_guard<std::mutex> lock(bootTimeSource().mu);
  // An empty function brings back the kernel's own value.
  bootTimeSource().source = std::move(source);
}

unsigned ProcessInfo::processorCount() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may answer 0 when the number is unknown; callers get at least 1.
  return n == 0 ? 1 : n;
}

int ProcessInfo::processIdentifier() {
  return static_cast<int>(getpid());
}

}  // namespace os
