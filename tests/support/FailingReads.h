// Test support: makes the opens, reads, writes, looks (fstat, fstatat),
// listings, locks, renames or removals of one named file (or of everything
// under a folder) fail with a chosen errno, through a library loaded into
// the process (preload/FailingReads.c). A child program gets it with
// failingReadsEnvironment(); a test case runs its own body under it with
// MORVI_UNDER_FAILING_READS(), which starts the case again in a child that
// has the library loaded, and then arms and disarms it in-process.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/SpawnSelf.h"

namespace morvi_test {

inline const char* failingReadsLibrary() {
  return MORVI_FAILING_READS_LIB;
}

// The name of an errno as the library reads it.
inline std::string errnoName(int error) {
  switch (error) {
    case EIO:
      return "EIO";
    case ENOMEM:
      return "ENOMEM";
    case EMFILE:
      return "EMFILE";
    case ENFILE:
      return "ENFILE";
    case EINTR:
      return "EINTR";
    case EAGAIN:
      return "EAGAIN";
    case ENOSPC:
      return "ENOSPC";
    default:
      return std::to_string(error);
  }
}

// A read of a file failing for now, and how: the calls that fail and the
// errno.
struct TransientReadFault {
  const char* calls;
  int error;
};

// The ways a file's read is failed in its cases: an I/O error or no memory
// at a read, an I/O error at a look at the open file, no descriptor left at
// the open.
inline constexpr TransientReadFault kTransientReadFaults[] = {
    {"read", EIO}, {"read", ENOMEM}, {"fstat", EIO}, {"open", EMFILE}};

// "read EIO" and the like, for a case's trace.
inline std::string describeFault(const TransientReadFault& fault) {
  return std::string(fault.calls) + " " + errnoName(fault.error);
}

// What one failing call is: the path's end (or a folder ending in "/", or
// "*" and a piece every matching path holds), the calls ("open", "read",
// "write", "fstat", "fstatat", "listing", "lock", "rename", "unlink",
// comma-separated; a rename matched by the name it moves from, a call on a
// descriptor by the path it was opened at), the errno, and which matching
// calls fail (every Nth after the first `after`; or, with `first` set, the
// first-th and every Nth after it). With a count file, a child program keeps there how many
// calls matched and how many failed (countedCalls() reads them); with a
// trace file, it adds a line for each matching call there ("12 fstatat
// failed /c/Library/x.plist": its number, kind, fate and path). Paths
// holding `spared` are let through and not counted.
struct FailingCalls {
  std::string path;
  std::string calls = "read";
  int error = EIO;
  unsigned long every = 1;
  unsigned long after = 0;
  unsigned long times = static_cast<unsigned long>(-1);
  unsigned long first = 0;
  std::string countFile = {};
  std::string traceFile = {};
  std::string spared = {};
};

// The environment a child program needs to run with these calls failing.
inline std::vector<std::string> failingReadsEnvironment(const FailingCalls& f) {
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + failingReadsLibrary(),
                                  "MORVI_FAIL_PATH=" + f.path,
                                  "MORVI_FAIL_CALLS=" + f.calls,
                                  "MORVI_FAIL_ERRNO=" + errnoName(f.error),
                                  "MORVI_FAIL_EVERY=" + std::to_string(f.every),
                                  "MORVI_FAIL_AFTER=" + std::to_string(f.after)};
  if (f.times != static_cast<unsigned long>(-1))
    env.push_back("MORVI_FAIL_TIMES=" + std::to_string(f.times));
  if (f.first > 0) env.push_back("MORVI_FAIL_FIRST=" + std::to_string(f.first));
  if (!f.countFile.empty()) env.push_back("MORVI_FAIL_COUNT_FILE=" + f.countFile);
  if (!f.traceFile.empty()) env.push_back("MORVI_FAIL_TRACE_FILE=" + f.traceFile);
  if (!f.spared.empty()) env.push_back("MORVI_FAIL_SPARE=" + f.spared);
  return env;
}

// What a child program kept in its count file: the calls that matched and
// those that failed (naught for a file it never made).
struct CountedCalls {
  uint64_t matched = 0;
  uint64_t failed = 0;
};

inline CountedCalls countedCalls(const std::string& countFile) {
  CountedCalls counted;
  std::ifstream in(countFile, std::ios::binary);
  uint64_t both[2] = {0, 0};
  if (in.read(reinterpret_cast<char*>(both), sizeof both)) {
    counted.matched = both[0];
    counted.failed = both[1];
  }
  return counted;
}

// In-process control, for a process that has the library loaded.
class FailingReads {
 public:
  static bool loaded() { return dlsym(RTLD_DEFAULT, "morvi_failing_reads_arm") != nullptr; }

  static void arm(const FailingCalls& f) {
    using Arm =
        void (*)(const char*, const char*, int, unsigned long, unsigned long, unsigned long);
    auto arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "morvi_failing_reads_arm"));
    ASSERT_NE(arm, nullptr) << "the failing-reads library is not loaded";
    arm(f.path.c_str(), f.calls.c_str(), f.error, f.every, f.after, f.times);
  }

  static void disarm() {
    using Disarm = void (*)();
    if (auto d = reinterpret_cast<Disarm>(dlsym(RTLD_DEFAULT, "morvi_failing_reads_disarm"))) d();
  }

  // How many calls failed since the last arm.
  static unsigned long failed() {
    using Failed = unsigned long (*)();
    auto f = reinterpret_cast<Failed>(dlsym(RTLD_DEFAULT, "morvi_failing_reads_failed"));
    return f != nullptr ? f() : 0;
  }

  // How many calls matched (failed or let through) since the last arm.
  static unsigned long matched() {
    using Matched = unsigned long (*)();
    auto m = reinterpret_cast<Matched>(dlsym(RTLD_DEFAULT, "morvi_failing_reads_matched"));
    return m != nullptr ? m() : 0;
  }
};

// Arms for the scope, disarms at its end.
class ScopedFailingReads {
 public:
  explicit ScopedFailingReads(const FailingCalls& f) { FailingReads::arm(f); }
  ~ScopedFailingReads() { FailingReads::disarm(); }
  ScopedFailingReads(const ScopedFailingReads&) = delete;
  ScopedFailingReads& operator=(const ScopedFailingReads&) = delete;
};

// Runs the current test case again in a child with the library loaded; the
// child's result is the case's. False in the child itself, which goes on to
// run the body.
inline bool reranUnderFailingReads() {
  if (FailingReads::loaded()) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const pid_t pid = spawnSelf(name, {std::string("LD_PRELOAD=") + failingReadsLibrary()});
  EXPECT_GT(pid, 0) << "cannot start " << name << " again: " << std::strerror(errno);
  if (pid <= 0) return true;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << name << " failed in its child with the failing-reads library (status " << status << ")";
  return true;
}

}  // namespace morvi_test

// At the start of a test body that arms FailingReads in-process.
#define MORVI_UNDER_FAILING_READS()                     \
  do {                                                  \
    if (::morvi_test::reranUnderFailingReads()) return; \
  } while (0)
