// Test support for the executable readers: the fixtures the script makes,
// llvm-objdump's reading of them (the judge), fat files assembled from thin
// ones, and buffers that end at an unreadable page so that a read past their
// end faults at once.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "os/dispatch/Exit.h"

#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

namespace macho_test {

inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The fixtures of tests/macho/fixtures/make-fixtures, made once per
// test process in a folder of its own.
class Fixtures {
 public:
  static const std::string& dir() {
    // Made once and kept for every case (never destroyed while cases run);
    // its folder goes when the process ends, through its way out.
    static Fixtures* fixtures = [] {
      instance() = new Fixtures();
      os::dispatch::addEndStep("test.machoFixtures", [] { delete instance(); });
      return instance();
    }();
    return fixtures->dir_;
  }
  static std::string path(const std::string& name) { return dir() + "/" + name; }

 private:
  static Fixtures*& instance() {
    static Fixtures* made = nullptr;
    return made;
  }
  Fixtures() : temp_("crash-macho-fixtures") {
    dir_ = temp_.path().string() + "/out";
    auto result = morvi_test::runTool({"bash", MORVI_TEST_FIXTURES "/make-fixtures", dir_});
    if (result.exitCode() != 0) ADD_FAILURE() << "make-fixtures failed:\n" << result.output;
  }
  morvi_test::ScopedTempDir temp_;
  std::string dir_;
};

// What llvm-objdump reads in one Mach-O slice.
struct JudgedCommand {
  std::string name;
  uint32_t size = 0;
  std::string uuid;  // 32 lower-case digits, for LC_UUID
  std::string version, sdk;
  std::string dylib;
};

struct JudgedSlice {
  std::string architecture;  // from a fat file's section title; "" for thin files
  uint32_t commandCount = 0;
  std::vector<JudgedCommand> commands;
};

inline std::string lowerNoDashes(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '-') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// `llvm-objdump --macho --private-headers` of a file, one entry per slice.
inline std::vector<JudgedSlice> objdumpPrivateHeaders(const std::string& path) {
  auto result = morvi_test::runTool({"llvm-objdump", "--macho", "--private-headers", path}, {},
                                    /*mergeStderr=*/false);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  std::vector<JudgedSlice> slices;
  std::istringstream in(result.output);
  std::string line;
  static const std::regex title(R"(^.*?(?: \(architecture (\S+)\))?:$)");
  static const std::regex header(R"(^\s*MH_MAGIC\S*\s+\S+\s+\S+\s+\S+\s+\S+\s+(\d+)\s)");
  static const std::regex cmd(R"(^\s+cmd (\S+)$)");
  static const std::regex cmdsize(R"(^\s*cmdsize (\d+)$)");
  static const std::regex uuid(R"(^\s+uuid (\S+)$)");
  static const std::regex version(R"(^\s+version (\S+)$)");
  static const std::regex sdk(R"(^\s+sdk (\S+)$)");
  static const std::regex name(R"(^\s+name (.*) \(offset \d+\)$)");
  std::smatch m;
  bool expectHeader = false;
  while (std::getline(in, line)) {
    if (line == "Mach header") {
      expectHeader = true;
      continue;
    }
    if (expectHeader && std::regex_search(line, m, header)) {
      slices.back().commandCount = static_cast<uint32_t>(std::stoul(m[1]));
      expectHeader = false;
    } else if (!line.empty() && line.back() == ':' &&
               line.find("Load command") == std::string::npos && std::regex_match(line, m, title)) {
      slices.emplace_back();
      slices.back().architecture = m[1];
    } else if (std::regex_match(line, m, cmd)) {
      slices.back().commands.emplace_back();
      slices.back().commands.back().name = m[1];
    } else if (slices.empty() || slices.back().commands.empty()) {
      continue;
    } else if (std::regex_match(line, m, cmdsize)) {
      slices.back().commands.back().size = static_cast<uint32_t>(std::stoul(m[1]));
    } else if (std::regex_match(line, m, uuid)) {
      slices.back().commands.back().uuid = lowerNoDashes(m[1]);
    } else if (std::regex_match(line, m, version)) {
      slices.back().commands.back().version = m[1];
    } else if (std::regex_match(line, m, sdk)) {
      slices.back().commands.back().sdk = m[1];
    } else if (std::regex_match(line, m, name)) {
      slices.back().commands.back().dylib = m[1];
    }
  }
  return slices;
}

struct JudgedFatEntry {
  std::string architecture;
  uint64_t offset = 0, size = 0;
};

// `llvm-objdump --macho --universal-headers`: the fat entries in file order.
inline std::vector<JudgedFatEntry> objdumpUniversalHeaders(const std::string& path) {
  auto result = morvi_test::runTool({"llvm-objdump", "--macho", "--universal-headers", path}, {},
                                    /*mergeStderr=*/false);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  std::vector<JudgedFatEntry> entries;
  std::istringstream in(result.output);
  std::string line;
  static const std::regex arch(R"(^architecture (\S+)$)");
  static const std::regex offset(R"(^\s+offset (\d+)$)");
  static const std::regex size(R"(^\s+size (\d+)$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, arch)) {
      entries.push_back({m[1]});
    } else if (!entries.empty() && std::regex_match(line, m, offset)) {
      entries.back().offset = std::stoull(m[1]);
    } else if (!entries.empty() && std::regex_match(line, m, size)) {
      entries.back().size = std::stoull(m[1]);
    }
  }
  return entries;
}

