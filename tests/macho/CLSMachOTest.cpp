/*
 * Runs the slice and load command readers over fixtures, assembled fat files, ELF files and
 * damaged copies, and compares the results with llvm-objdump, readelf or an undamaged reading.
 * Most tests go through readAll, which walks the slices of a buffer and condenses each into a
 * SliceSummary; readFile puts the library's own file mapping in front of it. The corruption tests
 * hand readAll buffers that end at an unreadable page, so a read beyond the end faults instead of
 * passing unnoticed. Small tables cover names, versions and UUID text without any file.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "macho/CLSMachO.h"
#include "macho/CLSMachOSlice.h"
#include "tests/macho/MachOFixtures.h"
#include "tests/support/TempDir.h"

using namespace macho_test;

namespace {

// The defaulted comparison lets the truncation test check a whole command, kind and size together,
// with one assertion.
struct Command {
  uint32_t kind, size;
  bool operator==(const Command&) const = default;
};

// Everything the readers find in some bytes, reading each slice in every way
// the library offers.
struct SliceSummary {
  std::string architecture;
  // The offset counts from the start of the buffer, not from address zero, so it can be compared
  // directly with the offset in a universal header.
  uint64_t offset = 0, size = 0;
  std::string uuid;
  std::vector<Command> commands;
  std::vector<std::string> dylibs;
  // Versions are kept as three-part text; a slice without a version command gives "0.0.0".
  std::string minimumOS, sdk;
};

// The bytes must stay readable for the whole call, since the records passed to the callback point
// into them. The summaries hold copies and may outlive the buffer. Input in which no slice is
// accepted gives an empty list.
std::vector<SliceSummary> readAll(const uint8_t* bytes, uint64_t size) {
  std::vector<SliceSummary> out;
  CLSMachOEnumerateSlicesAtAddress(bytes, size, [&](const CLSMachOSliceRecord& slice) {
    SliceSummary s;
    s.architecture = CLSMachOSliceArchitectureName(&slice);
    // The record stores the slice's start as an address, so subtracting the buffer's address turns
    // it into a file offset.
    s.offset = slice.header - reinterpret_cast<uintptr_t>(bytes);
    s.size = slice.size;
    CLSMachOSliceEnumerateLoadCommands(&slice,
                                       [&](uint32_t kind, uint32_t length, const uint8_t* command) {
                                         s.commands.push_back({kind, length});
                                         // Every command reader, whatever the kind, stays inside
                                         // the command.
                                         CLSMachOUUIDFromLoadCommand(command, length);
                                         CLSMachODylibNameFromLoadCommand(command, length);
                                         CLSMachOMinimumOSVersionFromLoadCommand(command, length);
                                         CLSMachOSDKVersionFromLoadCommand(command, length);
                                       });
    // The object reads UUID, libraries and versions from the same record on its own, while the
    // command list comes from the callback above. A summary therefore covers both ways into the
    // library.
    CLSMachOSlice object(slice);
    s.uuid = object.uuid();
    s.dylibs = object.linkedDylibs();
    CLSMachOVersion min = object.minimumOSVersion(), sdk = object.linkedSDKVersion();
    // The formatter takes a pointer, so both versions need named variables.
    s.minimumOS = CLSMachOVersionString(&min);
    s.sdk = CLSMachOVersionString(&sdk);
    out.push_back(std::move(s));
  });
  return out;
}

// llvm-objdump prints versions without a zero patch.
std::string objdumpVersion(const std::string& ours) {
  // Just one trailing ".0" is removed: "9.0.0" becomes "9.0" and "0.0.0" becomes "0.0", while
  // "14.1.2" stays as it is.
  if (ours.size() > 2 && ours.compare(ours.size() - 2, 2, ".0") == 0) {
    return ours.substr(0, ours.size() - 2);
  }
  return ours;
}

// Turns objdump's command names into the numbers our reader reports. A name that is not listed is
// still compared by size, so a fixture with further commands does not fail for lack of an entry.
// The top bit in two of the values is part of the command number and must be kept.
const std::map<std::string, uint32_t> kCommandNumbers = {
    {"LC_SEGMENT", 0x1},
    {"LC_SEGMENT_64", 0x19},
    {"LC_UUID", 0x1b},
    {"LC_LOAD_DYLIB", 0xc},
    {"LC_LOAD_WEAK_DYLIB", 0x80000018},
    {"LC_VERSION_MIN_IPHONEOS", 0x25},
    {"LC_SYMTAB", 0x2},
    {"LC_DYSYMTAB", 0xb},
    {"LC_LOAD_DYLINKER", 0xe},
    {"LC_MAIN", 0x80000028},
};

// Our reading of one slice equals llvm-objdump's.
void expectAgrees(const SliceSummary& ours, const JudgedSlice& judged) {
  // Both counts are checked fatally because the loop below indexes the two lists with one counter.
  // A fatal failure here leaves only this helper; the calling test goes on.
  ASSERT_EQ(judged.commandCount, ours.commands.size());
  ASSERT_EQ(judged.commands.size(), ours.commands.size());
  std::string uuid, version, sdk;
  std::vector<std::string> dylibs;
  for (size_t i = 0; i < ours.commands.size(); ++i) {
    const auto& j = judged.commands[i];
    EXPECT_EQ(j.size, ours.commands[i].size) << j.name;
    auto known = kCommandNumbers.find(j.name);
    if (known != kCommandNumbers.end()) {
      EXPECT_EQ(known->second, ours.commands[i].kind) << j.name;
    }
    if (j.name == "LC_UUID") uuid = j.uuid;
    // rfind with position 0 is a prefix test, so the version commands of other platforms are
    // picked up as well as the iPhone one.
    if (j.name.rfind("LC_VERSION_MIN_", 0) == 0) {
      version = j.version;
      sdk = j.sdk;
    }
    // Weak libraries have a command of their own and are left out on purpose, matching what
    // linkedDylibs returns.
    if (j.name == "LC_LOAD_DYLIB") dylibs.push_back(j.dylib);
  }
  EXPECT_EQ(uuid, ours.uuid);
  // Two empty strings would satisfy the comparison above, so a slice judged here must really have
  // a UUID.
  EXPECT_FALSE(uuid.empty());
  // Without a version-min command both versions stay zero.
  EXPECT_EQ(version.empty() ? "0.0" : version, objdumpVersion(ours.minimumOS));
  EXPECT_EQ(sdk.empty() ? "0.0" : sdk, objdumpVersion(ours.sdk));
  EXPECT_EQ(dylibs, ours.dylibs);
}

// Opens, reads and closes in that order: readAll needs the mapping, and its summaries no longer do
// once the file is closed.
std::vector<SliceSummary> readFile(const std::string& path) {
  CLSMachOMappedFile file;
  EXPECT_TRUE(CLSMachOFileOpen(&file, path.c_str())) << path;
  std::vector<SliceSummary> out =
      readAll(static_cast<const uint8_t*>(file.mappedFile), static_cast<uint64_t>(file.size));
  CLSMachOFileClose(&file);
  // Closing must also reset the descriptor, so that the record no longer names a number the system
  // may hand out again.
  EXPECT_EQ(-1, file.fd);
  return out;
}

}  // namespace

TEST(CLSMachOFileTest, OpensOnlyRegularFilesOfSixteenBytesOrMore) {
  morvi_test::ScopedTempDir dir("crash-macho-open");
  std::string base = dir.path().string();
  // The bytes are not a valid header. That the 16-byte file still opens shows that opening judges
  // file type and size, and leaves the content to the slice readers.
  writeBytes(base + "/15", std::vector<uint8_t>(15, 0xcf));
  writeBytes(base + "/16", std::vector<uint8_t>(16, 0xcf));
  mkdir((base + "/folder").c_str(), 0700);
  // A plain blocking open of a FIFO waits for a writer, and there is none here, so this case also
  // requires that the call returns at all.
  mkfifo((base + "/fifo").c_str(), 0600);
  struct Case {
    std::string path;
    bool opens;
  } cases[] = {
      {base + "/15", false},      {base + "/16", true},    {base + "/folder", false},
      {base + "/missing", false}, {base + "/fifo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CLSMachOMappedFile file;
    bool opened = CLSMachOFileOpen(&file, c.path.c_str());
    EXPECT_EQ(c.opens, opened);
    if (opened) {
      EXPECT_EQ(16, file.size);
      EXPECT_GE(file.fd, 0);
      EXPECT_NE(nullptr, file.mappedFile);
    } else {
      // A refused open must leave the record in its empty state, not with leftovers from a step
      // that had already succeeded.
      EXPECT_EQ(-1, file.fd);
      EXPECT_EQ(nullptr, file.mappedFile);
    }
    // This runs after refusals too, so closing a record that holds nothing has to be accepted.
    CLSMachOFileClose(&file);
  }
  CLSMachOMappedFile file;
  EXPECT_FALSE(CLSMachOFileOpen(&file, nullptr));
  EXPECT_FALSE(CLSMachOFileOpen(nullptr, (base + "/16").c_str()));
}

TEST(CLSMachOFileTest, ThinAndFatFixturesReadAsLLVMReadsThem) {
  struct Case {
    const char* file;
    std::vector<std::string> architectures;
  } cases[] = {
      {"arm64", {"arm64"}},
      {"armv7", {"armv7"}},
      {"arm64e", {"arm64e"}},
      {"fat", {}},  // from the universal headers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string path = Fixtures::path(c.file);
    std::vector<SliceSummary> ours = readFile(path);
    std::vector<JudgedSlice> judged = objdumpPrivateHeaders(path);
    // Fatal, since everything below indexes ours and judged with the same position.
    ASSERT_EQ(judged.size(), ours.size());
    std::vector<std::string> architectures = c.architectures;
    if (architectures.empty()) {
      auto entries = objdumpUniversalHeaders(path);
      ASSERT_EQ(2u, entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        architectures.push_back(entries[i].architecture);
        EXPECT_EQ(entries[i].offset, ours[i].offset);
        EXPECT_EQ(entries[i].size, ours[i].size);
        // Ties the order of the two objdump readings together; expectAgrees later pairs slices
        // purely by position.
        EXPECT_EQ(entries[i].architecture, judged[i].architecture);
      }
    }
    for (size_t i = 0; i < ours.size(); ++i) {
      SCOPED_TRACE(architectures[i]);
      EXPECT_EQ(architectures[i], ours[i].architecture);
      expectAgrees(ours[i], judged[i]);
    }
  }
  // The arm64 fixture links one plain, one weak and the system library; the
  // weak one is not listed.
  auto arm64 = readFile(Fixtures::path("arm64"));
  // The extra parentheses keep the macro from taking the comma inside the braces as a separator
  // between arguments.
  EXPECT_EQ((std::vector<std::string>{"@rpath/libdep.dylib", "/usr/lib/libSystem.B.dylib"}),
            arm64[0].dylibs);
  EXPECT_EQ("9.0.0", arm64[0].minimumOS);
  EXPECT_EQ("14.1.2", arm64[0].sdk);
  // A fat file's slices carry the UUIDs of the thin files they came from.
  auto fat = readFile(Fixtures::path("fat"));
  auto armv7 = readFile(Fixtures::path("armv7"));
  std::map<std::string, std::string> uuids;
  // Keyed by architecture because the slice order in the fat file is not the order in which the
  // thin files are read here.
  for (const auto& s : fat) uuids[s.architecture] = s.uuid;
  EXPECT_EQ(arm64[0].uuid, uuids["arm64"]);
  EXPECT_EQ(armv7[0].uuid, uuids["armv7"]);
}

TEST(CLSMachOFileTest, AssembledFatFilesAgreeWithTheUniversalHeaders) {
  auto arm64 = readBytes(Fixtures::path("arm64"));
  auto arm64e = readBytes(Fixtures::path("arm64e"));
  morvi_test::ScopedTempDir dir("crash-macho-fat");
  std::string path = dir.path().string() + "/fat-e";
  // The second subtype is 2 with its top bit set. The name lookup has to ignore that bit to arrive
  // at arm64e.
  writeBytes(path, makeFat({{0x0100000c, 0, arm64}, {0x0100000c, 0x80000002, arm64e}}));
  auto entries = objdumpUniversalHeaders(path);
  auto ours = readFile(path);
  ASSERT_EQ(2u, entries.size());
  ASSERT_EQ(2u, ours.size());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i].architecture, ours[i].architecture);
    EXPECT_EQ(entries[i].offset, ours[i].offset);
    EXPECT_EQ(entries[i].size, ours[i].size);
  }
  // The names are also fixed outright, so the test does not depend on agreement with objdump
  // alone.
  EXPECT_EQ("arm64", ours[0].architecture);
  EXPECT_EQ("arm64e", ours[1].architecture);
}

TEST(CLSMachOSliceTest, ArchitectureNames) {
  // The type picks the family and the subtype the member. A known type with a strange subtype,
  // such as 0x100000c with 77, gives "unknown" and not the family's common name.
  struct Case {
    uint32_t type, subtype;
    const char* name;
  } cases[] = {
      {12, 11, "armv7s"},
      {12, 12, "armv7k"},
      {12, 9, "armv7"},
      {0x100000c, 2, "arm64e"},
      {0x100000c, 0x80000002, "arm64e"},  // capability bits
      {0x100000c, 0, "arm64"},
      {0x1000007, 3, "x86_64"},
      {7, 3, "i386"},
      {0x100000c, 77, "unknown"},
      {0, 0, "unknown"},
      {0x12345, 1, "unknown"},
  };
  for (const auto& c : cases) {
    // Only the two CPU fields are filled in: neither the name nor the width depends on the slice's
    // bytes.
    CLSMachOSliceRecord slice;
    slice.cpuType = c.type;
    slice.cpuSubtype = c.subtype;
    EXPECT_STREQ(c.name, CLSMachOSliceArchitectureName(&slice)) << c.type << "/" << c.subtype;
    // The width comes from one bit of the CPU type, not from the name: 0x100000c has 0x01000000
    // set and is 64-bit, 12 lacks it and is not. The same holds for types without a name, such as
    // 0x12345.
    EXPECT_EQ((c.type & 0x01000000) != 0, CLSMachOSliceIs64Bit(&slice));
  }
  EXPECT_STREQ("unknown", CLSMachOSliceArchitectureName(nullptr));
}

TEST(CLSMachOSliceTest, VersionsAndUUIDText) {
  // The major number sits in the upper 16 bits, minor and patch in 8 bits each, so 0x000c0100
  // reads as 12.1.0.
  CLSMachOVersion v = CLSMachOVersionFromEncoded((12u << 16) | (1u << 8) | 0u);
  EXPECT_EQ(12u, v.major);
  EXPECT_EQ(1u, v.minor);
  EXPECT_EQ(0u, v.patch);
  EXPECT_EQ("12.1.0", CLSMachOVersionString(&v));
  EXPECT_EQ("", CLSMachOVersionString(nullptr));
  // Kind, size, minimum version and SDK version, four little-endian bytes each. 02 03 0e 00 is
  // 0x000e0302, hence 14.3.2, and 00 01 10 00 is 0x00100100, hence 16.1.0. The SDK field fills
  // bytes 12 to 15, so a stated length of 15 cuts off its last byte.
  uint8_t command[16] = {0x25, 0, 0, 0, 16, 0, 0, 0, 0x02, 0x03, 0x0e, 0x00, 0, 1, 0x10, 0};
  CLSMachOVersion min = CLSMachOMinimumOSVersionFromLoadCommand(command, 16);
  CLSMachOVersion sdk = CLSMachOSDKVersionFromLoadCommand(command, 16);
  EXPECT_EQ("14.3.2", CLSMachOVersionString(&min));
  EXPECT_EQ("16.1.0", CLSMachOVersionString(&sdk));
  // Too short a command gives no version.
  sdk = CLSMachOSDKVersionFromLoadCommand(command, 15);
  EXPECT_EQ("0.0.0", CLSMachOVersionString(&sdk));
  uint8_t uuid[16];
  // The cast wraps at 256: the bytes run f0, 01, 12, 23 and so on up to ef. The second one shows
  // that a leading zero is kept in the text.
  for (int i = 0; i < 16; ++i) uuid[i] = static_cast<uint8_t>(0xf0 + i * 17);
  EXPECT_EQ("f00112233445566778899aabbccddeef", CLSMachOUUIDString(uuid));
}

TEST(CLSMachOSliceTest, ASliceWithoutUUIDCommandHasNoUUID) {
  auto bytes = readBytes(Fixtures::path("arm64"));
  auto full = readAll(bytes.data(), bytes.size());
  ASSERT_EQ(1u, full.size());
  // Turn the UUID command into another kind, keeping its size.
  uint64_t at = 32;
  // Commands lie back to back after the 32-byte header, so adding up the sizes of those before the
  // UUID command gives its offset.
  for (const auto& c : full[0].commands) {
    if (c.kind == kCLSLoadCommandUUID) break;
    at += c.size;
  }
  uint32_t other = 0x8;
  // Overwrites just the kind, the first four bytes. The size behind it stays, so the walk still
  // steps to the next command and the count and libraries are unchanged.
  std::memcpy(bytes.data() + at, &other, 4);
  auto patched = readAll(bytes.data(), bytes.size());
  EXPECT_EQ("", patched[0].uuid);
  EXPECT_EQ(full[0].commands.size(), patched[0].commands.size());
  EXPECT_EQ(full[0].dylibs, patched[0].dylibs);
}

TEST(CLSMachOELFTest, ELFFilesAreOneSliceNamedByMachineWithTheirBuildID) {
  char self[PATH_MAX];
  // readlink does not terminate its result, so one byte of the buffer is held back for the zero
  // written below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  for (std::string path : {Fixtures::path("libnote.so"), std::string(self)}) {
    SCOPED_TRACE(path);
    std::string buildID = readelfBuildID(path);
    // The UUID is made from the first 16 bytes of the build ID, 32 hex digits. A longer ID is cut:
    // of a 20-byte one with 40 digits, the last 8 are dropped.
    ASSERT_GE(buildID.size(), 32u);
    auto ours = readFile(path);
    ASSERT_EQ(1u, ours.size());
    EXPECT_EQ("x86_64", ours[0].architecture);
    EXPECT_EQ(buildID.substr(0, 32), ours[0].uuid);
    // ELF has no load commands, which is why libraries and versions stay empty or zero although
    // the slice itself is found.
    EXPECT_TRUE(ours[0].commands.empty());
    EXPECT_TRUE(ours[0].dylibs.empty());
    EXPECT_EQ("0.0.0", ours[0].minimumOS);
  }
  // The running program, as the loader mapped it, is the same file.
  CLSMachOSliceRecord running = CLSMachOExecutableHeader();
  ASSERT_NE(0u, running.header);
  EXPECT_TRUE(running.loaded);
  EXPECT_STREQ("x86_64", CLSMachOSliceArchitectureName(&running));
  EXPECT_EQ(readelfBuildID(self).substr(0, 32), CLSMachOSlice::runningSlice()->uuid());
  EXPECT_EQ(self, CLSMachOImagePath(reinterpret_cast<const void*>(running.header)));
  CLSMachOMappedFile file;
  ASSERT_TRUE(CLSMachOFileOpenExecutable(&file));
  // Reads the executable a second time through the opener that finds its own path; the same UUID
  // shows that it reached the same file.
  EXPECT_EQ(readFile(self)[0].uuid, readAll(static_cast<const uint8_t*>(file.mappedFile),
                                            static_cast<uint64_t>(file.size))[0]
                                        .uuid);
  CLSMachOFileClose(&file);
  // A library loaded now, read in memory from its header.
  void* handle = dlopen(Fixtures::path("libnote.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle);
  // The symbol serves only as an address inside the library, from which dladdr finds the base
  // where the loader put it.
  void* symbol = dlsym(handle, "dep_value");
  Dl_info info;
  ASSERT_TRUE(dladdr(symbol, &info));
  CLSMachOSliceRecord loaded;
  loaded.header = reinterpret_cast<uintptr_t>(info.dli_fbase);
  // The true extent in memory is not known here, so the slice reaches to the top of the address
  // space. Subtracting the header keeps header plus size at UINT64_MAX, without wrapping round.
  loaded.size = UINT64_MAX - loaded.header;
  // Tells the readers that the header belongs to an image mapped by the loader, not to the bytes
  // of a file.
  loaded.loaded = true;
  uint8_t uuid[16];
  ASSERT_TRUE(CLSMachOSliceUUID(&loaded, uuid));
  EXPECT_EQ(readelfBuildID(Fixtures::path("libnote.so")).substr(0, 32), CLSMachOUUIDString(uuid));
  EXPECT_EQ(Fixtures::path("libnote.so"), CLSMachOImagePath(info.dli_fbase));
  // Comes last because the record and the base address both point into the library's mapping.
  dlclose(handle);
}

// Every prefix of each fixture's headers, and samples of the rest, read in a
// buffer that ends at an unreadable page: nothing faults, and what a prefix
// yields is a prefix of what the whole file yields.
TEST(CLSMachOCorruptionTest, TruncatedCopiesReadNothingPastTheirEnd) {
  for (const char* name : {"arm64", "armv7", "fat", "libnote.so"}) {
    SCOPED_TRACE(name);
    auto bytes = readBytes(Fixtures::path(name));
    auto full = readAll(bytes.data(), bytes.size());
    ASSERT_FALSE(full.empty());
    // Tries each length from 0 up to 2048, where a cut can fall inside a header field, then goes
    // on in steps of 509. The step is odd, so later cuts do not keep to one alignment.
    for (size_t length = 0; length <= bytes.size(); length += (length < 2048 ? 1 : 509)) {
      GuardedBytes copy(bytes.data(), length);
      auto part = readAll(copy.data(), copy.size());
      // Cutting may lose slices or commands but must not invent any; this also keeps the indexing
      // of full below in range.
      ASSERT_LE(part.size(), full.size()) << length;
      for (size_t i = 0; i < part.size(); ++i) {
        ASSERT_LE(part[i].commands.size(), full[i].commands.size()) << length;
        for (size_t k = 0; k < part[i].commands.size(); ++k) {
          ASSERT_EQ(full[i].commands[k], part[i].commands[k]) << length;
        }
        // A cut before or inside the UUID leaves it empty, which is allowed. A partial or
        // different one is not.
        if (!part[i].uuid.empty()) {
          EXPECT_EQ(full[i].uuid, part[i].uuid) << length;
        }
      }
    }
  }
}

namespace {

// Writes in the host's byte order, which suits the little-endian fixtures; fat headers go through
// putBigEndian instead. memcpy allows any alignment. The caller must make sure that four bytes
// exist at the offset.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Offset of the n-th load command (and of the first with `kind` when n < 0).
size_t commandOffset(const std::vector<uint8_t>& b, int n, uint32_t kind = 0) {
  // Starts after the 32-byte header of a 64-bit Mach-O, so it suits the arm64 fixture and not the
  // 32-bit or fat ones. The loop has no other end than a match: the command asked for must exist,
  // and the sizes before it must be intact.
  size_t at = 32;
  for (int i = 0;; ++i) {
    if ((n >= 0 && i == n) || (n < 0 && get32(b, at) == kind)) return at;
    // The second word of a command is its full size, header included, and so the distance to the
    // next one.
    at += get32(b, at + 4);
  }
}

}  // namespace

// Damaged counts, offsets and sizes: the walk ends where they would lead
// outside the bytes, and never loops.
TEST(CLSMachOCorruptionTest, DamagedFieldsEndTheWalk) {
  const auto arm64 = readBytes(Fixtures::path("arm64"));
  const auto fat = readBytes(Fixtures::path("fat"));
  // The ELF cases below edit the 64-bit file header by position: the offset of the program header
  // table is at byte 32, the size of an entry at 54 and their number at 56.
  const auto elf = readBytes(Fixtures::path("libnote.so"));
  // The count from the undamaged file is the yardstick for damage that must not shorten the walk.
  const size_t commands = readAll(arm64.data(), arm64.size())[0].commands.size();
  const size_t dylib = commandOffset(arm64, -1, kCLSLoadCommandLoadDylib);
  int dylibIndex = 0;
  while (commandOffset(arm64, dylibIndex) != dylib) ++dylibIndex;
  const size_t uuidAt = commandOffset(arm64, -1, kCLSLoadCommandUUID);
  struct Case {
    const char* what;
    // Points at one of the constant originals above; the loop damages a copy, so the cases do not
    // affect one another.
    const std::vector<uint8_t>* original;
    std::function<void(std::vector<uint8_t>&)> damage;
    size_t slices;
    long commands;  // of the first slice; -1 when not checked
    std::function<void(const std::vector<SliceSummary>&)> check;
  };
  auto noCheck = [](const std::vector<SliceSummary>&) {};
  // Fat headers are big-endian: the count is at byte 4 and entries of 20 bytes start at byte 8,
  // with the offset 8 and the size 12 bytes into each. The second entry's offset is thus at 8 + 20
  // + 8 = 36. A bad first entry leaves no slice, a bad second one leaves the first.
  std::vector<Case> cases = {
      {"fat count huge", &fat, [](auto& b) { putBigEndian(b, 4, 0xffffffff); }, 0, -1, noCheck},
      {"fat count one too many", &fat, [](auto& b) { putBigEndian(b, 4, 3); }, 2, -1, noCheck},
      {"fat entry offset past the end", &fat,
       [](auto& b) { putBigEndian(b, 8 + 20 + 8, 0x7fffffff); }, 1, -1, noCheck},
      {"fat offset plus size wraps", &fat,
       [](auto& b) {
         // 0xffffff00 plus 0x200 is 0x100000100. In 32 bits the sum would wrap to 0x100 and look
         // as if it lay inside the file.
         putBigEndian(b, 8 + 8, 0xffffff00);
         putBigEndian(b, 8 + 12, 0x200);
       },
       0, -1, noCheck},
      {"fat size one past the end", &fat,
       [](auto& b) {
         // Rebuilds the second slice's offset so that offset plus the new size is exactly one more
         // than the file's length, the smallest overrun there is.
         uint32_t offset =
             (b[8 + 20 + 8] << 24) | (b[8 + 20 + 9] << 16) | (b[8 + 20 + 10] << 8) | b[8 + 20 + 11];
         putBigEndian(b, 8 + 20 + 12, static_cast<uint32_t>(b.size()) - offset + 1);
       },
       1, -1, noCheck},
      {"command count huge", &arm64, [](auto& b) { put32(b, 16, 0xffffffff); }, 1,
       static_cast<long>(commands), noCheck},
      {"command size zero", &arm64, [](auto& b) { put32(b, commandOffset(b, 3) + 4, 0); }, 1, 3,
       noCheck},
      {"command size four", &arm64, [](auto& b) { put32(b, commandOffset(b, 2) + 4, 4); }, 1, 2,
       noCheck},
      {"command size past the end", &arm64,
       [](auto& b) { put32(b, commandOffset(b, 1) + 4, 0x7fffffff); }, 1, 1, noCheck},
      {"dylib name offset past the command", &arm64,
       [dylib](auto& b) { put32(b, dylib + 8, 4096); }, 1, static_cast<long>(commands),
       [](const auto& s) {
         // Only the damaged library drops out. The command's own size is intact, so the walk
         // continues and still finds the system library.
         EXPECT_EQ(std::vector<std::string>{"/usr/lib/libSystem.B.dylib"}, s[0].dylibs);
       }},
      {"dylib name without its end", &arm64,
       [dylib](auto& b) {
         // The name now starts at the command's last byte, and that byte is not zero. A reader
         // looking for the terminator would run on into the next command, so this library must be
         // skipped.
         uint32_t size = get32(b, dylib + 4);
         put32(b, dylib + 8, size - 1);
         b[dylib + size - 1] = 'x';
       },
       1, static_cast<long>(commands), [](const auto& s) { EXPECT_EQ(1u, s[0].dylibs.size()); }},
      {"UUID command too short", &arm64,
       [uuidAt](auto& b) {
         // Shorten it and let the remaining bytes form a command of their own.
         put32(b, uuidAt + 4, 16);
         // A UUID command takes 24 bytes, 8 of header and 16 of UUID. Cut to 16 it leaves 8 bytes,
         // which become a bare command of kind 0x8, so the following commands are still found.
         put32(b, uuidAt + 16, 0x8);
         put32(b, uuidAt + 20, 8);
         // The extra command must be counted too, or the walk would stop one short of the last
         // original command.
         put32(b, 16, get32(b, 16) + 1);
       },
       1, static_cast<long>(commands) + 1, [](const auto& s) { EXPECT_EQ("", s[0].uuid); }},
      {"ELF program headers past the end", &elf,
       [](auto& b) { std::memset(b.data() + 32, 0xff, 8); }, 1, 0,
       [](const auto& s) { EXPECT_EQ("", s[0].uuid); }},
      // The notes come before the table runs out: found, then the walk ends.
      {"ELF program header count huge", &elf, [](auto& b) { b[56] = b[57] = 0xff; }, 1, 0,
       [](const auto& s) { EXPECT_EQ(32u, s[0].uuid.size()); }},
      {"ELF program header entry too small", &elf, [](auto& b) { b[54] = 8, b[55] = 0; }, 1, 0,
       [](const auto& s) { EXPECT_EQ("", s[0].uuid); }},
  };
  // ELF notes: the build-id note's name and description sizes.
  size_t note = 0;
  // A note begins with name size, description size and type, followed by the name. The search
  // wants a 4-byte name, type 3 and "GNU" with its terminating zero. Notes are aligned to 4 bytes,
  // hence the step.
  for (size_t at = 0; at + 16 <= elf.size(); at += 4) {
    if (get32(elf, at) == 4 && get32(elf, at + 8) == 3 &&
        std::memcmp(&elf[at + 12], "GNU", 4) == 0) {
      note = at;
      break;
    }
  }
  // Zero can stand for "not found" because the file's own header lies at offset 0.
  ASSERT_NE(0u, note);
  // A size this close to the 32-bit limit would wrap if it were rounded up or added in 32 bits,
  // putting the description back inside the note.
  cases.push_back({"ELF note name size huge", &elf, [note](auto& b) { put32(b, note, 0xfffffff0); },
                   1, 0, [](const auto& s) { EXPECT_EQ("", s[0].uuid); }});
  // The description size is the note's second word. Eight bytes cannot fill a 16-byte UUID, so
  // none is reported, not even a padded one.
  cases.push_back({"ELF build id shorter than a UUID", &elf,
                   [note](auto& b) { put32(b, note + 4, 8); }, 1, 0,
                   [](const auto& s) { EXPECT_EQ("", s[0].uuid); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = *c.original;
    c.damage(bytes);
    GuardedBytes copy(bytes);
    auto ours = readAll(copy.data(), copy.size());
    ASSERT_EQ(c.slices, ours.size());
    // Commands are compared only for cases that leave at least one slice, since the count belongs
    // to the first.
    if (c.commands >= 0) {
      EXPECT_EQ(static_cast<size_t>(c.commands), ours[0].commands.size());
    }
    // The checks look at the first slice without testing for it, so they are skipped when the
    // damage leaves none.
    if (!ours.empty()) c.check(ours);
  }
}

// Random damage to the headers of each fixture (seeded, so a failure
// repeats): the readers neither fault nor hang.
TEST(CLSMachOCorruptionTest, RandomDamageNeverReadsOutside) {
  // The standard fixes the number sequence of mt19937 for a given seed, so the same damage arises
  // on each run and platform.
  std::mt19937 random(20261213);
  for (const char* name : {"arm64", "fat", "libnote.so"}) {
    SCOPED_TRACE(name);
    const auto original = readBytes(Fixtures::path(name));
    // Damage is kept to the first 2048 bytes, where the headers lie; spread over the whole file,
    // most of it would hit bytes the readers do not look at.
    size_t span = std::min<size_t>(original.size(), 2048);
    for (int round = 0; round < 400; ++round) {
      std::vector<uint8_t> bytes = original;
      int flips = 1 + static_cast<int>(random() % 8);
      for (int i = 0; i < flips; ++i) {
        bytes[random() % span] = static_cast<uint8_t>(random());
      }
      // About one round in four also cuts the copy, to anything from nothing to full length, so
      // that damaged fields meet a shortened buffer.
      size_t length = random() % 4 == 0 ? random() % (bytes.size() + 1) : bytes.size();
      GuardedBytes copy(bytes.data(), length);
      // The result is dropped: random bytes have no expected reading, and the test passes if each
      // call returns without a fault.
      readAll(copy.data(), copy.size());
    }
  }
}
