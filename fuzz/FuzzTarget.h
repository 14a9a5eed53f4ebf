// One fuzz target: a function over one input that must neither crash, nor
// leak, nor break the property it checks (std::abort() when it does).
//
//   MORVI_FUZZ_TARGET(url) { ... data, size ... return 0; }
//
// In the libFuzzer build (MORVI_FUZZ_LIBFUZZER) each target is a program of
// its own and the macro defines its LLVMFuzzerTestOneInput. Otherwise the
// target registers under its name with the replay driver (ReplayMain.cpp),
// which runs it over every file of its corpus folder; one replay program
// holds every target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvi_fuzz {

using TargetFunction = int (*)(const uint8_t* data, size_t size);

// Replay build: records a target; answers true so that it can initialise a
// static.
bool registerTarget(const char* name, TargetFunction function);

// A folder of the process's own for the files a target writes (made on
// first use as the app's container, under $TMPDIR; removed at exit).
const std::string& workFolder();

// A file's bytes ("" when it cannot be read), and a file written with
// `bytes` (replacing it), for the targets that damage files.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace morvi_fuzz

#ifdef MORVI_FUZZ_LIBFUZZER
#define MORVI_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define MORVI_FUZZ_TARGET(name)                                                   \
  static int morviFuzzTarget_##name(const uint8_t* data, size_t size);           \
  [[maybe_unused]] static const bool morviFuzzRegistered_##name =                \
      ::morvi_fuzz::registerTarget(#name, &morviFuzzTarget_##name);              \
  static int morviFuzzTarget_##name(const uint8_t* data, size_t size)
#endif
