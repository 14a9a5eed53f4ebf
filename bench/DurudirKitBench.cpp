// The event analytics kit's speed, as ratios to references measured in the
// same run:
//  - N events logged through the controller and written to the log, against
//    appending the same lines with open-append-close per line (target: at
//    most 1.5x, and time per event growing at most 1.5x from 1,000 to
//    100,000 events);
//  - packaging a 1 MB log (gzip file, then the multipart package) against
//    zlib's gzip of the same bytes to a file (target: at most 1.3x).
// bench-deps: DurudirKit z
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "DurudirKit/ANSCompressLogOperation.h"
#include "DurudirKit/ANSCustomEvent.h"
#include "DurudirKit/ANSDurudirController.h"
#include "DurudirKit/ANSLogger.h"
#include "DurudirKit/ANSPackageLogOperation.h"
#include "DurudirKit/ANSWriteEventOperation.h"
#include "kit/Dezudo.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/Container.h"

namespace {

void prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string root = os::Container::useTemporaryRoot();
  std::filesystem::create_directories(root + "/App.app");
  os::Bundle::setMainBundlePath(root + "/App.app");
  os::Bundle::mainBundle()->setInfoDictionary(
      os::Dictionary{{"CFBundleIdentifier", "net.morvi.alarm"},
                     {"CFBundleVersion", "42"},
                     {"Dezudo", os::Dictionary{{"APIKey", "0123456789abcdef"}}}});
  ANSLogger::sharedLogger()->setDebugMode(false);
}

os::Dictionary attributes(int i) {
  return os::Dictionary{{"alarm", "Kitchen"}, {"index", i}, {"armed", "true"}};
}

// Events logged through the controller until every line is in the file.
void BM_LogEventsThroughTheKit(benchmark::State& state) {
  prepare();
  const int n = static_cast<int>(state.range(0));
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string root = os::Container::caches() + "/bench-" + std::to_string(run++);
    auto controller = ANSDurudirController::make(std::nullopt, root);
    // Valid settings with a limit no run reaches: nothing rotates or uploads.
    controller->initializeSettingsIfNeededWithDezudoSettings(os::Value(
        os::Dictionary{{"analytics", os::Dictionary{{"max_byte_size_per_file", int64_t{1} << 40},
                                                    {"url", "https://127.0.0.1:9/none"}}}}));
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    state.ResumeTiming();
    for (int i = 0; i < n; ++i)
      controller->logEvent(std::make_shared<ANSCustomEvent>("Alarm Armed", attributes(i)));
    controller->eventQueue()->waitUntilAllOperationsAreFinished();
    state.PauseTiming();
    controller.reset();
    std::filesystem::remove_all(root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// The same lines appended with open-append-close per line.
void BM_AppendLinesOpenAppendClose(benchmark::State& state) {
  prepare();
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    ANSCustomEvent event("Alarm Armed", attributes(i));
    lines.push_back(*ANSWriteEventOperation::generateFormattedLogLineWithEvent(event) + "\n");
  }
  const std::string dir = os::Container::caches() + "/append";
  std::filesystem::create_directories(dir);
  int run = 0;
  for (auto _ : state) {
    const std::string path = dir + "/" + std::to_string(run++) + ".log";
    for (const auto& line : lines) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        state.SkipWithError("write failed");
      ::close(fd);
    }
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

std::string oneMegabyteLog() {
  std::string text;
  std::mt19937 rng(7);
  for (int i = 0; text.size() < (1u << 20); ++i) {
    ANSCustomEvent event("Alarm Armed", attributes(static_cast<int>(rng() % 100000)));
    text += *ANSWriteEventOperation::generateFormattedLogLineWithEvent(event) + "\n";
  }
  text.resize(1u << 20);
  return text;
}

void BM_PackageOneMegabyteLog(benchmark::State& state) {
  prepare();
  const std::string dir = os::Container::caches() + "/package";
  std::filesystem::create_directories(dir);
  const std::string text = oneMegabyteLog();
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(dir + "/L.log", std::ios::binary) << text;
    state.ResumeTiming();
    ANSCompressLogOperation compress(dir + "/L.log", dir + "/L.gz");
    compress.start();
    ANSPackageLogOperation package(dir + "/L.gz", dir + "/B.multipartmime",
                                   "0D2C1B4A-5E6F-4A8B-9C0D-1E2F3A4B5C6D");
    package.start();
    if (!compress.success() || !package.success()) state.SkipWithError("stage failed");
    state.PauseTiming();
    std::filesystem::remove(dir + "/L.gz");
    std::filesystem::remove(dir + "/B.multipartmime");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ZlibGzipOneMegabyte(benchmark::State& state) {
  prepare();
  const std::string dir = os::Container::caches() + "/gzip";
  std::filesystem::create_directories(dir);
  const std::string text = oneMegabyteLog();
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(dir + "/L.log", std::ios::binary) << text;
    state.ResumeTiming();
    // Read the log and gzip it, as the reference for the same work.
    std::ifstream in(dir + "/L.log", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gzFile file = gzopen((dir + "/L.gz").c_str(), "wb");
    gzwrite(file, bytes.data(), static_cast<unsigned>(bytes.size()));
    gzclose(file);
    state.PauseTiming();
    std::filesystem::remove(dir + "/L.gz");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_LogEventsThroughTheKit)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_AppendLinesOpenAppendClose)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PackageOneMegabyteLog)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZlibGzipOneMegabyte)->Unit(benchmark::kMillisecond)->UseRealTime();
