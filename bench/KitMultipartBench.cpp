// The kit's multipart encoder writing file parts to a file, against write(2)
// of the same bytes to a file (the reference): 1, 10 and 100 parts of 1 MB.
// The ratio of the two, and how the time per MB grows with the size, are
// what the kit promises (at most 1.3x; per-MB time growing at most 1.5x).
//
// bench-deps: kit
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/BenchFolder.h"
#include "kit/FABMultipartMimeStreamEncoder.h"

namespace {

constexpr size_t kPart = 1 << 20;

const os::Data& part() {
  static const os::Data data = [] {
    os::Data d(kPart);
    uint32_t x = 12345;
    for (auto& b : d) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>(x >> 24);
    }
    return d;
  }();
  return data;
}

std::string scratchFile() {
  return bench::scratchFolder() + "/kit-multipart-bench";
}

void BM_WriteSameBytes(benchmark::State& state) {
  const std::string path = scratchFile();
  const auto& data = part();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int64_t i = 0; i < state.range(0); ++i) {
      if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
    }
    ::close(fd);
  }
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(kPart));
}

void BM_MultipartFileParts(benchmark::State& state) {
  const std::string path = scratchFile();
  const auto& data = part();
  uint64_t length = 0;
  for (auto _ : state) {
    auto stream = std::make_shared<FABFileOutputStream>(path);
    FABMultipartMimeStreamEncoder encoder(stream, "0D2C1B4A-5E6F-4A8B-9C0D-1E2F3A4B5C6D");
    encoder.encode([&](FABMultipartMimeStreamEncoder& e) {
      for (int64_t i = 0; i < state.range(0); ++i) {
        e.addFileData(data, "part" + std::to_string(i) + ".bin", "application/octet-stream",
                      "file[" + std::to_string(i) + "]");
      }
    });
    length = encoder.length();
  }
  unlink(path.c_str());
  benchmark::DoNotOptimize(length);
  state.SetBytesProcessed(state.iterations() * state.range(0) * static_cast<int64_t>(kPart));
}

BENCHMARK(BM_WriteSameBytes)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultipartFileParts)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
