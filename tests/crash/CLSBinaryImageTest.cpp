/*
 * Compares the crash reporter's table of loaded images, and the file that records loads and
 * unloads, with independent sources: Python's JSON parser, /proc/self/maps, llvm-readelf and
 * dladdr. The fixture starts a crash context in a temporary folder, names the record file, marks
 * the context initialized, and only then starts the image tracking. The table, the file path and
 * the initialized flag live in the process-wide _clsContext, which the tests read and change
 * directly. Records are written on a separate queue, so the file is read through judgedLines(),
 * which waits for that queue first.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "crash/CLSBinaryImage.h"
#include "os/dyld/Dyld.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"

namespace {

class CLSBinaryImageTest : public ::testing::Test {
 protected:
  CLSBinaryImageTest() : dir_("crash-images") {
    // The context must be started before its readonly part is written, and the path must be set
    // before CLSBinaryImageInit, which records the images already loaded. The final wait puts
    // those records on disk before a test counts them.
    crash_test::startContext(dir_.path().string());
    path_ = dir_.path().string() + "/binary_images.clsrecord";
    _clsContext.readonly->binaryImagesPath = CLSDuplicateString(path_.c_str());
    _clsContext.readonly->initialized.store(1);
    CLSBinaryImageInit();
    CLSBinaryImageWaitForRecords();
  }

  // python3's json reading of every line: "<section> <path> <uuid> <base> <size>".
  std::vector<std::string> judgedLines() {
    CLSBinaryImageWaitForRecords();
    // Each record must be one JSON object with a single section and end in a newline: [:-1] drops
    // the empty piece after the last one. A missing uuid prints as "-" to keep the columns in
    // place, and the keys are printed in file order so that the order can be checked.
    auto result = morvi_test::runPython(
        "import json,sys\n"
        "for line in open(sys.argv[1],'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
        "  d=json.loads(line); [(k,v)]=d.items()\n"
        "  print(k, v['path'], v['uuid'] or '-', v['base'], v['size'], ','.join(v.keys()))\n",
        {path_});
    // A non-fatal check, because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(0, result.exitCode()) << result.output;
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The image records are written on a queue of their own: the last ones
  // land before the folder goes, or a late one keeps it from going.
  ~CLSBinaryImageTest() override { CLSBinaryImageWaitForRecords(); }
  morvi_test::ScopedTempDir dir_;
  std::string path_;
};

// Start addresses of the mappings at file offset 0, by path.
std::multimap<std::string, uint64_t> mapsAtOffsetZero() {
  std::ifstream in("/proc/self/maps");
  // A multimap, because one file can be mapped at offset 0 more than once.
  std::multimap<std::string, uint64_t> out;
  // Captures start, offset and path, and needs an absolute path, so anonymous memory and entries
  // such as [stack] drop out. "7f00-7f10 r--p 00000000 08:01 12 /lib/x.so" yields /lib/x.so at
  // 0x7f00.
  std::regex line(R"(^([0-9a-f]+)-[0-9a-f]+ \S+ ([0-9a-f]+) \S+ \d+\s+(/.*)$)");
  std::smatch m;
  for (std::string text; std::getline(in, text);) {
    if (std::regex_match(text, m, line) && std::stoull(m[2], nullptr, 16) == 0) {
      out.emplace(m[3], std::stoull(m[1], nullptr, 16));
    }
  }
  return out;
}

}  // namespace

TEST_F(CLSBinaryImageTest, StartRecordsEveryLoadedImageAsTheSystemSeesIt) {
  auto lines = judgedLines();
  ASSERT_EQ(os::dyld::loadedImages().size(), lines.size());
  auto maps = mapsAtOffsetZero();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  bool sawSelf = false;
  int judged = 0;
  // llvm-readelf's build ids of every image file, read in one run ("File:
  // <path>" heads each file's part).
  std::map<std::string, std::string> buildIds;
  {
    std::vector<std::string> argv = {"llvm-readelf", "--notes"};
    for (const auto& line : lines) {
      std::istringstream in(line);
      std::string section, path;
      in >> section >> path;
      if (!path.empty() && path[0] == '/') argv.push_back(path);
    }
    std::string notes = morvi_test::runTool(argv, {}, false).output;
    std::istringstream out(notes);
    std::string text, file;
    std::smatch m;
    // The pattern has no end anchor, so a 40-digit build id is cut to its first 32 digits, the
    // length of the recorded uuid.
    const std::regex buildId("Build ID: ([0-9a-f]{32})");
    while (std::getline(out, text)) {
      if (text.rfind("File: ", 0) == 0) file = text.substr(6);
      if (!file.empty() && std::regex_search(text, m, buildId)) buildIds[file] = m[1].str();
    }
  }
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string section, path, uuid, keys;
    uint64_t base, size;
    in >> section >> path >> uuid >> base >> size >> keys;
    SCOPED_TRACE(line);
    EXPECT_EQ("load", section);
    EXPECT_EQ("path,uuid,base,size", keys);
    EXPECT_GT(size, 0u);
    if (path[0] != '/') continue;  // the kernel's own image has no file
    if (path == self) sawSelf = true;
    bool mapped = false;
    // The maps file lists resolved paths, while an image may have been loaded through a symbolic
    // link, so the path is made canonical before the lookup.
    auto range = maps.equal_range(std::filesystem::canonical(path).string());
    for (auto it = range.first; it != range.second; ++it) mapped = mapped || it->second == base;
    EXPECT_TRUE(mapped) << "no mapping of " << path << " at " << base;
    // Images without a build id in the tool's output are not compared. The count kept here lets
    // the test insist at the end that at least two really were.
    auto id = buildIds.find(path);
    if (id != buildIds.end()) {
      EXPECT_EQ(id->second, uuid);
      ++judged;
    }
  }
  EXPECT_TRUE(sawSelf);
  EXPECT_GT(judged, 1);
}

TEST_F(CLSBinaryImageTest, LoadAndUnloadUpdateTheTableAndTheFile) {
  // Serves as the number of lines so far and as the index of the first free node, since the images
  // loaded at start fill the table from node 0.
  const size_t before = judgedLines().size();
  void* handle = os::dyld::dlopen(CRASH_TEST_IMAGE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle);
  auto function = reinterpret_cast<uint64_t>(dlsym(handle, "crash_test_image_function"));
  auto data = reinterpret_cast<uint64_t>(dlsym(handle, "crash_test_image_data"));
  auto info = reinterpret_cast<uint64_t>(dlsym(handle, "crash_test_image_info"));
  ASSERT_TRUE(function && data && info);
  CLSBinaryImageRuntimeNode node;
  ASSERT_TRUE(CLSBinaryImageSafeFindImageForAddress(function, &node));
  // Lookup covers an image's code only, so an address in the data segment of the same image is not
  // found. The lookup is then repeated because the checks below need a node from a successful one.
  EXPECT_FALSE(CLSBinaryImageSafeFindImageForAddress(data, &node));  // data segment
  ASSERT_TRUE(CLSBinaryImageSafeFindImageForAddress(function, &node));
  EXPECT_EQ(info, node.crashInfo);
  EXPECT_TRUE(CLSBinaryImageHasUnwindInfo(&node));
  EXPECT_NE(0u, node.ehFrame);
  Dl_info where;
  ASSERT_TRUE(dladdr(reinterpret_cast<void*>(function), &where));
  EXPECT_EQ(reinterpret_cast<uint64_t>(where.dli_fbase), node.baseAddress.load());
  // The node that was claimed is the lowest free one.
  int index = -1;
  for (int i = 0; i < kCLSBinaryImageCount; ++i) {
    if (_clsContext.writable->binaryImages[i].baseAddress.load() == node.baseAddress.load()) {
      index = i;
    }
  }
  // With 12 images at start, nodes 0 to 11 are taken and the new one must land in node 12.
  EXPECT_EQ(static_cast<int>(before), index);
  // Images that load no crash information have none.
  CLSBinaryImageRuntimeNode self;
  ASSERT_TRUE(CLSBinaryImageSafeFindImageForAddress(reinterpret_cast<uint64_t>(&CLSBinaryImageInit),
                                                    &self));
  EXPECT_EQ(0u, self.crashInfo);

  ASSERT_EQ(0, os::dyld::dlclose(handle));
  EXPECT_FALSE(CLSBinaryImageSafeFindImageForAddress(function, &node));
  // A base address of 0 marks the node as free, which lets the next load claim it.
  EXPECT_EQ(0u, _clsContext.writable->binaryImages[index].baseAddress.load());
  auto lines = judgedLines();
  // Unloading appends a line and leaves the load line in place, so one load and one unload add
  // two. find() returning 0 below means that the line starts with that text.
  ASSERT_EQ(before + 2, lines.size());
  std::string path = std::filesystem::canonical(CRASH_TEST_IMAGE).string();
  EXPECT_EQ(0u, lines[before].find("load " + std::string(CRASH_TEST_IMAGE)));
  EXPECT_EQ(0u, lines[before + 1].find("unload " + std::string(CRASH_TEST_IMAGE)));
  // Loaded again, it takes the lowest free node again.
  handle = os::dyld::dlopen(CRASH_TEST_IMAGE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, handle);
  EXPECT_NE(0u, _clsContext.writable->binaryImages[index].baseAddress.load());
  os::dyld::dlclose(handle);
}

TEST_F(CLSBinaryImageTest, LookupsNeedAnInitializedContext) {
  CLSBinaryImageRuntimeNode node;
  auto address = reinterpret_cast<uint64_t>(&CLSBinaryImageInit);
  EXPECT_TRUE(CLSBinaryImageSafeFindImageForAddress(address, &node));
  EXPECT_FALSE(CLSBinaryImageSafeFindImageForAddress(0, &node));
  // The table is still filled at this point; clearing the flag alone must make the same lookup
  // fail.
  _clsContext.readonly->initialized.store(0);
  EXPECT_FALSE(CLSBinaryImageSafeFindImageForAddress(address, &node));
}

TEST_F(CLSBinaryImageTest, ImagesByUUIDAndTheExecutableSection) {
  auto main = os::dyld::mainExecutable();
  // The header and slide are the input, and filling in derives the uuid and base address from
  // them. Searching by that uuid must lead back to the same base.
  CLSBinaryImageDetails details = {};
  details.header = main.header;
  details.slide = main.slide;
  ASSERT_TRUE(CLSBinaryImageFillInImageDetails(&details));
  CLSBinaryImageDetails found = {};
  ASSERT_TRUE(CLSBinaryImageFindImageForUUID(details.uuid, &found));
  EXPECT_EQ(details.baseAddress, found.baseAddress);
  EXPECT_FALSE(CLSBinaryImageFindImageForUUID("00000000000000000000000000000000", &found));
  EXPECT_FALSE(CLSBinaryImageFindImageForUUID(nullptr, &found));

  std::string metadata = dir_.path().string() + "/metadata.clsrecord";
  CLSFile file;
  ASSERT_TRUE(CLSFileInitWithPath(&file, nullptr, metadata.c_str(), false));
  ASSERT_TRUE(CLSBinaryImageRecordMainExecutable(&file));
  // Closed before it is read back, so the result does not depend on whether writes are buffered.
  CLSFileClose(&file);
  auto sections = CLSFileReadSections(nullptr, metadata.c_str(), false);
  // Both conditions guard the (*sections)[0] access that follows.
  ASSERT_TRUE(sections && sections->size() == 1);
  const os::Value& executable = (*sections)[0]["executable"];
  EXPECT_EQ("x86_64", executable["architecture"].asString());
  EXPECT_EQ(details.uuid, executable["uuid"].asString());
  EXPECT_EQ(static_cast<int64_t>(details.baseAddress), executable["base"].asInt64());
  EXPECT_EQ(false, executable["encrypted"].asBool());
  EXPECT_EQ("0.0.0", executable["minimum_sdk_version"].asString());
  EXPECT_EQ("0.0.0", executable["built_sdk_version"].asString());
}
