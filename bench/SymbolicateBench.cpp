// bench-deps: crash
// Symbolicating 10,000 frames (the report's images matched to the running
// ones by UUID, each address named through the dynamic linker and
// demangled) against dladdr() of the same addresses.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "crash/CLSBinaryImage.h"
#include "crash/CLSDemangleOperation.h"
#include "crash/CLSSymbolResolver.h"
#include "crash/CLSSymbolicationOperation.h"

namespace {

struct Setup {
  std::string imagesPath;
  std::vector<uint64_t> addresses;
};

// The running process's images as a report records them, and 10,000
// addresses in their code.
const Setup& setup() {
  // Built once, on the first call, so both benchmarks look up the same addresses.
  static Setup s = [] {
    Setup out;
    out.imagesPath = bench::scratchFolder() + "/symbolicate-bench.clsrecord";
    std::vector<CLSBinaryImageDetails> images;
    // dl_iterate_phdr takes a plain function pointer, so the lambda captures nothing and gets the
    // list through its data argument.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* list = static_cast<std::vector<CLSBinaryImageDetails>*>(data);
          CLSBinaryImageDetails details = {};
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            // The loadable segment at file offset 0 begins with the ELF header; its address in
            // memory is the load bias plus p_vaddr. Without such a segment header stays null and
            // the image is dropped below.
            if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
              details.header =
                  reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            }
          }
          details.slide = static_cast<intptr_t>(info->dlpi_addr);
          // Images are matched by UUID, so one with an empty UUID would be of no use in the
          // record.
          if (details.header && CLSBinaryImageFillInImageDetails(&details) && details.uuid[0]) {
            list->push_back(details);
          }
          // A nonzero value would end the walk at this image.
          return 0;
        },
        &images);
    // The stream is closed as the lambda returns, so the record is complete on disk before a
    // benchmark loads it.
    std::ofstream file(out.imagesPath);
    std::mt19937_64 random(7);
    for (const auto& image : images) {
      Dl_info info;
      std::string path = dladdr(image.header, &info) && info.dli_fname ? info.dli_fname : "";
      file << "{\"load\":{\"path\":\"" << path << "\",\"uuid\":\"" << image.uuid
           << "\",\"base\":" << image.baseAddress << ",\"size\":" << image.size << "}}\n";
    }
    for (int i = 0; i < 10000; ++i) {
      const auto& image = images[random() % images.size()];
      // The offset is below the image's size: with base 4096 and size 100, addresses run from 4096
      // to 4195. Images are picked evenly, so a small one gets about as many addresses as a large
      // one.
      out.addresses.push_back(image.baseAddress + random() % image.size);
    }
    return out;
  }();
  return s;
}

void BM_Symbolicate(benchmark::State& state) {
  const Setup& s = setup();
  size_t named = 0;
  for (auto _ : state) {
    // New frames for each pass, because the operations write their results into them; reused
    // frames would already carry symbols.
    auto threads = std::make_shared<CLSThreadArray>(1);
    for (uint64_t address : s.addresses) {
      (*threads)[0].push_back(CLSStackFrame::stackFrameWithAddress(address));
    }
    auto resolver = std::make_shared<CLSSymbolResolver>();
    resolver->loadBinaryImagesFromFile(s.imagesPath);
    auto symbolicate = std::make_shared<CLSSymbolicationOperation>(threads, resolver);
    auto demangle = std::make_shared<CLSDemangleOperation>(threads);
    // Symbolication comes first, since demangling works on the names it leaves in the shared
    // threads. The count below relies on both having finished when start() returns.
    symbolicate->start();
    demangle->start();
    named = 0;
    for (const auto& frame : (*threads)[0]) named += frame->symbol ? 1 : 0;
    benchmark::DoNotOptimize(named);
  }
  state.counters["named"] = static_cast<double>(named);
}

void BM_Dladdr(benchmark::State& state) {
  const Setup& s = setup();
  size_t named = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter shows the names found in one pass and can be set against
    // the other benchmark's.
    named = 0;
    for (uint64_t address : s.addresses) {
      Dl_info info;
      // dladdr can succeed with a null dli_sname when the address lies in a loaded object but no
      // symbol matches it.
      if (dladdr(reinterpret_cast<void*>(address), &info) && info.dli_sname) ++named;
    }
    benchmark::DoNotOptimize(named);
  }
  state.counters["named"] = static_cast<double>(named);
}

BENCHMARK(BM_Symbolicate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dladdr)->Unit(benchmark::kMillisecond);

}  // namespace
