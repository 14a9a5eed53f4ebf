/*
 * Tests how addresses in a crash record become function names, from demangling through the lookup
 * of an address in the recorded images to the written .symbolicated file. An address is first
 * placed in an image by its recorded base and size, then moved to where that image lies in the
 * present run, and only then named. The tests therefore present this program's own image as a
 * recorded one, with two exported functions as known targets. Expected names come from outside
 * judges where possible: c++filt, dladdr and the llvm tools. The last test takes the whole path
 * across two runs of the child program.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crash/CLSBinaryImage.h"
#include "crash/CLSDemangleOperation.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSProcessReportOperation.h"
#include "crash/CLSSerializeSymbolicatedFramesOperation.h"
#include "crash/CLSStackFrame.h"
#include "crash/CLSSymbolResolver.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

// Exported (the tests link with -rdynamic), so the dynamic linker names them.
__attribute__((noinline)) int clsSymbolicationFirst(int x) {
  // The empty volatile asm counts as a side effect, so the compiler can't treat the function as a
  // pure computation and fold its calls away.
  asm volatile("" ::: "memory");
  return x * 3 + 1;
}
// Kept outside the unnamed namespace, as internal linkage would take it out of the dynamic symbol
// table. The tests spell out the mangled names, so a new name or parameter type must be carried
// over to them: 22 in "_Z22clsSymbolicationSecondi" is the length of the name and the last i
// stands for int. The constants differ from those of the first function, so the two bodies can't
// be merged into one address.
__attribute__((noinline)) int clsSymbolicationSecond(int x) {
  asm volatile("" ::: "memory");
  return x * 5 + 2;
}

namespace {

namespace fs = std::filesystem;

// Tools end their output with a newline, which would spoil an exact comparison.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

TEST(CLSDemangleOperationTest, NamesAgreeWithCxxFilt) {
  struct Case {
    const char* raw;
    const char* mangledPart;  // what c++filt is asked; nullptr when no answer is expected
    const char* suffix;
  };
  // A block's symbol has one more underscore in front and a tail. For "__Z3barv_block_invoke" the
  // part "_Z3barv" is demangled to "bar()" and the tail is put back, which gives
  // "bar()_block_invoke". Names that are not mangled, or don't parse, must give no value instead
  // of the input.
  const std::vector<Case> cases = {
      {"_Z3foov", "_Z3foov", ""},
      {"_ZN10crashchild5outerEPKc", "_ZN10crashchild5outerEPKc", ""},
      {"_ZNSt6vectorIiSaIiEE9push_backERKi", "_ZNSt6vectorIiSaIiEE9push_backERKi", ""},
      {"__Z3barv_block_invoke", "_Z3barv", "_block_invoke"},
      {"__ZN2ns3bazEi_block_invoke_2", "_ZN2ns3bazEi", "_block_invoke_2"},
      {"__Zx_block_invoke", nullptr, ""},  // "_block_invoke" found below position 5
      {"__Z3barv", nullptr, ""},           // no "_block_invoke" at all
      {"-[Alarm arm:]", nullptr, ""},
      {"main", nullptr, ""},
      {"_Z", nullptr, ""},
      {"_Zinvalid!", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto ours = CLSDemangleOperation::demangleSymbol(c.raw);
    if (!c.mangledPart) {
      // The streamed text is evaluated only when the expectation fails, that is when there is a
      // value, so the dereference never touches an empty optional.
      EXPECT_FALSE(ours) << *ours;
      continue;
    }
    // Only names with an expected answer are sent, because c++filt echoes what it can't demangle
    // and so can't signal a refusal.
    auto judged = morvi_test::runTool({"c++filt", c.mangledPart}, {}, false);
    ASSERT_EQ(0, judged.exitCode());
    // An assertion, since the next line dereferences the value.
    ASSERT_TRUE(ours);
    EXPECT_EQ(trimmed(judged.output) + c.suffix, *ours);
  }
  EXPECT_FALSE(CLSDemangleOperation::demangleSymbol(nullptr));
}

TEST(CLSSerializeSymbolicatedFramesTest, WritesOneObjectPerFrameReadByPython) {
  morvi_test::ScopedTempDir dir("crash-serialize");
  auto threads = std::make_shared<CLSThreadArray>();
  auto named = CLSStackFrame::stackFrameWithSymbol("plain");
  named->offset = 12;
  named->library = "libx.so";
  auto mangled = CLSStackFrame::stackFrameWithAddress(0x1234);
  mangled->rawSymbol = "_Z3foov";
  mangled->symbol = "foo()";
  mangled->offset = 7;
  mangled->library = "app";
  auto rawOnly = CLSStackFrame::stackFrameWithAddress(0x99);
  // Only the raw name is set, as for a symbol that could not be demangled: the output must keep it
  // beside a null symbol.
  rawOnly->rawSymbol = "_Zbroken";
  threads->push_back({named, mangled});
  // A thread without frames must stay in the output as an empty array, or the threads after it
  // would move to other indexes.
  threads->push_back({});
  threads->push_back({CLSStackFrame::stackFrameWithAddress(0x10), rawOnly});
  auto operation = std::make_shared<CLSSerializeSymbolicatedFramesOperation>(threads);
  const std::string out = (dir.path() / "signal.clsrecord.symbolicated").string();
  operation->setOutputPath(out);
  // The output file is read straight after this call, so the test relies on start doing the whole
  // work before it returns.
  operation->start();
  auto result = morvi_test::runPython(
      "import json,sys\n"
      "lines=open(sys.argv[1]).read().split('\\n')\n"
      "assert lines[-1]=='' and len(lines)==2\n"
      "print(json.dumps(json.loads(lines[0])))\n",
      {out});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  // Python keeps the order of keys when it loads and dumps an object, so this also fixes the order
  // symbol, raw_symbol, offset, library. The key raw_symbol appears only for the two frames that
  // were given a raw name, while a missing symbol or library is written as null.
  EXPECT_EQ(
      "{\"threads\": [[{\"symbol\": \"plain\", \"offset\": 12, \"library\": \"libx.so\"}, "
      "{\"symbol\": \"foo()\", \"raw_symbol\": \"_Z3foov\", \"offset\": 7, \"library\": \"app\"}], "
      "[], [{\"symbol\": null, \"offset\": 0, \"library\": null}, {\"symbol\": null, "
      "\"raw_symbol\": \"_Zbroken\", \"offset\": 0, \"library\": null}]]}\n",
      result.output);
  // An empty thread array still gives the line.
  auto empty =
      std::make_shared<CLSSerializeSymbolicatedFramesOperation>(std::make_shared<CLSThreadArray>());
  // The same path is used again, so the short line must replace the longer one completely;
  // leftover bytes would break the exact comparison.
  empty->setOutputPath(out);
  empty->start();
  EXPECT_EQ("{\"threads\":[]}\n", crash_test::readText(out));
  EXPECT_EQ("{[0x1234 + 0] foo()}", mangled->description());
  rawOnly->fileName = "a.c";
  rawOnly->lineNumber = 3;
  // With a file name set, the file and line take the place of the offset, and the missing symbol
  // is shown as (null).
  EXPECT_EQ("{[0x99] a.c - (null):3}", rawOnly->description());
}

// A symbolicated record that cannot be made: one console line names the
// file (its stray bytes as \xNN) and the system's reason, and says what
// stands there when it is not the report's own; a file outside the report
// that the record's name shares as a hard link keeps its bytes.
TEST(CLSSerializeSymbolicatedFramesTest, ARecordThatCannotBeMadeIsNamedWithTheReason) {
  morvi_test::ScopedTempDir dir("crash-serialize-failure");
  // The two bytes 0xff and 0xfe are not valid UTF-8. The next string holds backslashes and letters
  // instead, the form in which the console must show them.
  const std::string folder = (dir.path() / "report\xff\xfe").string();
  const std::string shown = (dir.path() / "report\\xff\\xfe").string();
  std::filesystem::create_directories(folder);
  const std::string outside = (dir.path() / "outside.txt").string();
  std::ofstream(outside, std::ios::binary) << "the user's own\n";
  // The second name raises the link count of outside.txt to 2, the number expected in the message.
  // Writing through either name would change the same file.
  ASSERT_EQ(0, ::link(outside.c_str(), (folder + "/hard.symbolicated").c_str()));
  std::filesystem::create_directories(folder + "/folder.symbolicated");
  struct Case {
    const char* name;
    // A std::string and not a pointer, because the texts are put together at run time from
    // strerror, whose buffer a later call may overwrite.
    std::string said;
  } cases[] = {
      {"missing/signal.clsrecord.symbolicated", std::strerror(ENOENT)},
      {"hard.symbolicated", "it is a file with 2 links, not a file of the report's own (" +
                                std::string(std::strerror(EMLINK)) + "); it is left as it is"},
      {"folder.symbolicated", "it is a folder, not a file of the report's own (" +
                                  std::string(std::strerror(EISDIR)) + "); it is left as it is"},
  };
  auto threads = std::make_shared<CLSThreadArray>();
  threads->push_back({CLSStackFrame::stackFrameWithSymbol("frame")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto operation = std::make_shared<CLSSerializeSymbolicatedFramesOperation>(threads);
    // The subfolder "missing" was not created, so the first case fails with ENOENT, while the
    // other two meet something that already stands at the path.
    operation->setOutputPath(folder + "/" + c.name);
    testing::internal::CaptureStderr();
    operation->start();
    const std::string console = testing::internal::GetCapturedStderr();
    // The captured text is compared as a whole, so a second line on the console would fail too.
    EXPECT_EQ("[Dozedudezar:Crash:Symbolication] Unable to write the symbolicated record " + shown +
                  "/" + c.name + ": " + c.said + "\n",
              console);
  }
  // Read after all cases, so a write that emptied the file before noticing the second link would
  // show here.
  EXPECT_EQ("the user's own\n", crash_test::readText(outside));
}

// A binary-images record with the given load lines.
void writeImages(const std::string& path, const std::vector<std::string>& lines) {
  // Used for signal and exception records as well, as it writes lines of any kind. The stream
  // closes the file when the function returns, so the callers can read it at once.
  std::ofstream out(path);
  for (const auto& line : lines) out << line << "\n";
}

// The base and size are written as decimal numbers: 0x20000000 and 0x1000 become 536870912 and
// 4096. The path and uuid go in without escaping, so they must not hold quotes or backslashes.
std::string loadLine(uint64_t base, uint64_t size, const std::string& uuid, const std::string& p) {
  return "{\"load\":{\"path\":\"" + p + "\",\"uuid\":\"" + uuid +
         "\",\"base\":" + std::to_string(base) + ",\"size\":" + std::to_string(size) + "}}";
}

// This test program's own image as the engine describes it.
CLSBinaryImageDetails selfImage() {
  Dl_info self = {};
  // Any address inside the program would do to find its base. This is an expectation because
  // gtest's ASSERT macros can't be used in a function that returns a value.
  EXPECT_NE(0, dladdr(reinterpret_cast<void*>(&clsSymbolicationFirst), &self));
  CLSBinaryImageDetails details = {};
  details.header = self.dli_fbase;
  details.slide = reinterpret_cast<intptr_t>(self.dli_fbase);  // a position-independent program
  // The header and slide must be set before this call; the callers then use the base address, size
  // and uuid of the result.
  EXPECT_TRUE(CLSBinaryImageFillInImageDetails(&details));
  return details;
}

TEST(CLSSymbolResolverTest, MovesAddressesIntoTheRunningImagesAndNamesThem) {
  morvi_test::ScopedTempDir dir("crash-resolver");
  // This program's own image, recorded as if it had been loaded elsewhere.
  const CLSBinaryImageDetails details = selfImage();
  // The recorded base is unlike the real one, so a resolver that skipped the move between the two
  // would look up a wrong address.
  const uint64_t then = 0x10000000;
  const uint64_t now = details.baseAddress;
  // Turns an address of this run into the one the record would hold. A function 0x1500 bytes into
  // the image with delta 3 gives 0x10000000 + 0x1500 + 3 = 0x10001503. The arithmetic is unsigned,
  // so a step that goes below zero wraps and still ends right.
  auto at = [&](const void* fn, int64_t delta) {
    return reinterpret_cast<uint64_t>(fn) - now + then + static_cast<uint64_t>(delta);
  };
  const std::string images = (dir.path() / "binary_images.clsrecord").string();
  writeImages(
      images,
      {"{\"unload\":{\"base\":1}}", loadLine(then, details.size, details.uuid, "/x/y/crash_tests"),
       // Overlaps the first; a higher base loses.
       loadLine(then + 0x100, 0x100, "ffffffffffffffffffffffffffffffff", "/other"),
       loadLine(0x20000000, 0x1000, "00000000000000000000000000000000", "/gone.so"), "not json"});
  CLSSymbolResolver resolver;
  ASSERT_TRUE(resolver.loadBinaryImagesFromFile(images));
  // Three of the five lines are loads. The unload and the line that is not JSON add no image and
  // don't make the load fail.
  ASSERT_EQ(3u, resolver.binaryImages().size());
  // This address lies in both the first image and the one at then + 0x100, which covers 0x100 to
  // 0x1ff; the lower base must win.
  EXPECT_EQ("/x/y/crash_tests",
            (*resolver.loadedBinaryImageForPC(then + 0x150))["path"].asString());
  // One byte below the lowest base belongs to no image.
  EXPECT_EQ(nullptr, resolver.loadedBinaryImageForPC(then - 1));

  // Inside a function: its name, the offset, the library's file name.
  auto inside = resolver.frameForAddress(at(reinterpret_cast<void*>(&clsSymbolicationSecond), 3));
  ASSERT_NE(nullptr, inside);
  EXPECT_EQ("_Z22clsSymbolicationSecondi", inside->rawSymbol.value_or(""));
  // The offset stays 3: an address past the function's start is not lowered.
  EXPECT_EQ(3u, inside->offset);
  EXPECT_EQ("crash_tests", inside->library.value_or(""));
  // Exactly at a function's start: the address 2 lower, in whatever precedes.
  auto start =
      CLSStackFrame::stackFrameWithAddress(at(reinterpret_cast<void*>(&clsSymbolicationSecond), 0));
  Dl_info before;
  const auto lowered = reinterpret_cast<uint64_t>(&clsSymbolicationSecond) - 2;
  // Both results are allowed, as it depends on the linker what lies before the function and
  // whether it has an exported name.
  if (resolver.updateStackFrame(*start)) {
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(lowered), &before));
    EXPECT_NE("_Z22clsSymbolicationSecondi", start->rawSymbol.value_or(""));
    // dladdr leaves the name null when it finds the image but no symbol for the address.
    if (before.dli_sname) {
      EXPECT_EQ(before.dli_sname, start->rawSymbol.value_or(""));
      // The offset is counted to the lowered address, not to the one in the frame. If the symbol
      // before starts at 0x1200 and this function at 0x1240, the result is 0x123e - 0x1200 = 0x3e.
      EXPECT_EQ(lowered - reinterpret_cast<uint64_t>(before.dli_saddr), start->offset);
    }
  }
  // A program counter (a thread's first frame) exactly at a function's start
  // is in that function: a fault on its first instruction.
  auto pc =
      CLSStackFrame::stackFrameWithAddress(at(reinterpret_cast<void*>(&clsSymbolicationSecond), 0));
  // The false marks the address as a program counter and not a return address, which switches off
  // the lowering by 2. The call above used the same address without it and must not get this name.
  ASSERT_TRUE(resolver.updateStackFrame(*pc, false));
  EXPECT_EQ("_Z22clsSymbolicationSecondi", pc->rawSymbol.value_or(""));
  EXPECT_EQ(0u, pc->offset);
  // Not loaded now, in no image, or 0: the frame keeps its address only.
  for (uint64_t address : {uint64_t{0x20000010}, uint64_t{0x30000000}, uint64_t{0}}) {
    auto frame = CLSStackFrame::stackFrameWithAddress(address);
    EXPECT_FALSE(resolver.updateStackFrame(*frame));
    EXPECT_FALSE(frame->symbol);
    EXPECT_FALSE(frame->library);
    EXPECT_EQ(address, frame->address);
  }
  CLSSymbolResolver empty;
  EXPECT_FALSE(empty.loadBinaryImagesFromFile(""));
  EXPECT_FALSE(empty.loadBinaryImagesFromFile((dir.path() / "missing").string()));
}

TEST(CLSProcessReportOperationTest, SymbolicatesEveryCrashFileWithThreads) {
  morvi_test::ScopedTempDir dir("crash-process-report");
  const CLSBinaryImageDetails details = selfImage();
  // The true base is recorded here, so addresses stay the same and pc can be taken directly from
  // the function.
  const uint64_t base = details.baseAddress;
  const std::string d = dir.path().string();
  writeImages(d + "/binary_images.clsrecord",
              {loadLine(base, details.size, details.uuid, "/bin/crash_tests")});
  const uint64_t pc = reinterpret_cast<uint64_t>(&clsSymbolicationFirst) + 4;
  // The first thread has a frame in the program and one, 77, in no image. The second has registers
  // but no stacktrace and must still give an empty array in the output.
  writeImages(d + "/signal.clsrecord",
              {"{\"signal\":{\"time\":1}}", "{\"threads\":[{\"stacktrace\":[" + std::to_string(pc) +
                                                ",77]},{\"registers\":{}}]}"});
  // This record exists but has no threads section, so no symbolicated file may appear beside it.
  writeImages(d + "/exception.clsrecord", {"{\"exception\":{\"frames\":[]}}"});
  auto report = CLSInternalReport::initWithPath(d, std::string("r"));
  auto operation =
      std::make_shared<CLSProcessReportOperation>(report, std::make_shared<CLSSymbolResolver>());
  EXPECT_EQ(d + "/binary_images.clsrecord", operation->binaryImagePath());
  operation->start();
  EXPECT_FALSE(fs::exists(d + "/exception.clsrecord.symbolicated"));
  EXPECT_FALSE(fs::exists(d + "/mach_exception.clsrecord.symbolicated"));
  // The name is written demangled with the raw one beside it, and the offset 4 is the one added to
  // the function's address above.
  EXPECT_EQ(
      "{\"threads\":[[{\"symbol\":\"clsSymbolicationFirst(int)\",\"raw_symbol\":"
      "\"_Z21clsSymbolicationFirsti\",\"offset\":4,\"library\":\"crash_tests\"},{\"symbol\":null,"
      "\"offset\":0,\"library\":null}],[]]}\n",
      crash_test::readText(d + "/signal.clsrecord.symbolicated"));
  // Without readable images nothing is symbolicated.
  fs::remove(d + "/signal.clsrecord.symbolicated");
  // The earlier output is removed as well as the images, or the old file would look like a new
  // result. The second operation gets a fresh resolver, because the first one has already loaded
  // the images.
  fs::remove(d + "/binary_images.clsrecord");
  auto again =
      std::make_shared<CLSProcessReportOperation>(report, std::make_shared<CLSSymbolResolver>());
  again->start();
  EXPECT_FALSE(fs::exists(d + "/signal.clsrecord.symbolicated"));
}

// The child's record is symbolicated by a later run of the same program;
// llvm-symbolizer (on a copy without debug information, so it names frames
// from the symbol table), llvm-nm and c++filt judge every frame in the
// program, and frames in an image not loaded then keep only their address.
TEST(CLSSymbolicationChildTest, ALaterRunNamesEveryFrameTheProgramExports) {
  morvi_test::ScopedTempDir dir("crash-symbolicate-child");
  const std::string folder = dir.path().string();
  auto run = morvi_test::runTool({CRASH_CHILD, folder, "segv"});
  // The child must really have crashed, since the rest of the test works on the two records it
  // left in the folder.
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
  // The C library counts as an image the later run does not have.
  auto patch = morvi_test::runPython(
      "import json,sys,os\n"
      "p=sys.argv[1]+'/binary_images.clsrecord'\n"
      "out=[]\n"
      "for line in open(p):\n"
      "  o=json.loads(line)\n"
      "  if 'load' in o and os.path.basename(o['load']['path']).startswith('libc.so'):\n"
      "    o['load']['uuid']='0'*32\n"
      "  out.append(json.dumps(o))\n"
      "open(p,'w').write('\\n'.join(out)+'\\n')\n",
      {folder});
  // The zeros match no image of the later run, so frames in the C library become the case of an
  // image that is no longer loaded.
  ASSERT_EQ(0, patch.exitCode()) << patch.output;
  // A separate process on the same folder: its images may lie at other addresses than in the
  // crashed run, so the recorded addresses have to be moved before they can be named.
  auto later = morvi_test::runTool({CRASH_CHILD, folder, "symbolicate"});
  ASSERT_EQ(0, later.exitCode()) << later.output;
  // The script finds each frame's image itself and subtracts the base, giving an address relative
  // to the program. If a symbol starts at 0x2000, a later frame at 0x2000 is judged at 0x1ffe, but
  // a thread's first frame is judged at 0x2000. A function in the dynamic symbol table must have
  // the right name and offset; one that is only in the full symbol table must have no name,
  // because the running program can't see it.
  auto judged = morvi_test::runPython(
      R"PY(
import json, os, subprocess, sys
folder, exe = sys.argv[1], os.path.realpath(sys.argv[2])
def records(p): return [json.loads(l) for l in open(p, encoding='utf-8')]
def run(*argv): return subprocess.run(argv, capture_output=True, text=True, check=True).stdout
images = sorted((s['load'] for s in records(folder + '/binary_images.clsrecord') if 'load' in s),
                key=lambda i: i['base'])
threads = next(s['threads'] for s in records(folder + '/signal.clsrecord') if 'threads' in s)
ours = records(folder + '/signal.clsrecord.symbolicated')
assert len(ours) == 1, ours
ours = ours[0]['threads']
assert len(ours) == len(threads)
stripped = folder + '/stripped'
run('llvm-objcopy', '--strip-debug', exe, stripped)
starts = {}
for line in run('llvm-nm', '--defined-only', '--no-demangle', exe).splitlines():
    parts = line.split()
    if len(parts) == 3: starts.setdefault(parts[2], int(parts[0], 16))
exported = set(l.split()[-1] for l in run('llvm-nm', '-D', '--defined-only', exe).splitlines())
def symbolize_all(rels):
    # One run of each tool for all addresses.
    if not rels: return {}
    text = subprocess.run(['llvm-symbolizer', '--no-demangle', '--obj=' + stripped],
                          input='\n'.join(hex(r) for r in rels) + '\n', capture_output=True,
                          text=True, check=True).stdout
    blocks = [b.split('\n')[0] for b in text.strip('\n').split('\n\n')]
    assert len(blocks) == len(rels), (len(blocks), len(rels))
    return dict(zip(rels, blocks))
frames_in_program = []
named, unnamed, gone = set(), 0, 0
for thread, frames in zip(threads, ours):
    trace = thread.get('stacktrace', [])
    assert len(trace) == len(frames), (len(trace), len(frames))
    for index, (pc, f) in enumerate(zip(trace, frames)):
        image = next((i for i in images if i['base'] <= pc < i['base'] + i['size']), None)
        if image is None or image['uuid'] == '0' * 32:
            assert f == {'symbol': None, 'offset': 0, 'library': None}, f
            gone += image is not None
            continue
        if os.path.realpath(image['path']) != exe: continue
        assert f['library'] == os.path.basename(image['path']), f
        frames_in_program.append((pc - image['base'], f, index == 0))
names = symbolize_all(sorted(set(r for r, _, _ in frames_in_program)))
# A return address at a symbol's start is lowered by 2; a thread's first frame
# (its program counter) is not.
lowered = symbolize_all(sorted(set(r - 2 for r, _, pc in frames_in_program
                                   if not pc and starts.get(names[r]) == r)))
demangled = {}
raws = sorted(set(f.get('raw_symbol', f['symbol']) for _, f, _ in frames_in_program
                  if (f.get('raw_symbol', f['symbol']) or '').startswith('_Z')))
if raws:
    out = subprocess.run(['c++filt'], input='\n'.join(raws) + '\n', capture_output=True,
                         text=True, check=True).stdout.split('\n')
    demangled = dict(zip(raws, out))
for rel, f, pc in frames_in_program:
    raw = f.get('raw_symbol', f['symbol'])
    name = names[rel]
    if not pc and starts.get(name) == rel:
        rel -= 2
        name = lowered[rel]
    if name in exported:
        # An alias at the same address is the same function.
        assert raw == name or starts.get(raw) == starts.get(name), (raw, name)
        assert f['offset'] == rel - starts[raw], (f, rel, starts[raw])
        assert f['symbol'] == (demangled[raw] if raw.startswith('_Z') else raw), f
        named.add(f['symbol'])
    else:
        assert raw is None, (f, name)
        unnamed += 1
print(sorted(s for s in named if 'crashchild' in s or s == 'main'))
print('unnamed local frames', unnamed > 0, 'frames in an image not loaded now', gone > 0)
)PY",
      {folder, CRASH_CHILD});
  // A failed assert in the script ends it with a nonzero code, and its message is shown from the
  // output.
  ASSERT_EQ(0, judged.exitCode()) << judged.output;
  // The two True values show that unnamed local frames and frames of a missing image did occur;
  // without them those branches could pass by never running. Only crashchild names and main are
  // listed, as other named frames may differ between systems.
  EXPECT_EQ(
      "['crashchild::fault(char const*)', 'crashchild::inner(char const*)', "
      "'crashchild::middle(char const*)', 'crashchild::outer(char const*)', 'main']\n"
      "unnamed local frames True frames in an image not loaded now True\n",
      judged.output);
}

}  // namespace
