// What every fuzz target shares, in both builds: the work folder.
#include <cstdlib>
#include <filesystem>

#include "fuzz/FuzzTarget.h"
#include "os/foundation/Container.h"

#if defined(MORVI_FUZZ_LIBFUZZER) && defined(NDEBUG)
// A fuzz program with asserts off checks less than the code claims.
#error "the fuzz programs are built with asserts on (see MORVI_FUZZ in CMakeLists.txt)"
#endif

namespace morvi_fuzz {
namespace {

const std::string* folder = nullptr;

}  // namespace

const std::string& workFolder() {
  if (!folder) {
    folder = new std::string(os::Container::useTemporaryRoot());
#ifdef MORVI_FUZZ_LIBFUZZER
    // libFuzzer ends the process with exit(); the replay driver ends through
    // the process's way out, which removes the container itself.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
#endif
  }
  return *folder;
}

}  // namespace morvi_fuzz
