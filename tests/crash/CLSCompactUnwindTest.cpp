/*
 * Checks arm64 compact unwinding, and the DWARF reading behind it, against what llvm-objdump and
 * llvm-dwarfdump print for one fixture binary. The suite builds and maps that binary once, and the
 * fixture's constructor enters it as image node 0 of the process-wide context, so that lookups by
 * address find it as if it were loaded. Tests then unwind from made-up registers, with local
 * arrays as stacks. The parser and expression tests at the end work on byte arrays and need
 * neither the binary nor the context.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crash/CLSCompactUnwind.h"
#include "crash/CLSDwarf.h"
#include "crash/CLSDwarfExpressionMachine.h"
#include "crash/CLSDwarfParse.h"
#include "crash/CLSUnwind.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"

namespace {

// The address the fixture is linked at. A tool's address becomes a mapped one by subtracting this
// and adding base_: 0x100004f00 is found at base_ + 0x4f00.
constexpr uint64_t kImageBase = 0x100000000;

// The offset counts from the start of the image, and the encoding is the raw 32-bit compact unwind
// word.
struct Entry {
  uint64_t offset;
  uint32_t encoding;
};

// The arm64 fixture, mapped read-only as the loader would map its __TEXT,
// with what llvm-objdump reads in its compact unwind information.
class CLSCompactUnwindTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new morvi_test::ScopedTempDir("crash-compact-unwind");
    path_ = dir_->path().string() + "/unwind_arm64";
    auto made = morvi_test::runTool(
        {"bash", MORVI_SOURCE_DIR "/tests/crash/fixtures/make-arm64-unwind-fixture",
         dir_->path().string()});
    ASSERT_EQ(0, made.exitCode()) << made.output;
    int fd = open(path_.c_str(), O_RDONLY);
    struct stat st;
    fstat(fd, &st);
    size_ = static_cast<size_t>(st.st_size);
    // The file is mapped whole from offset 0, so a distance from the image base is also a distance
    // into the mapping; this holds for the __TEXT sections used here. The mapping stays valid
    // after the descriptor is closed.
    base_ = reinterpret_cast<uint64_t>(mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0));
    close(fd);
    // Sections, entries and the first-level bound, as llvm-objdump reads them.
    std::string headers =
        morvi_test::runTool({"llvm-objdump", "--macho", "--section-headers", path_}).output;
    std::smatch m;
    // Captures the section name and its address, skipping the size column between them.
    std::regex section(R"((__unwind_info|__eh_frame)\s+[0-9a-f]+ ([0-9a-f]+))");
    for (std::sregex_iterator it(headers.begin(), headers.end(), section), end; it != end; ++it) {
      uint64_t vma = std::stoull((*it)[2], nullptr, 16);
      ((*it)[1] == "__unwind_info" ? unwindInfo_ : ehFrame_) = base_ + vma - kImageBase;
    }
    std::string info = morvi_test::runTool({"llvm-objdump", "--unwind-info", path_}).output;
    // Entries are kept in printed order. The lookup test relies on that when it takes the next
    // entry's offset as the end of a function.
    std::regex entry(R"(\[\d+\]: function offset=0x([0-9a-f]+), encoding\[\d+\]=0x([0-9a-f]+))");
    for (std::sregex_iterator it(info.begin(), info.end(), entry), end; it != end; ++it) {
      entries_.push_back({std::stoull((*it)[1], nullptr, 16),
                          static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16))});
    }
    // Entry [1] of the first-level index closes the only page, so its offset is where the last
    // function ends.
    std::regex bound(R"(\[1\]: function offset=0x([0-9a-f]+), 2nd level)");
    ASSERT_TRUE(std::regex_search(info, m, bound));
    bound_ = std::stoull(m[1], nullptr, 16);
  }
  // Everything SetUpTestSuite filled is emptied again: a repeated run
  // (--gtest_repeat) sets the suite up anew and must not find the entries
  // of the run before.
  static void TearDownTestSuite() {
    if (base_ != 0) munmap(reinterpret_cast<void*>(base_), size_);
    delete dir_;
    dir_ = nullptr;
    path_.clear();
    size_ = 0;
    base_ = unwindInfo_ = ehFrame_ = bound_ = 0;
    entries_.clear();
  }

  CLSCompactUnwindTest() : logDir_("crash-compact-unwind-log") {
    crash_test::startContext(logDir_.path().string());
    CLSReadMemoryPrepare();
    _clsContext.readonly->initialized.store(1);
    // The fixture as a loaded image.
    auto& node = _clsContext.writable->binaryImages[0];
    // The node's size is the first-level bound, so an address counts as part of this image only up
    // to the end of its last function. The high-water mark of 1 then covers just node 0.
    node.baseAddress.store(base_);
    node.size = bound_;
    node.unwindInfo = unwindInfo_;
    node.ehFrame = ehFrame_;
    _clsContext.writable->binaryImageHighWater.store(1);
  }

  // Registers not given here are 0, including the frame pointer and link register, so a test must
  // set those its function needs.
  static CLSThreadContext arm64Registers(uint64_t pc, uint64_t sp) {
    CLSThreadContext r = {};
    r.architecture = CLSArchitecture::ARM64;
    r.pc = pc;
    r.gpr[kCLSARM64RegisterSP] = sp;
    return r;
  }

  static inline morvi_test::ScopedTempDir* dir_ = nullptr;
  static inline std::string path_;
  static inline size_t size_ = 0;
  static inline uint64_t base_ = 0, unwindInfo_ = 0, ehFrame_ = 0, bound_ = 0;
  static inline std::vector<Entry> entries_;
  morvi_test::ScopedTempDir logDir_;
};

// llvm-dwarfdump prints the W names, with register 31 as the stack pointer.
std::string arm64Name(uint64_t reg) {
  return reg == 31 ? "WSP" : "W" + std::to_string(reg);
}

// Writes a row in llvm-dwarfdump's style so that the two can be compared as text, for example
// "CFA=W29+16: W19=[CFA-32], W29=[CFA-16], W30=[CFA-8]".
std::string formatArm64Row(const CLSDwarfRuleRow& row) {
  // An offset of 0 prints nothing, a positive one needs its plus sign added, and a negative one
  // brings its own sign.
  auto offset = [](int64_t n) {
    return n == 0 ? std::string() : (n > 0 ? "+" : "") + std::to_string(n);
  };
  std::string out = "CFA=" + arm64Name(row.cfaRegister) + offset(row.cfaOffset);
  std::string rules;
  for (int r = 0; r <= 31; ++r) {
    const auto& rule = row.registers[r];
    if (rule.location == kCLSDwarfUnchanged) continue;
    // The value is held unsigned, so it is read as signed to give offsets such as -16. A rule of
    // another kind becomes "?", which differs from the tool's text and so shows up as a failure.
    std::string text = rule.location == kCLSDwarfAtCFAOffset
                           ? "[CFA" + offset(static_cast<int64_t>(rule.value)) + "]"
                           : "?";
    rules += (rules.empty() ? "" : ", ") + arm64Name(r) + "=" + text;
  }
  return rules.empty() ? out : out + ": " + rules;
}

}  // namespace

// Every function of the page, looked up inside it, gives llvm-objdump's
// encoding and its range; the start of the page's first function is not
// found (its offset from the page's base is 0).
TEST_F(CLSCompactUnwindTest, LookupEqualsObjdumpForEveryFunction) {
  ASSERT_EQ(5u, entries_.size());
  CLSCompactUnwindContext context;
  ASSERT_TRUE(CLSCompactUnwindInit(&context, unwindInfo_, ehFrame_, base_));
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t start = base_ + entries_[i].offset;
    // A function ends where the next one starts; the last has no successor and ends at bound_.
    const uint64_t end = base_ + (i + 1 < entries_.size() ? entries_[i + 1].offset : bound_);
    for (uint64_t pc : {start + 4, end - 4}) {
      // If the first function is a single 4-byte instruction, end - 4 is its own start, the one
      // address that is not found.
      if (pc <= base_ + entries_[0].offset) continue;
      CLSCompactUnwindResult result = {};
      ASSERT_TRUE(CLSCompactUnwindLookup(&context, pc, &result)) << i;
      EXPECT_EQ(entries_[i].encoding, result.encoding) << i;
      EXPECT_EQ(start, result.functionStart) << i;
      EXPECT_EQ(end, result.functionEnd) << i;  // the last ends at the first-level bound
    }
  }
  CLSCompactUnwindResult result = {};
  EXPECT_FALSE(CLSCompactUnwindLookup(&context, base_ + entries_[0].offset, &result));
  // The bound itself is already outside, and an address below the base must not wrap into a large
  // valid-looking offset.
  EXPECT_FALSE(CLSCompactUnwindLookup(&context, base_ + bound_, &result));
  EXPECT_FALSE(CLSCompactUnwindLookup(&context, base_ - 4, &result));
}

// The DWARF-mode function's rows equal llvm-dwarfdump's at every row
// address, reached through the FDE offset its compact encoding names.
TEST_F(CLSCompactUnwindTest, DwarfRowsEqualDwarfdump) {
  const Entry& dwarf = entries_.back();
  ASSERT_EQ(kCLSCompactUnwindModeDwarf, dwarf.encoding & kCLSCompactUnwindModeMask);
  CLSDwarfFDEContext fde;
  // In DWARF mode the low 24 bits of the encoding are the offset of the function's FDE within
  // __eh_frame.
  ASSERT_TRUE(CLSDwarfFDEInit(&fde, ehFrame_, dwarf.encoding & 0xffffff));
  EXPECT_EQ(base_ + dwarf.offset, fde.fde.pcBegin);
  std::string dump = morvi_test::runTool({"llvm-dwarfdump", "--eh-frame", path_}).output;
  std::regex row(R"(\n  0x([0-9a-f]+): ([^\n]*))");
  int rows = 0;
  for (std::sregex_iterator it(dump.begin(), dump.end(), row), end; it != end; ++it) {
    const uint64_t address = std::stoull((*it)[1], nullptr, 16);
    if (address < kImageBase + dwarf.offset) continue;  // the CIE's own row
    // Each row starts from a cleared state and replays from the beginning. The CIE's instructions
    // run first without a limit, because they set the rules that the FDE's instructions then
    // change.
    CLSDwarfState state;
    memset(&state, 0, sizeof state);
    state.architecture = CLSArchitecture::ARM64;
    ASSERT_TRUE(CLSDwarfInstructionsEnumerate(fde.cie.instructions, fde.cie.instructionsLength,
                                              &fde.cie, &state, INT64_MAX));
    // The limit is one past the row's distance from the function start, so that instructions
    // taking effect at that address are included: a row 8 bytes in runs with a limit of 9.
    ASSERT_TRUE(CLSDwarfInstructionsEnumerate(
        fde.fde.instructions, fde.fde.instructionsLength, &fde.cie, &state,
        static_cast<int64_t>(address - kImageBase - dwarf.offset) + 1));
    EXPECT_EQ((*it)[2].str(), formatArm64Row(state.row)) << std::hex << address;
    ++rows;
  }
  // The count keeps the test from passing when the pattern matches nothing.
  EXPECT_EQ(5, rows);
}

// One step through each kind of function, on synthetic registers and stacks.
TEST_F(CLSCompactUnwindTest, StepsThroughEachEncoding) {
  uint64_t stack[8] = {};
  const uint64_t s = reinterpret_cast<uint64_t>(stack);
  const uint64_t returnAddress = base_ + entries_[3].offset + 8;  // inside main
  {
    // DWARF: after `add x29, sp, #32` the CFA is x29 + 16.
    stack[2] = 0x1919;         // x19 at CFA - 32
    stack[4] = s + 0x1000;     // the caller's fp at CFA - 16
    stack[5] = returnAddress;  // lr at CFA - 8
    // The pc lies 0x14 bytes in, past the prologue. With fp at s + 32 the CFA is s + 48, which
    // puts x19 in stack[2], fp in stack[4] and lr in stack[5]; the CFA is also the caller's sp.
    CLSThreadContext r = arm64Registers(base_ + entries_[4].offset + 0x14, s);
    r.gpr[kCLSARM64RegisterFP] = s + 32;
    // A decoy: the return address has to come from the stack, and 0x7777 would appear as the pc if
    // the live register were used.
    r.gpr[kCLSARM64RegisterLR] = 0x7777;
    CLSUnwindContext unwind;
    ASSERT_TRUE(CLSUnwindInit(&unwind, &r));
    // The first call settles on the frame the registers already describe, and the second takes the
    // step to the caller.
    ASSERT_TRUE(CLSUnwindNextFrame(&unwind));
    ASSERT_TRUE(CLSUnwindNextFrame(&unwind));
    EXPECT_EQ(returnAddress, CLSUnwindGetPC(&unwind));
    EXPECT_EQ(returnAddress, CLSThreadContextGetLR(&unwind.registers));
    EXPECT_EQ(s + 0x1000, CLSThreadContextGetFP(&unwind.registers));
    EXPECT_EQ(0x1919u, unwind.registers.gpr[19]);
    EXPECT_EQ(s + 48, CLSThreadContextGetSP(&unwind.registers));
  }
  {
    // Frame-based: the record at fp.
    stack[0] = s + 0x2000;
    stack[1] = returnAddress;
    // The saved fp and return address sit at s and s + 8. The sp of s - 64 plays no part in the
    // result, since the caller's sp is fp + 16.
    CLSThreadContext r = arm64Registers(base_ + entries_[1].offset + 0x20, s - 64);
    r.gpr[kCLSARM64RegisterFP] = s;
    CLSUnwindContext unwind;
    ASSERT_TRUE(CLSUnwindInit(&unwind, &r));
    ASSERT_TRUE(CLSUnwindNextFrame(&unwind));
    ASSERT_TRUE(CLSUnwindNextFrame(&unwind));
    EXPECT_EQ(returnAddress, CLSUnwindGetPC(&unwind));
    EXPECT_EQ(s + 0x2000, CLSThreadContextGetFP(&unwind.registers));
    EXPECT_EQ(s + 16, CLSThreadContextGetSP(&unwind.registers));
  }
  {
    // Frameless: the link register; one below 4096 cannot be used.
    CLSThreadContext r = arm64Registers(base_ + entries_[2].offset + 4, s);
    r.gpr[kCLSARM64RegisterLR] = returnAddress;
    CLSUnwindContext unwind;
    ASSERT_TRUE(CLSUnwindInit(&unwind, &r));
    // Compact unwinding is called directly here instead of through CLSUnwindNextFrame, so the
    // refusal further down is its own result.
    CLSCompactUnwindContext context;
    ASSERT_TRUE(CLSCompactUnwindInit(&context, unwindInfo_, ehFrame_, base_));
    ASSERT_TRUE(CLSCompactUnwindLookupAndCompute(&context, &unwind));
    EXPECT_EQ(returnAddress, CLSUnwindGetPC(&unwind));
    // This function keeps nothing on the stack, so sp stays as it was.
    EXPECT_EQ(s, CLSThreadContextGetSP(&unwind.registers));
    r.gpr[kCLSARM64RegisterLR] = 100;
    // The successful step changed the registers inside the unwind context, so it is set up again
    // before the failing one.
    ASSERT_TRUE(CLSUnwindInit(&unwind, &r));
    EXPECT_FALSE(CLSCompactUnwindLookupAndCompute(&context, &unwind));
  }
}

TEST_F(CLSCompactUnwindTest, DocumentedFailures) {
  // A header of another version fails at init.
  std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(unwindInfo_),
                            reinterpret_cast<const uint8_t*>(unwindInfo_) + 64);
  // The mapping is read-only, hence the copy. The version is a little-endian word, so changing its
  // first byte turns 1 into 2.
  copy[0] = 2;
  CLSCompactUnwindContext context;
  EXPECT_FALSE(
      CLSCompactUnwindInit(&context, reinterpret_cast<uint64_t>(copy.data()), ehFrame_, base_));
  EXPECT_FALSE(CLSCompactUnwindInit(&context, 100, ehFrame_, base_));
  // A regular second-level page is not read.
  std::vector<uint8_t> image(reinterpret_cast<const uint8_t*>(base_),
                             reinterpret_cast<const uint8_t*>(base_) + size_);
  // The whole image is copied, not just the unwind section, because lookups subtract the image
  // base from the pc. Keeping the same distance between base and section keeps the stored offsets
  // true.
  const uint64_t copyBase = reinterpret_cast<uint64_t>(image.data());
  const uint64_t copyInfo = copyBase + (unwindInfo_ - base_);
  ASSERT_TRUE(CLSCompactUnwindInit(&context, copyInfo, ehFrame_, copyBase));
  // Run for its effect on the context: it finds secondLevelPageOffset, counted from the start of
  // the unwind information, which tells where to overwrite the page's kind.
  ASSERT_TRUE(CLSCompactUnwindLookupFirstLevel(&context, copyBase + entries_[1].offset + 4));
  uint32_t regular = 2;
  memcpy(image.data() + (unwindInfo_ - base_) + context.secondLevelPageOffset, &regular, 4);
  CLSCompactUnwindResult result = {};
  EXPECT_FALSE(CLSCompactUnwindLookup(&context, copyBase + entries_[1].offset + 4, &result));
  // Encodings: none, or a mode that is none of the three.
  CLSThreadContext r = arm64Registers(base_ + 0x4004, 0x10000);
  CLSUnwindContext unwind;
  CLSUnwindInit(&unwind, &r);
  // The context still points into the altered copy, so it is set back to the real mapping.
  ASSERT_TRUE(CLSCompactUnwindInit(&context, unwindInfo_, ehFrame_, base_));
  result = {0, 0, 0};
  EXPECT_FALSE(CLSCompactUnwindComputeRegisters(&context, &result, &unwind));
  result.encoding = 0x01000000;
  EXPECT_FALSE(CLSCompactUnwindComputeRegisters(&context, &result, &unwind));
  EXPECT_NE(std::string::npos, crash_test::readText(logDir_.path().string() + "/sdk.log")
                                   .find("Invalid encoding 0x1000000\n"));
  // Register 30 sets pc too.
  EXPECT_TRUE(CLSDwarfUnwindSetRegisterValue(&r, 30, 0x4242));
  EXPECT_EQ(0x4242u, r.pc);
  // Register numbers end at 31, so 32 is refused instead of writing past the set.
  EXPECT_FALSE(CLSDwarfUnwindSetRegisterValue(&r, 32, 1));
  // The arm64 rules keep the documented subset; x86_64 runs the rest.
  const uint8_t remember[] = {0x0a};
  CLSDwarfCIERecord cie = {};
  cie.codeAlignmentFactor = 1;
  cie.dataAlignmentFactor = -8;
  CLSDwarfState state = {};
  state.architecture = CLSArchitecture::ARM64;
  // The single byte 0x0a is DWARF's remember-state instruction. The same bytes are refused for
  // arm64 and accepted for x86_64, so the architecture in the state decides.
  EXPECT_FALSE(CLSDwarfInstructionsEnumerate(remember, 1, &cie, &state, 100));
  state = {};
  state.architecture = CLSArchitecture::X86_64;
  EXPECT_TRUE(CLSDwarfInstructionsEnumerate(remember, 1, &cie, &state, 100));
}

TEST(CLSDwarfParseTest, NumbersAndPointers) {
  // ULEB128 is cut after 8 bytes; the cursor stands after the 8th.
  const uint8_t long128[] = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00};
  const uint8_t* cursor = long128;
  // The first byte carries the value 1 and the next seven add nothing. The ninth would add 1 <<
  // 56, so a result of 1 shows that it was not read.
  EXPECT_EQ(1u, CLSParseULEB128AndAdvance(&cursor));
  EXPECT_EQ(long128 + 8, cursor);
  const uint8_t negative[] = {0x7f};
  cursor = negative;
  // All seven value bits are set and the highest of them is the sign, which extends to -1.
  EXPECT_EQ(-1, CLSParseLEB128AndAdvance(&cursor));
  const uint8_t big[] = {0xff, 0xff, 0xff, 0xff, 0x08, 0, 0, 0, 0, 0, 0, 0};
  cursor = big;
  // A 32-bit length of 0xffffffff announces a 64-bit length after it. That reads as 8 here, and
  // the cursor moves 4 + 8 = 12 bytes.
  EXPECT_EQ(8u, CLSParseRecordLengthAndAdvance(&cursor));
  EXPECT_EQ(big + 12, cursor);
  // Pc-relative signed 4 bytes: relative to the field's own address.
  const int32_t delta = -16;
  uint8_t field[4];
  memcpy(field, &delta, 4);
  cursor = field;
  // 0x1b combines pc-relative (0x10) with signed four-byte data (0x0b), so the stored -16 is added
  // to the address of the field itself.
  EXPECT_EQ(reinterpret_cast<uint64_t>(field) - 16,
            CLSParseAddressWithEncodingAndAdvance(&cursor, 0x1b));
  cursor = field;
  // 0xff means that the pointer is omitted and gives 0. The two unsupported encodings after it
  // give all ones, so a caller can tell an absent pointer from an unreadable one.
  EXPECT_EQ(0u, CLSParseAddressWithEncodingAndAdvance(&cursor, 0xff));
  EXPECT_EQ(~uint64_t{0}, CLSParseAddressWithEncodingAndAdvance(&cursor, 0x05));
  EXPECT_EQ(~uint64_t{0}, CLSParseAddressWithEncodingAndAdvance(&cursor, 0x23));
}

TEST(CLSDwarfExpressionTest, StackMachine) {
  CLSThreadContext r = {};
  r.architecture = CLSArchitecture::ARM64;
  r.gpr[3] = 1000;
  // A block is a length byte followed by that many opcode bytes, and the stack starts with the
  // value passed in, 7 in this table. In the fourth case two dups give 7 7 7, ne turns the top
  // pair into 0, and swap brings the 7 back to the top.
  struct Case {
    std::vector<uint8_t> block;
    bool ok;
    uint64_t result;
  } cases[] = {
      {{3, 0x73, 0x10, 0x22}, true, 1000 + 16 + 7},  // breg3 16, plus (with 7)
      {{2, 0x35, 0x22}, true, 12},                   // lit5, plus
      {{1, 0x22}, false, 0},                         // plus on one entry
      {{4, 0x12, 0x12, 0x2e, 0x16}, true, 7},        // dup, dup, ne, swap
      {{2, 0x23, 0x05}, true, 12},                   // plus_uconst 5
      {{1, 0xff}, false, 0},                         // unknown opcode
      {{0}, false, 0},                               // empty block
  };
  for (const auto& c : cases) {
    uint64_t result = 0;
    EXPECT_EQ(c.ok, CLSDwarfEvalulateExpression(c.block.data(), &r, 7, &result)) << c.block.size();
    if (c.ok) {
      EXPECT_EQ(c.result, result);
    }
  }
  // The 101st entry does not fit.
  std::vector<uint8_t> deep = {101};
  deep.insert(deep.end(), 101, 0x30);
  uint64_t result = 0;
  EXPECT_FALSE(CLSDwarfEvalulateExpression(deep.data(), &r, 0, &result));
  // The starting value takes one of the 100 places, so 99 pushes fill the stack exactly and still
  // succeed. The result is the last literal pushed, 1.
  std::vector<uint8_t> full = {99};
  full.insert(full.end(), 99, 0x31);
  EXPECT_TRUE(CLSDwarfEvalulateExpression(full.data(), &r, 0, &result));
  EXPECT_EQ(1u, result);
}