// The GNU build id that `llvm-readelf --notes` prints, lower-case hex.
inline std::string readelfBuildID(const std::string& path) {
  auto result = morvi_test::runTool({"llvm-readelf", "--notes", path}, {}, false);
  EXPECT_EQ(0, result.exitCode()) << result.output;
  std::smatch m;
  static const std::regex id(R"(Build ID: ([0-9a-f]+))");
  if (!std::regex_search(result.output, m, id)) return {};
  return m[1];
}

// A fat file holding the thin files' bytes, in the order given, each slice
// aligned to 2^14 as the linker tools do.
struct FatSlice {
  uint32_t cpuType, cpuSubtype;
  std::vector<uint8_t> bytes;
};

inline void putBigEndian(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  out[at] = static_cast<uint8_t>(v >> 24);
  out[at + 1] = static_cast<uint8_t>(v >> 16);
  out[at + 2] = static_cast<uint8_t>(v >> 8);
  out[at + 3] = static_cast<uint8_t>(v);
}

inline std::vector<uint8_t> makeFat(const std::vector<FatSlice>& slices) {
  constexpr size_t kAlign = 1 << 14;
  std::vector<uint8_t> out(8 + 20 * slices.size(), 0);
  putBigEndian(out, 0, 0xcafebabe);
  putBigEndian(out, 4, static_cast<uint32_t>(slices.size()));
  for (size_t i = 0; i < slices.size(); ++i) {
    size_t offset = (out.size() + kAlign - 1) / kAlign * kAlign;
    out.resize(offset, 0);
    size_t entry = 8 + 20 * i;
    putBigEndian(out, entry, slices[i].cpuType);
    putBigEndian(out, entry + 4, slices[i].cpuSubtype);
    putBigEndian(out, entry + 8, static_cast<uint32_t>(offset));
    putBigEndian(out, entry + 12, static_cast<uint32_t>(slices[i].bytes.size()));
    putBigEndian(out, entry + 16, 14);
    out.insert(out.end(), slices[i].bytes.begin(), slices[i].bytes.end());
  }
  return out;
}

// A copy of the bytes that ends exactly where an unreadable page begins.
class GuardedBytes {
 public:
  explicit GuardedBytes(const std::vector<uint8_t>& bytes)
      : GuardedBytes(bytes.data(), bytes.size()) {}
  GuardedBytes(const uint8_t* bytes, size_t size) : size_(size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    dataPages_ = (size + page - 1) / page * page;
    length_ = dataPages_ + page;
    void* m = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(MAP_FAILED, m);
    base_ = static_cast<uint8_t*>(m);
    mprotect(base_ + dataPages_, page, PROT_NONE);
    if (size) std::memcpy(data(), bytes, size);
    // Read-only, as the readers' mappings are.
    mprotect(base_, dataPages_, PROT_READ);
  }
  ~GuardedBytes() { munmap(base_, length_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  uint8_t* data() const { return base_ + dataPages_ - size_; }
  size_t size() const { return size_; }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0, dataPages_ = 0, length_ = 0;
};

}  // namespace macho_test
