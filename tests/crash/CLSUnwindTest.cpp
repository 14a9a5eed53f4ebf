#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crash/CLSBinaryImage.h"
#include "crash/CLSDwarf.h"
#include "crash/CLSEHFrameHeader.h"
#include "crash/CLSProcess.h"
#include "crash/CLSUnwind.h"
#include "os/dyld/Dyld.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"

namespace {

const char* const kX86Names[] = {"RAX", "RDX", "RCX", "RBX", "RSI", "RDI", "RBP", "RSP", "R8",
                                 "R9",  "R10", "R11", "R12", "R13", "R14", "R15", "RIP"};

std::string signedOffset(int64_t n) {
  if (n == 0) return "";
  return (n > 0 ? "+" : "") + std::to_string(n);
}

// Our rule row, written as llvm-dwarfdump writes one (expressions as
// "expr").
std::string formatRow(const CLSDwarfRuleRow& row) {
  std::string out = "CFA=";
  if (row.cfaExpression) {
    out += "expr";
  } else {
    out += std::string(kX86Names[row.cfaRegister]) + signedOffset(row.cfaOffset);
  }
  std::string rules;
  for (int r = 0; r <= 16; ++r) {
    const auto& rule = row.registers[r];
    std::string text;
    switch (rule.location) {
      case kCLSDwarfUnchanged:
        continue;
      case kCLSDwarfAtCFAOffset:
        text = "[CFA" + signedOffset(static_cast<int64_t>(rule.value)) + "]";
        break;
      case kCLSDwarfIsCFAOffset:
        text = "CFA" + signedOffset(static_cast<int64_t>(rule.value));
        break;
      case kCLSDwarfInRegister:
        text = kX86Names[rule.value];
        break;
      case kCLSDwarfAtExpression:
        text = "[expr]";
        break;
      case kCLSDwarfIsExpression:
        text = "expr";
        break;
      case kCLSDwarfUndefined:
        text = "undefined";
        break;
    }
    rules += (rules.empty() ? "" : ", ") + std::string(kX86Names[r]) + "=" + text;
  }
  return rules.empty() ? out : out + ": " + rules;
}

// llvm-dwarfdump's row text with every DWARF expression written "expr".
std::string normalizeJudged(std::string row) {
  static const std::regex expression(R"(DW_OP_[^:\],]*(, DW_OP_[^:\],]*)*)");
  row = std::regex_replace(row, expression, "expr");
  return row;
}

struct JudgedFDE {
  uint64_t start = 0, end = 0;
  std::vector<std::pair<uint64_t, std::string>> rows;
  // Where the first DW_CFA_restore_state takes effect (UINT64_MAX: none).
  uint64_t restoreStateAt = UINT64_MAX;
};

std::vector<JudgedFDE> dwarfdumpRows(const std::string& path) {
  auto result = morvi_test::runTool({"llvm-dwarfdump", "--eh-frame", path}, {}, false);
  EXPECT_EQ(0, result.exitCode());
  std::vector<JudgedFDE> fdes;
  std::istringstream in(result.output);
  static const std::regex fde(R"( FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+)$)");
  static const std::regex row(R"(^  0x([0-9a-f]+): (.*)$)");
  static const std::regex advance(R"(^  DW_CFA_advance_loc[124]?: (\d+)$)");
  std::smatch m;
  bool inFDE = false;
  uint64_t location = 0;
  for (std::string line; std::getline(in, line);) {
    // Cheap tests first: the output has about 100,000 lines.
    if (line.find(" FDE ") != std::string::npos && std::regex_search(line, m, fde)) {
      fdes.push_back({std::stoull(m[1], nullptr, 16), std::stoull(m[2], nullptr, 16), {}});
      location = fdes.back().start;
      inFDE = true;
    } else if (!inFDE) {
      continue;
    } else if (line.rfind("  DW_CFA_advance_loc", 0) == 0 && std::regex_match(line, m, advance)) {
      location += std::stoull(m[1]);
    } else if (line == "  DW_CFA_restore_state:") {
      fdes.back().restoreStateAt = std::min(fdes.back().restoreStateAt, location);
    } else if (line.find(" CIE") != std::string::npos) {
      inFDE = false;
    } else if (line.rfind("  0x", 0) == 0 && std::regex_match(line, m, row)) {
      fdes.back().rows.emplace_back(std::stoull(m[1], nullptr, 16), m[2]);
    }
  }
  return fdes;
}

class CLSUnwindTest : public ::testing::Test {
 protected:
  CLSUnwindTest() : dir_("crash-unwind") {
    crash_test::startContext(dir_.path().string());
    _clsContext.readonly->binaryImagesPath =
        CLSDuplicateString((dir_.path().string() + "/binary_images.clsrecord").c_str());
    _clsContext.readonly->initialized.store(1);
    CLSReadMemoryPrepare();
    CLSBinaryImageInit();
    CLSBinaryImageWaitForRecords();
  }
  // The image records are written on a queue of their own: the last ones
  // land before the folder goes, or a late one keeps it from going.
  ~CLSUnwindTest() override { CLSBinaryImageWaitForRecords(); }
  morvi_test::ScopedTempDir dir_;
};

}  // namespace

