// bench-deps: crash
// Unwinding a deep stack with the crash engine's walker (call-frame
// information through .eh_frame_hdr, stack reads checked by the kernel
// once per page) against glibc's backtrace() of the same stack.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "crash/CLSBinaryImage.h"
#include "crash/CLSContext.h"
#include "crash/CLSProcess.h"
#include "crash/CLSUnwind.h"

namespace {

// The static's initialiser runs these steps once per process, however many benchmark cases call
// this. The images path is set before CLSBinaryImageInit, and the file is unlinked only after the
// wait has returned.
void startEngine() {
  static bool started = [] {
    CLSContextBaseInit();
    _clsContext.readonly->binaryImagesPath =
        CLSDuplicateString((bench::scratchFolder() + "/unwind-bench-images").c_str());
    _clsContext.readonly->initialized.store(1);
    CLSBinaryImageInit();
    CLSBinaryImageWaitForRecords();
    unlink(_clsContext.readonly->binaryImagesPath);
    return true;
  }();
  (void)started;
}

using Body = void (*)(benchmark::State&, int frames);

// Builds a stack of known depth by calling itself down to 0 and running body there: an argument of
// 100 leaves 101 activations of descend on the stack. Without noinline the compiler could fold
// levels together.
__attribute__((noinline)) int descend(int depth, benchmark::State& state, Body body, int frames) {
  if (depth == 0) {
    body(state, frames);
    return 0;
  }
  int r = descend(depth - 1, state, body, frames);
  // Work on r after the call keeps the recursion from becoming a tail call or a loop, which would
  // remove the frames to be walked.
  benchmark::DoNotOptimize(r);
  return r + 1;
}

void ourWalk(benchmark::State& state, int frames) {
  ucontext_t context;
  getcontext(&context);
  CLSThreadContext registers;
  // Captured once: each iteration starts a new walk from these registers, which stay valid because
  // this function's frame remains in place during the loop.
  CLSThreadContextFromUserContext(&context, &registers);
  size_t walked = 0;
  for (auto _ : state) {
    CLSReadMemoryBeginSession();
    CLSUnwindContext unwind;
    CLSUnwindInit(&unwind, &registers);
    walked = 0;
    while (CLSUnwindNextFrame(&unwind)) ++walked;
    CLSReadMemoryEndSession();
    benchmark::DoNotOptimize(walked);
  }
  if (walked < static_cast<size_t>(frames)) state.SkipWithError("the walk ended early");
  state.counters["frames"] = static_cast<double>(walked);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(walked));
}

void glibcBacktrace(benchmark::State& state, int frames) {
  // backtrace() stops when the buffer is full, so 64 spare slots leave room for callers beyond the
  // descend frames.
  std::vector<void*> buffer(static_cast<size_t>(frames) + 64);
  int walked = 0;
  for (auto _ : state) {
    walked = backtrace(buffer.data(), static_cast<int>(buffer.size()));
    benchmark::DoNotOptimize(walked);
  }
  state.counters["frames"] = walked;
  state.SetItemsProcessed(state.iterations() * walked);
}

void BM_Unwind(benchmark::State& state) {
  startEngine();
  const int frames = static_cast<int>(state.range(0));
  descend(frames, state, ourWalk, frames);
}

void BM_GlibcBacktrace(benchmark::State& state) {
  startEngine();
  const int frames = static_cast<int>(state.range(0));
  descend(frames, state, glibcBacktrace, frames);
}

}  // namespace

BENCHMARK(BM_Unwind)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_GlibcBacktrace)->Arg(100)->Arg(1000)->Arg(10000);
