/*
 * Compares what the binary and dSYM classes report with what independent tools read from the same
 * fixtures: llvm-objdump for slice order and UUIDs, python3 for SHA-1 and property lists. The
 * expected instance identifiers are recomputed by hashing slice UUIDs that the tests join
 * themselves. Files that cannot be opened and bundles without a usable DWARF folder are built in
 * temporary folders, and the tests fix which of them give null and which give an object with no
 * binary. The closing test covers the plain values of a code mapping.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "macho/CLSCodeMapping.h"
#include "macho/CLSMachOBinary.h"
#include "macho/CLSdSYM.h"
#include "tests/macho/MachOFixtures.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

using namespace macho_test;

namespace {

// python3's SHA-1 of the text, the independent judge of the identifier.
std::string pythonSHA1(const std::string& text) {
  // The text travels through standard input as raw bytes, so empty and non-ASCII strings reach
  // python3 without any quoting.
  auto result = morvi_test::runPython(
      "import hashlib,sys; print(hashlib.sha1(sys.stdin.buffer.read()).hexdigest())", {}, text);
  // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
  // in a function that returns a string.
  EXPECT_EQ(0, result.exitCode()) << result.output;
  // A SHA-1 digest prints as 40 hex digits; the cut drops the newline that print adds.
  return result.output.substr(0, 40);
}

// The callback passes the UUID first, but the pair is stored architecture first to line up with
// the universal header entries. Slices stay in the order of enumeration, which the fat file test
// relies on.
std::vector<std::pair<std::string, std::string>> uuidsOf(const CLSMachOBinary& binary) {
  std::vector<std::pair<std::string, std::string>> out;
  binary.enumerateUUIDs([&](const std::string& uuid, const std::string& architecture) {
    out.emplace_back(architecture, uuid);
  });
  return out;
}

}  // namespace

TEST(CLSMachOBinaryTest, FatBinarySlicesUUIDsAndInstanceIdentifier) {
  auto fat = CLSMachOBinary::MachOBinaryWithPath(Fixtures::path("fat"));
  auto arm64 = CLSMachOBinary::MachOBinaryWithPath(Fixtures::path("arm64"));
  auto armv7 = CLSMachOBinary::initWithURL("file://" + Fixtures::path("armv7"));
  ASSERT_TRUE(fat && arm64 && armv7);
  EXPECT_EQ("file://" + Fixtures::path("fat"), fat->URL());
  EXPECT_EQ(Fixtures::path("fat"), fat->path());
  std::string uuid64 = arm64->slices().at(0)->uuid(), uuid7 = armv7->slices().at(0)->uuid();
  // A UUID is 16 bytes, so its text without dashes has 32 hex digits.
  ASSERT_EQ(32u, uuid64.size());
  // Slice order is the file's (llvm-lipo puts armv7 first).
  auto entries = objdumpUniversalHeaders(Fixtures::path("fat"));
  ASSERT_EQ(2u, entries.size());
  auto uuids = uuidsOf(*fat);
  ASSERT_EQ(2u, uuids.size());
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(entries[i].architecture, uuids[i].first);
    // The expected UUIDs come from the thin files, so a fat slice that was read at a wrong offset
    // would show up here as a mismatch.
    EXPECT_EQ(uuids[i].first == "arm64" ? uuid64 : uuid7, uuids[i].second);
  }
  EXPECT_EQ(uuid64, fat->sliceForArchitecture("arm64")->uuid());
  EXPECT_EQ(nullptr, fat->sliceForArchitecture("x86_64"));
  // Sorted by architecture name: arm64 before armv7.
  EXPECT_EQ(pythonSHA1(uuid64 + uuid7), fat->instanceIdentifier());
  EXPECT_EQ(pythonSHA1(uuid64), arm64->instanceIdentifier());
  EXPECT_EQ(pythonSHA1(""), CLSMachOBinary::hashNSString(""));
  EXPECT_EQ(pythonSHA1("caf\xc3\xa9"), CLSMachOBinary::hashNSString("caf\xc3\xa9"));
}

TEST(CLSMachOBinaryTest, ArmAndArm64eSlicesInEitherOrder) {
  auto arm64 = readBytes(Fixtures::path("arm64"));
  auto arm64e = readBytes(Fixtures::path("arm64e"));
  morvi_test::ScopedTempDir dir("crash-macho-binary");
  std::string forward = dir.path().string() + "/forward", backward = dir.path().string() + "/back";
  // Each entry is CPU type, CPU subtype and slice bytes. Both slices share the type, so only the
  // subtype tells them apart: 0x80000002 is subtype 2 with a capability bit set on top.
  writeBytes(forward, makeFat({{0x0100000c, 0, arm64}, {0x0100000c, 0x80000002, arm64e}}));
  writeBytes(backward, makeFat({{0x0100000c, 0x80000002, arm64e}, {0x0100000c, 0, arm64}}));
  auto a = CLSMachOBinary::MachOBinaryWithPath(forward);
  auto b = CLSMachOBinary::MachOBinaryWithPath(backward);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(2u, a->slices().size());
  EXPECT_EQ("arm64", a->slices()[0]->architectureName());
  EXPECT_EQ("arm64e", a->slices()[1]->architectureName());
  // The lookup needs a full match of the name: arm64 is a prefix of arm64e and comes first in this
  // file, yet the second slice must be returned.
  EXPECT_EQ(a->slices()[1], a->sliceForArchitecture("arm64e"));
  EXPECT_EQ(a->instanceIdentifier(), b->instanceIdentifier());
  // The expected text takes the UUIDs in name order, arm64 before arm64e, while the hashed file
  // holds them the other way round. Without sorting, b would give a different digest.
  EXPECT_EQ(pythonSHA1(a->slices()[0]->uuid() + a->slices()[1]->uuid()), b->instanceIdentifier());
}

TEST(CLSMachOBinaryTest, UnreadableFilesGiveNoBinary) {
  morvi_test::ScopedTempDir dir("crash-macho-unreadable");
  std::string base = dir.path().string();
  // One byte less than the 16 that opening a file requires.
  writeBytes(base + "/short", std::vector<uint8_t>(15, 0));
  for (const std::string& url :
       {"file://" + base + "/short", "file://" + base + "/missing", "file://" + base,
        std::string("https://example.com/a"), std::string("relative/path"), std::string()}) {
    EXPECT_EQ(nullptr, CLSMachOBinary::initWithURL(url)) << url;
  }
}

TEST(CLSdSYMTest, BundleBinaryAndVersions) {
  std::string bundle = Fixtures::path("app.dSYM");
  auto dsym = CLSdSYM::dSYMWithURL("file://" + bundle);
  ASSERT_NE(nullptr, dsym);
  ASSERT_NE(nullptr, dsym->binary());
  EXPECT_EQ(bundle + "/Contents/Resources/DWARF/arm64", dsym->executablePath());
  EXPECT_EQ("file://" + bundle + "/Contents/Resources/DWARF/arm64", dsym->executableURL());
  // The same UUID as the program it describes, as llvm-objdump reads it.
  auto judged = objdumpPrivateHeaders(dsym->executablePath());
  std::string uuid;
  for (const auto& c : judged.at(0).commands) {
    if (c.name == "LC_UUID") uuid = c.uuid;
  }
  std::vector<std::string> seen;
  dsym->enumerateUUIDs([&](const std::string& u, const std::string& a) { seen.push_back(a + u); });
  // Comparing the whole list also proves that the callback ran exactly once, for one arm64 slice.
  EXPECT_EQ(std::vector<std::string>{"arm64" + uuid}, seen);
  EXPECT_EQ(CLSMachOBinary::MachOBinaryWithPath(Fixtures::path("arm64"))->slices()[0]->uuid(),
            uuid);
  // The Info.plist as python3's plistlib reads it.
  auto info = morvi_test::runPython(
      "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb'));"
      "print(d['CFBundleIdentifier']); print(d['CFBundleVersion']);"
      "print(d['CFBundleShortVersionString'])",
      {bundle + "/Contents/Info.plist"});
  ASSERT_EQ(0, info.exitCode()) << info.output;
  // The script prints one value per line, so the text before the first newline is the full bundle
  // identifier.
  std::string identifier = info.output.substr(0, info.output.find('\n'));
  // The class reports just the part after ".dsym.", a marker of six characters: an identifier
  // ending in ".dsym.app" gives "app".
  EXPECT_EQ(identifier.substr(identifier.find(".dsym.") + 6), dsym->bundleIdentifier());
  EXPECT_EQ("app", dsym->bundleIdentifier());
  EXPECT_EQ(identifier + "\n" + dsym->bundleVersion() + "\n" + dsym->shortBundleVersion() + "\n",
            info.output);
  EXPECT_EQ(bundle, dsym->bundle()->bundlePath());
}

TEST(CLSdSYMTest, BundlesWithoutDWARFFolderAreRefused) {
  morvi_test::ScopedTempDir dir("crash-macho-dsym");
  std::string base = dir.path().string();
  std::filesystem::create_directories(base + "/plain.dSYM/Contents/Resources");
  std::filesystem::create_directories(base + "/file.dSYM/Contents/Resources");
  // Here DWARF exists but is a regular file, so a check for mere existence would not be enough to
  // refuse the bundle.
  writeBytes(base + "/file.dSYM/Contents/Resources/DWARF", {1, 2, 3});
  // A DWARF folder whose binary cannot be mapped still makes a bundle.
  std::filesystem::create_directories(base + "/empty.dSYM/Contents/Resources/DWARF");
  writeBytes(base + "/empty.dSYM/Contents/Resources/DWARF/app", {});
  EXPECT_EQ(nullptr, CLSdSYM::initWithURL(base + "/plain.dSYM"));
  EXPECT_EQ(nullptr, CLSdSYM::initWithURL(base + "/file.dSYM"));
  EXPECT_EQ(nullptr, CLSdSYM::initWithURL(base + "/missing.dSYM"));
  EXPECT_EQ(nullptr, CLSdSYM::initWithURL("relative.dSYM"));
  auto empty = CLSdSYM::initWithURL(base + "/empty.dSYM");
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(nullptr, empty->binary());
  EXPECT_EQ("", empty->executablePath());
  EXPECT_EQ("", empty->bundleIdentifier());
}

TEST(CLSCodeMappingTest, HoldsItsValues) {
  auto mapping = CLSCodeMapping::mappingWithURL("file:///tmp/a.map");
  EXPECT_EQ("file:///tmp/a.map", mapping->URL());
  EXPECT_EQ(0, mapping->source());
  // A negative value has to come back unchanged, so the source is held as a signed number.
  mapping->setSource(-7);
  EXPECT_EQ(-7, mapping->source());
  EXPECT_EQ("", mapping->sourceName());
}
