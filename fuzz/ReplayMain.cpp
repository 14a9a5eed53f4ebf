// The replay driver: runs fuzz targets over the inputs kept in their corpus
// folders, without libFuzzer and with any compiler, so that the test build
// (and CI) checks that every input that once failed still passes.
//
//   fuzz_replay TARGET FOLDER...   every file in the folders, in name order
//   fuzz_replay --list             the registered targets
//
// Exits 0 when every input ran; 1 (naming the input) when a target answered
// non-zero, 2 for a bad command line, an unknown target, or a folder that is
// missing or holds no input. A crash or a sanitizer report ends the process
// on the input named last on standard error.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "os/dispatch/Exit.h"

namespace morvi_fuzz {
namespace {

std::map<std::string, TargetFunction>& targets() {
  static auto* all = new std::map<std::string, TargetFunction>;
  return *all;
}

}  // namespace

bool registerTarget(const char* name, TargetFunction function) {
  targets()[name] = function;
  return true;
}

}  // namespace morvi_fuzz

namespace {

int replay(int argc, char** argv) {
  auto& targets = morvi_fuzz::targets();
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& [name, function] : targets) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET FOLDER... | --list\n", argv[0]);
    return 2;
  }
  auto target = targets.find(argv[1]);
  if (target == targets.end()) {
    std::fprintf(stderr, "fuzz_replay: no target named %s (--list names them)\n", argv[1]);
    return 2;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 2; i < argc; ++i) {
    std::error_code ec;
    size_t before = inputs.size();
    for (std::filesystem::directory_iterator it(argv[i], ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file()) inputs.push_back(it->path());
    }
    if (ec) {
      std::fprintf(stderr, "fuzz_replay: %s: %s\n", argv[i], ec.message().c_str());
      return 2;
    }
    if (inputs.size() == before) {
      std::fprintf(stderr, "fuzz_replay: %s: no input in the folder\n", argv[i]);
      return 2;
    }
  }
  std::sort(inputs.begin(), inputs.end());
  morvi_fuzz::workFolder();
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "fuzz_replay: %s: cannot be read\n", path.c_str());
      return 2;
    }
    std::fprintf(stderr, "fuzz_replay: %s %s (%zu bytes)\n", argv[1], path.c_str(), bytes.size());
    // libFuzzer hands the bytes in a buffer of exactly their size.
    auto* copy = new uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), copy);
    int status = target->second(copy, bytes.size());
    delete[] copy;
    if (status != 0) {
      std::fprintf(stderr, "fuzz_replay: %s answered %d for %s\n", argv[1], status, path.c_str());
      return 1;
    }
  }
  std::printf("fuzz_replay: %s: %zu inputs passed\n", argv[1], inputs.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  os::dispatch::exitProcess(replay(argc, argv));
}