// At every row address of every FDE, the rules our machine builds equal the
// ones llvm-dwarfdump prints.
TEST_F(CLSUnwindTest, RuleRowsEqualDwarfdumpAtEveryRowAddress) {
  void* image = os::dyld::dlopen(CRASH_TEST_IMAGE, RTLD_NOW);
  ASSERT_NE(nullptr, image);
  // The C library, the address sanitizer's runtime and the test library.
  // A runtime linked into the program itself (as clang links it) gives way
  // to the C++ runtime library: the program is not a library at its base.
  void* inLibc = dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
  void* inRuntime = dlsym(RTLD_DEFAULT, "qsort");
  Dl_info runtimeAt, programAt;
  ASSERT_TRUE(dladdr(inRuntime, &runtimeAt));
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&dwarfdumpRows), &programAt));
  if (runtimeAt.dli_fbase == programAt.dli_fbase) {
    void* cxxRuntime = dlopen("libstdc++.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, cxxRuntime) << dlerror();
    inRuntime = dlsym(cxxRuntime, "__cxa_demangle");
    dlclose(cxxRuntime);
  }
  void* inImage = dlsym(image, "crash_test_image_function");
  int checkedRows = 0;
  for (void* symbol : {inLibc, inRuntime, inImage}) {
    Dl_info where;
    ASSERT_TRUE(dladdr(symbol, &where));
    SCOPED_TRACE(where.dli_fname);
    const auto base = reinterpret_cast<uint64_t>(where.dli_fbase);
    CLSBinaryImageDetails details = {};
    details.header = where.dli_fbase;
    details.slide = static_cast<intptr_t>(base);
    ASSERT_TRUE(CLSBinaryImageFillInImageDetails(&details));
    for (const JudgedFDE& judged : dwarfdumpRows(where.dli_fname)) {
      const uint8_t* fde = CLSEHFrameHeaderFindFDE(details.unwindInfo, base + judged.start);
      ASSERT_NE(nullptr, fde) << std::hex << judged.start;
      CLSDwarfFDEContext context;
      ASSERT_TRUE(CLSDwarfFDEInitAt(&context, fde));
      ASSERT_EQ(base + judged.start, context.fde.pcBegin);
      ASSERT_EQ(judged.end - judged.start, context.fde.pcRange);
      for (const auto& [address, text] : judged.rows) {
        CLSDwarfState state;
        memset(&state, 0, sizeof state);
        state.architecture = CLSArchitecture::X86_64;
        ASSERT_TRUE(CLSDwarfInstructionsEnumerate(context.cie.instructions,
                                                  context.cie.instructionsLength, &context.cie,
                                                  &state, INT64_MAX));
        state.initial = state.row;
        ASSERT_TRUE(CLSDwarfInstructionsEnumerate(
            context.fde.instructions, context.fde.instructionsLength, &context.cie, &state,
            static_cast<int64_t>(address - judged.start) + 1));
        std::string judgedRow = normalizeJudged(text), ourRow = formatRow(state.row);
        if (address >= judged.restoreStateAt) {
          // llvm-dwarfdump 14 brings back only the register rules at
          // DW_CFA_restore_state and keeps the current CFA; the CFA comes
          // back too (as libgcc and gdb restore it, and as the code after an
          // early return needs). Rows after one are compared by their
          // register rules; gdb judges such frames in the crash tests.
          judgedRow = judgedRow.substr(judgedRow.find(':'));
          ourRow = ourRow.substr(ourRow.find(':'));
        }
        ASSERT_EQ(judgedRow, ourRow) << std::hex << address;
        ++checkedRows;
      }
    }
  }
  EXPECT_GT(checkedRows, 1000);
  os::dyld::dlclose(image);
}

// An interrupted pc at a function's first instruction is looked up as it
// stands: one byte back lies outside the function.
TEST_F(CLSUnwindTest, FrameZeroIsLookedUpAtItsOwnPC) {
  const uint64_t returnAddress = reinterpret_cast<uint64_t>(&CLSUnwindInit) + 5;
  uint64_t stack[4] = {returnAddress, 0, 0, 0};
  CLSThreadContext registers = {};
  registers.architecture = CLSArchitecture::X86_64;
  registers.pc = reinterpret_cast<uint64_t>(&CLSDwarfUnwindGetRegisterValue);
  registers.gpr[kCLSX86RegisterRSP] = reinterpret_cast<uint64_t>(stack);
  registers.gpr[kCLSX86RegisterRBP] = 0;
  CLSUnwindContext unwind;
  ASSERT_TRUE(CLSUnwindInit(&unwind, &registers));
  ASSERT_TRUE(CLSUnwindNextFrame(&unwind));
  EXPECT_EQ(registers.pc, CLSUnwindGetPC(&unwind));
  ASSERT_TRUE(CLSUnwindNextFrame(&unwind));
  EXPECT_EQ(returnAddress, CLSUnwindGetPC(&unwind));
  EXPECT_EQ(reinterpret_cast<uint64_t>(stack) + 8, CLSThreadContextGetSP(&unwind.registers));
}

