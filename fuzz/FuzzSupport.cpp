// What every fuzz target shares, in both builds: the work folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace morvi_fuzz
