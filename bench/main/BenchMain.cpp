// The main of every benchmark program: Google Benchmark's usual main, ending
// as every program of the project ends, through os::dispatch::exitProcess.
// Its end steps run there: the temporary containers a benchmark makes
// (os::Container::useTemporaryRoot) are removed, and no static is destroyed
// under a thread that still runs.
#include <benchmark/benchmark.h>

#include "os/dispatch/Exit.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) os::dispatch::exitProcess(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  os::dispatch::exitProcess(0);
}
