// The database cache while its disk stays full: the time per
// acknowledgement (the write's record, its echo into the server data, its
// removal, each refused by the disk) over 300 to 5,000 acknowledgements in
// a row. The cache lives on a 1 MB tmpfs filled before the first; mounting
// it needs root (without, the benchmark says so and skips).
// bench-deps: rudivoze_database
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Rudivoze/Database/persistence/FLevelDBStorageEngine.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "bench/BenchFolder.h"
#include "os/foundation/Container.h"
#include "os/rarivu/GULLogger.h"

namespace {

uint64_t freeBytes(const std::string& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return 0;
  return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

void fill(const std::string& folder) {
  const std::string filler = folder + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char page[4096];
  std::memset(page, 'f', sizeof page);
  while (freeBytes(folder) > 0)
    if (::write(fd, page, sizeof page) <= 0) break;
  ::close(fd);
}

void BM_AcknowledgementsOnAFullDisk(benchmark::State& state) {
  const int64_t count = state.range(0);
  // The lines of a refusal are not what is timed.
  GULLoggerSetSink([](const GULLoggerLine&) {});
  const FNodePtr value = FSnapshotUtilities::nodeFrom(os::Value(std::string(200, 'v')));
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string disk = bench::scratchFolder() + "/disk" + std::to_string(run++);
    std::filesystem::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1048576") != 0) {
      state.SkipWithError(
          ("needs root to mount a small tmpfs: " + std::string(std::strerror(errno))).c_str());
      break;
    }
    os::Container::setRoot(disk);
    auto engine = FLevelDBStorageEngine::engineWithPath("full-disk-bench");
    engine->saveUserOverwrite(value, FPath("before"), 0);
    fill(disk);
    state.ResumeTiming();
    for (int64_t id = 1; id <= count; ++id) {
      const FPath path("items/" + std::to_string(id));
      engine->saveUserOverwrite(value, path, id);
      engine->updateServerCache(value, path, false);
      engine->removeUserWrite(id);
    }
    state.PauseTiming();
    engine->close();
    engine.reset();
    ::umount2(disk.c_str(), MNT_DETACH);
    state.ResumeTiming();
  }
  state.counters["per_ack"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

BENCHMARK(BM_AcknowledgementsOnAFullDisk)
    ->Arg(300)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
