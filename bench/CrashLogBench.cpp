// bench-deps: crash
// The crash reporter's CLSLog (a record line per message, appended to the
// A/B log files on the logging queue) against opening, appending and closing
// the same record lines with raw system calls, for 1,000, 10,000 and 100,000
// lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "crash/CLSContext.h"
#include "crash/CLSUserLogging.h"

namespace {

std::string benchDir() {
  // The static initialiser runs once, so the folder is made on the first call and later calls only
  // copy its path. create_directories throws if it fails.
  static std::string dir = [] {
    std::string d = bench::scratchFolder() + "/crash-log-bench";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void startLogging() {
  const std::string dir = benchDir();
  CLSContextBaseInit();
  CLSReadOnlyContext* ro = _clsContext.readonly;
  CLSWritableContext* rw = _clsContext.writable;
  // The joined path is a temporary that dies as the lambda returns, so the context needs a
  // duplicate, not its c_str().
  auto path = [&](const char* name) { return CLSDuplicateString((dir + "/" + name).c_str()); };
  ro->sdkLogPath = path("sdk.log");
  ro->logging.logStorage = {
      path("log_a.clsrecord"), path("log_b.clsrecord"), 64000, 0, true, nullptr};
  CLSUserLoggingInitializeStorage(&ro->logging, &rw->logging);
  // Set last: a thread that reads 1 here also sees the paths and storage set above.
  ro->initialized.store(1);
}

std::string message(int64_t i) {
  return "alarm armed in pocket mode, sample " + std::to_string(i);
}

void BM_CLSLog(benchmark::State& state) {
  startLogging();
  const int64_t lines = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < lines; ++i) CLSLog(message(i));
    // Waiting inside the timed loop counts the queued appends too, not just the handing over of
    // messages.
    CLSUserLoggingWaitForPendingWork();
  }
  // Lines times iterations over time, then inverted, gives seconds per line: 1,000 lines in 4
  // iterations taking 0.002 s give 5e-7, shown as 500n.
  state.counters["per_line_ns"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

// The same record line (hex message, millisecond time) through
// open(O_APPEND), write and close for each line.
void BM_RawAppend(benchmark::State& state) {
  const std::string path = benchDir() + "/raw.clsrecord";
  const int64_t lines = state.range(0);
  static const char kDigits[] = "0123456789abcdef";
  for (auto _ : state) {
    // Each iteration starts without the file, so it never grows across iterations. The first
    // unlink may find nothing, which is harmless.
    unlink(path.c_str());
    for (int64_t i = 0; i < lines; ++i) {
      const std::string text = message(i);
      std::string line = "{\"log\":{\"msg\":\"";
      // Unsigned keeps both indexes within 0 to 15, even for bytes above 127; 'a' (0x61) becomes
      // "61".
      for (unsigned char c : text) {
        line += kDigits[c >> 4];
        line += kDigits[c & 15];
      }
      timeval tv;
      gettimeofday(&tv, nullptr);
      line += "\",\"time\":" + std::to_string(tv.tv_sec * 1000 + tv.tv_usec / 1000) + "}}\n";
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      // This catches a failed open too, as write on descriptor -1 returns -1.
      if (write(fd, line.data(), line.size()) < 0) std::abort();
      close(fd);
    }
  }
  state.counters["per_line_ns"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

BENCHMARK(BM_CLSLog)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawAppend)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