// A library's crash-info record reaches the runtime section as hex text.
TEST_F(CLSUnwindTest, CrashInfoMessagesOfLoadedImages) {
  void* image = os::dyld::dlopen(CRASH_TEST_IMAGE, RTLD_NOW);
  ASSERT_NE(nullptr, image);
  std::string path = dir_.path().string() + "/runtime.clsrecord";
  CLSFile file;
  ASSERT_TRUE(CLSFileInitWithPath(&file, nullptr, path.c_str(), false));
  CLSProcess process;
  memset(&process, 0, sizeof process);
  CLSProcessRecordRuntimeInfo(&process, &file);
  CLSFileClose(&file);
  auto sections = CLSFileReadSections(nullptr, path.c_str(), false);
  ASSERT_TRUE(sections && sections->size() == 1);
  const os::Array* entries = (*sections)[0]["runtime"]["crash_info_entries"].getArray();
  ASSERT_NE(nullptr, entries);
  ASSERT_EQ(1u, entries->size());
  EXPECT_EQ("assertion \"queue != 0\" failed",
            CLSFileHexDecodeString((*entries)[0].asString().c_str()));
  os::dyld::dlclose(image);
}

TEST_F(CLSUnwindTest, AFrameOutsideEveryImageWithoutFramePointerEndsTheTrace) {
  uint64_t stack[2] = {0, 0};
  CLSThreadContext registers = {};
  registers.architecture = CLSArchitecture::X86_64;
  registers.pc = 0x10000;  // in no image
  registers.gpr[kCLSX86RegisterRSP] = reinterpret_cast<uint64_t>(stack);
  CLSUnwindContext unwind;
  ASSERT_TRUE(CLSUnwindInit(&unwind, &registers));
  int frames = 0;
  while (CLSUnwindNextFrame(&unwind)) ++frames;
  EXPECT_EQ(1, frames);
  // A frame-pointer record leads on where no call-frame information does.
  uint64_t record[2] = {0, 0x20000};
  registers.gpr[kCLSX86RegisterRBP] = reinterpret_cast<uint64_t>(record);
  ASSERT_TRUE(CLSUnwindInit(&unwind, &registers));
  ASSERT_TRUE(CLSUnwindNextFrame(&unwind));
  ASSERT_TRUE(CLSUnwindNextFrame(&unwind));
  EXPECT_EQ(0x20000u, CLSUnwindGetPC(&unwind));
  EXPECT_EQ(reinterpret_cast<uint64_t>(record) + 16, CLSThreadContextGetSP(&unwind.registers));
  EXPECT_FALSE(CLSUnwindNextFrame(&unwind));  // fp 0 now
  // Invalid registers stop at once.
  registers.pc = 100;
  ASSERT_TRUE(CLSUnwindInit(&unwind, &registers));
  EXPECT_FALSE(CLSUnwindNextFrame(&unwind));
}

// A thread that does not answer is written with empty registers and trace,
// and the sections after it stay readable; the recording thread describes
// the caller of the state function.
TEST_F(CLSUnwindTest, UnreadableThreadsKeepTheRecordReadable) {
  std::string path = dir_.path().string() + "/threads.clsrecord";
  CLSFile file;
  ASSERT_TRUE(CLSFileInitWithPath(&file, nullptr, path.c_str(), false));
  CLSProcess process;
  memset(&process, 0, sizeof process);
  process.thisThread = static_cast<pid_t>(syscall(SYS_gettid));
  process.crashedThread = 999999;
  process.threads[0] = 999999;  // never answered
  process.threads[1] = process.thisThread;
  process.threadCount = 2;
  CLSProcessRecordAllThreads(&process, &file);
  CLSProcessRecordRuntimeInfo(&process, &file);
  CLSFileClose(&file);
  auto result = morvi_test::runPython(
      "import json,sys\n"
      "lines=[json.loads(l) for l in open(sys.argv[1]).read().split('\\n')[:-1]]\n"
      "t=lines[0]['threads']\n"
      "print(json.dumps(t[0], sort_keys=True))\n"
      "print(len(t[1]['stacktrace']), sorted(t[1]['registers'].keys())[:3])\n"
      "print(json.dumps(lines[1]))\n",
      {path});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  std::istringstream in(result.output);
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  std::getline(in, third);
  EXPECT_EQ(R"({"crashed": true, "registers": {}, "stacktrace": []})", first);
  EXPECT_GT(std::stoi(second), 3) << second;
  EXPECT_EQ(0u, third.find(R"({"runtime": {"objc_selector": "", "crash_info_entries": [)"))
      << third;
}
