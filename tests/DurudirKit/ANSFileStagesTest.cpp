// The file stages: compression and packaging (judged by python3's gzip and
// email readers), the file utilities, and the start-up cleanup.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "DurudirKit/ANSCleanupFilesOperation.h"
#include "DurudirKit/ANSCompressLogOperation.h"
#include "DurudirKit/ANSPackageLogOperation.h"
#include "DurudirKit/ANSUploadOperation.h"
#include "tests/DurudirKit/DurudirTestSupport.h"
#include "tests/support/EscapedLineJudge.h"
#include "tests/support/FailingReads.h"
#include "tests/support/FileText.h"

using namespace durudir_test;

namespace {

class FileStagesTest : public ::testing::Test {
 protected:
  os::dispatch::VirtualTime time;
  DurudirEnvironment env;
  std::string dir = env.root() + "/events";
  void SetUp() override { std::filesystem::create_directories(dir); }
  void put(const std::string& name, const std::string& content = "x") {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  bool exists(const std::string& name) { return std::filesystem::exists(dir + "/" + name); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

const std::string kLog =
    "1\tmetadata\t2\t{}\n1700000000000\tcustom\t13\t{\"a\":\"\xC3\xA9\xC3\xA9\"}\n";

TEST_F(FileStagesTest, CompressionWritesAGzipFilePython3Reads) {
  LogCapture log;
  put("A.log", kLog);
  put("E.log", "");
  for (const char* base : {"A", "E"}) {
    ANSCompressLogOperation op(dir + "/" + base + ".log", dir + "/" + base + ".gz");
    op.start();
    EXPECT_TRUE(op.success());
    bool ok = false;
    EXPECT_EQ(gunzipWithPython(dir + "/" + base + ".gz", &ok), base[0] == 'A' ? kLog : "");
    EXPECT_TRUE(ok) << base;
  }
  EXPECT_FALSE(exists("A.gz.partial"));
  EXPECT_EQ(ANSCompressLogOperation::compressedURLForUncompressedURL("/x/y/Z.log"), "/x/y/Z.gz");

  // An existing compressed file is left as it is, silently.
  put("B.log", kLog);
  put("B.gz", "complete already");
  const size_t before = log.lines().size();
  ANSCompressLogOperation existing(dir + "/B.log", dir + "/B.gz");
  existing.start();
  EXPECT_TRUE(existing.success());
  EXPECT_EQ(durudir_test::slurp(dir + "/B.gz"), "complete already");
  EXPECT_EQ(log.lines().size(), before);

  // A directory or a missing file is a nonexistent file.
  std::filesystem::create_directories(dir + "/D.log");
  for (const char* path : {"/D.log", "/missing.log"}) {
    ANSCompressLogOperation op(dir + path, dir + "/X.gz");
    op.start();
    EXPECT_FALSE(op.success());
    EXPECT_EQ(log.count("Error: attempting to compress nonexistent file: " + dir + path), 1u);
  }
}

TEST_F(FileStagesTest, AFailedStageKeepsItsInputAndLeavesNoPartialOutput) {
  put("A.log", kLog);
  ANSCompressLogOperation compress(dir + "/A.log", dir + "/A.gz", fullFor("gz"));
  compress.start();
  EXPECT_FALSE(compress.success());
  EXPECT_EQ(names(), (std::vector<std::string>{"A.log"}));

  const auto packageFull = fullFor("multipartmime");
  ANSCompressLogOperation again(dir + "/A.log", dir + "/A.gz", packageFull);
  again.start();
  ASSERT_TRUE(again.success()) << "a later compression replaces nothing partial";
  ANSPackageLogOperation package(dir + "/A.gz", dir + "/P.multipartmime", "P", packageFull);
  package.start();
  EXPECT_FALSE(package.success());
  EXPECT_EQ(names(), (std::vector<std::string>{"A.gz"})) << "the compression took the log's place";
}

// A file system that will not remove one stage's files.
class StuckInputWriter : public ANSFileWriter {
 public:
  explicit StuckInputWriter(std::string stage) : stage_(std::move(stage)) {}
  int unlink(std::string_view stage, const char* path) override {
    if (stage != stage_) return ANSFileWriter::unlink(stage, path);
    errno = EBUSY;
    return -1;
  }

 private:
  std::string stage_;
};

// A stage whose input cannot be removed takes its output back: otherwise the
// output would be sent now and the input made into it and sent again later.
TEST_F(FileStagesTest, AStageWhoseInputStaysTakesItsOutputBack) {
  struct Case {
    const char* name;
    const char* input;
    const char* output;
    bool outputThere;  // whole, from an earlier run
  };
  const Case cases[] = {
      {"compression", "A.log", "A.gz", false},
      {"compression onto a whole file", "A.log", "A.gz", true},
      {"packaging", "A.gz", "P.multipartmime", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    put("A.log", kLog);
    if (c.outputThere || std::string(c.input) == "A.gz") {
      ANSCompressLogOperation compress(dir + "/A.log", dir + "/A.gz");
      compress.start();
      ASSERT_TRUE(compress.success());
    }
    if (c.outputThere) put("A.log", kLog);
    LogCapture log;
    bool ok = true;
    if (std::string(c.input) == "A.log") {
      ANSCompressLogOperation op(dir + "/A.log", dir + "/A.gz",
                                 std::make_shared<StuckInputWriter>("log"));
      op.start();
      ok = op.success();
    } else {
      ANSPackageLogOperation op(dir + "/A.gz", dir + "/P.multipartmime", "P",
                                std::make_shared<StuckInputWriter>("gz"));
      op.start();
      ok = op.success();
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(names(), std::vector<std::string>{c.input});
    const std::string line = "Could not remove " + dir + "/" + c.input + " once " + dir + "/" +
                             c.output + " took its place: " + std::strerror(EBUSY) + "; " + dir +
                             "/" + c.output + " removed again";
    EXPECT_EQ(log.count(line), 1u) << line;
  }
}

// A stage whose input's removal fails for now after it took the input out
// of its name (hidden there, for the next start to take away) keeps its
// output: it alone holds the lines, and the stage is done. Taken back, the
// events would be lost without a line.
TEST_F(FileStagesTest, AStageWhoseInputLeftItsNameKeepsItsOutput) {
  MORVI_UNDER_FAILING_READS();
  struct Case {
    const char* calls;
    int error;
  };
  for (const bool packaging : {false, true}) {
    for (const Case& c : {Case{"fstatat", EIO}, Case{"fstatat", ENOMEM}, Case{"unlink", EIO}}) {
      const std::string input = packaging ? "A.gz" : "A.log";
      const std::string output = packaging ? "P.multipartmime" : "A.gz";
      SCOPED_TRACE((packaging ? "packaging, " : "compression, ") + std::string(c.calls) + " " +
                   std::strerror(c.error));
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      put("A.log", kLog);
      if (packaging) {
        ANSCompressLogOperation compress(dir + "/A.log", dir + "/A.gz");
        compress.start();
        ASSERT_TRUE(compress.success());
      }
      std::string compressed;
      if (packaging) compressed = morvi_test::bytesOf(dir + "/A.gz");
      LogCapture log;
      bool ok = false;
      {
        // Only the input's look or unlink under its hidden removal name.
        morvi_test::ScopedFailingReads failing({"*." + input + ".removing.", c.calls, c.error});
        if (packaging) {
          ANSPackageLogOperation op(dir + "/A.gz", dir + "/P.multipartmime", "P");
          op.start();
          ok = op.success();
        } else {
          ANSCompressLogOperation op(dir + "/A.log", dir + "/A.gz");
          op.start();
          ok = op.success();
        }
        EXPECT_GT(morvi_test::FailingReads::failed(), 0u);
      }
      EXPECT_TRUE(ok);
      const auto now = names();
      ASSERT_EQ(now.size(), 2u) << ::testing::PrintToString(now);
      EXPECT_EQ(now[1], output) << "the output was taken back";
      EXPECT_EQ(now[0].rfind("." + input + ".removing.", 0), 0u) << now[0];
      // The output holds the input's bytes whole.
      if (packaging) {
        EXPECT_NE(morvi_test::bytesOf(dir + "/" + output).find(compressed), std::string::npos);
      } else {
        bool gunzipped = false;
        EXPECT_EQ(gunzipWithPython(dir + "/" + output, &gunzipped), kLog);
        EXPECT_TRUE(gunzipped);
      }
      const std::string line = "Could not remove " + dir + "/" + input + " once " + dir + "/" +
                               output + " took its place: " + std::strerror(c.error) +
                               "; it is no longer at its name, and the next start takes it away";
      EXPECT_EQ(log.count(line), 1u) << line;
    }
  }
}

// What the stages find at a name they remove that is not a file of their
// own (a link, a hard link to an outside file, a FIFO), put there right
// before the removal: it stays with its links, named in one line saying it
// was left.
class PlantingWriter : public ANSFileWriter {
 public:
  // At the hook `when` ("unlink log", "unlink gz", "gzWrite", "write
  // multipartmime"), `plant` runs; `fail` makes the hook fail after it.
  PlantingWriter(std::string when, std::function<void()> plant, bool fail)
      : when_(std::move(when)), plant_(std::move(plant)), fail_(fail) {}
  int unlink(std::string_view stage, const char* path) override {
    if (!fire("unlink " + std::string(stage))) return ANSFileWriter::unlink(stage, path);
    if (!fail_) return ANSFileWriter::unlink(stage, path);
    errno = EBUSY;
    return -1;
  }
  int gzWrite(void* file, const void* bytes, unsigned count) override {
    if (fire("gzWrite") && fail_) return 0;
    return ANSFileWriter::gzWrite(file, bytes, count);
  }
  ssize_t write(std::string_view stage, int fd, const void* bytes, size_t count) override {
    if (fire("write " + std::string(stage)) && fail_) {
      errno = ENOSPC;
      return -1;
    }
    return ANSFileWriter::write(stage, fd, bytes, count);
  }

 private:
  bool fire(const std::string& hook) {
    if (hook != when_ || fired_) return false;
    fired_ = true;
    plant_();
    return true;
  }
  std::string when_;
  std::function<void()> plant_;
  bool fail_;
  bool fired_ = false;
};

TEST_F(FileStagesTest, AnEntryNotOfOurOwnAtANameAStageRemovesStaysNamed) {
  struct Site {
    const char* name;
    const char* hook;
    bool fail;
    const char* at;  // the name planted on, in the events folder
    bool package;    // the packaging stage (else the compression)
  };
  const Site sites[] = {
      {"a log whose gzip copy took its place", "unlink log", false, "A.log", false},
      {"a gzip file whose package took its place", "unlink gz", false, "A.gz", true},
      {"a gzip copy taken back", "unlink log", true, "A.gz", false},
      {"a package taken back", "unlink gz", true, "P.multipartmime", true},
      {"a partial gzip copy", "gzWrite", true, "A.gz.partial", false},
      {"a partial package", "write multipartmime", true, "P.multipartmime.partial", true},
  };
  const char* kinds[] = {"a symbolic link", "a file with 2 links", "a FIFO"};
  const std::string outside = env.root() + "/outside";
  for (const Site& site : sites) {
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(site.name) + ", " + kind);
      std::filesystem::remove_all(dir);
      std::filesystem::remove_all(outside);
      std::filesystem::create_directories(dir);
      std::filesystem::create_directories(outside);
      std::ofstream(outside + "/target") << "outside";
      put("A.log", kLog);
      if (site.package) {
        ANSCompressLogOperation compress(dir + "/A.log", dir + "/A.gz");
        compress.start();
        ASSERT_TRUE(compress.success());
      }
      const std::string at = dir + "/" + site.at;
      auto plant = [&] {
        std::filesystem::remove(at);
        if (std::string(kind) == "a symbolic link") {
          std::filesystem::create_symlink(outside + "/target", at);
        } else if (std::string(kind) == "a FIFO") {
          ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)) << std::strerror(errno);
        } else {
          std::filesystem::create_hard_link(outside + "/target", at);
        }
      };
      LogCapture log;
      auto writer = std::make_shared<PlantingWriter>(site.hook, plant, site.fail);
      if (site.package) {
        ANSPackageLogOperation op(dir + "/A.gz", dir + "/P.multipartmime", "P", writer);
        op.start();
        EXPECT_FALSE(op.success());
      } else {
        ANSCompressLogOperation op(dir + "/A.log", dir + "/A.gz", writer);
        op.start();
        EXPECT_FALSE(op.success());
      }
      struct stat st {};
      ASSERT_EQ(0, ::lstat(at.c_str(), &st)) << at << " is gone";
      if (std::string(kind) == "a symbolic link") {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      } else if (std::string(kind) == "a FIFO") {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      } else {
        EXPECT_EQ(2u, st.st_nlink);
      }
      EXPECT_EQ("outside", durudir_test::slurp(outside + "/target"));
      EXPECT_EQ(1u, log.count("Leaving " + at + " as it is: it is " + kind +
                              ", not a file of the app's own; not removed"))
          << testing::PrintToString(log.lines());
    }
  }
}

// What comes to a stage's output name while the stage writes (a link to a
// file outside, a hard link of it, a FIFO) is not replaced by the finished
// output: it stays as it is, named with its kind, and the stage keeps its
// input for a later run.
TEST_F(FileStagesTest, AnEntryNotOfOurOwnAtTheOutputNameIsNotReplaced) {
  struct Site {
    const char* hook;
    bool package;
    const char* at;
    const char* input;
  };
  const Site sites[] = {
      {"gzWrite", false, "A.gz", "A.log"},
      {"write multipartmime", true, "P.multipartmime", "A.gz"},
  };
  const char* kinds[] = {"a symbolic link", "a file with 2 links", "a FIFO"};
  const std::string outside = env.root() + "/outside";
  for (const Site& site : sites) {
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(site.at) + ", " + kind);
      std::filesystem::remove_all(dir);
      std::filesystem::remove_all(outside);
      std::filesystem::create_directories(dir);
      std::filesystem::create_directories(outside);
      std::ofstream(outside + "/target") << "outside";
      put("A.log", kLog);
      if (site.package) {
        ANSCompressLogOperation compress(dir + "/A.log", dir + "/A.gz");
        compress.start();
        ASSERT_TRUE(compress.success());
      }
      const std::string at = dir + "/" + site.at;
      auto plant = [&] {
        if (std::string(kind) == "a symbolic link") {
          std::filesystem::create_symlink(outside + "/target", at);
        } else if (std::string(kind) == "a FIFO") {
          ASSERT_EQ(0, ::mkfifo(at.c_str(), 0600)) << std::strerror(errno);
        } else {
          std::filesystem::create_hard_link(outside + "/target", at);
        }
      };
      LogCapture log;
      auto writer = std::make_shared<PlantingWriter>(site.hook, plant, false);
      if (site.package) {
        ANSPackageLogOperation op(dir + "/A.gz", dir + "/P.multipartmime", "P", writer);
        op.start();
        EXPECT_FALSE(op.success());
      } else {
        ANSCompressLogOperation op(dir + "/A.log", dir + "/A.gz", writer);
        op.start();
        EXPECT_FALSE(op.success());
      }
      struct stat st {};
      ASSERT_EQ(0, ::lstat(at.c_str(), &st)) << at << " is gone";
      if (std::string(kind) == "a symbolic link") {
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      } else if (std::string(kind) == "a FIFO") {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      } else {
        EXPECT_EQ(2u, st.st_nlink);
      }
      EXPECT_EQ("outside", durudir_test::slurp(outside + "/target"));
      EXPECT_TRUE(exists(site.input));
      EXPECT_FALSE(exists(std::string(site.at) + ".partial"));
      EXPECT_EQ(1u, log.count("Could not put " + at + " in place: "))
          << testing::PrintToString(log.lines());
      EXPECT_EQ(1u, log.count(std::string(kind) + ", not a file of the app's own"))
          << testing::PrintToString(log.lines());
    }
  }
}

TEST_F(FileStagesTest, APackageHoldsOneEventsPartPython3Reads) {
  put("A.log", kLog);
  ANSCompressLogOperation compress(dir + "/A.log", dir + "/C0FFEE.gz");
  compress.start();
  const std::string boundary = "0D2C1B4A-5E6F-4A8B-9C0D-1E2F3A4B5C6D";
  const std::string packaged =
      ANSPackageLogOperation::multipartURLForCompressedURL(dir + "/C0FFEE.gz", boundary);
  EXPECT_EQ(packaged, dir + "/" + boundary + ".multipartmime");
  put(boundary + ".multipartmime", "an older package is replaced");
  ANSPackageLogOperation package(dir + "/C0FFEE.gz", packaged, boundary);
  package.start();
  ASSERT_TRUE(package.success());
  const std::string script = R"(
import sys, email, email.policy, gzip
raw = open(sys.argv[2], 'rb').read()
head = b'Content-Type: multipart/form-data; boundary=' + sys.argv[1].encode() + b'\r\nMIME-Version: 1.0\r\n\r\n'
msg = email.message_from_bytes(head + raw, policy=email.policy.HTTP)
assert msg.is_multipart(), 'not multipart'
assert not msg.defects, msg.defects
parts = list(msg.iter_parts())
print(len(parts))
for part in parts:
    print('%s|%s|%s' % (part.get_param('name', header='content-disposition'),
        part.get_filename(), part.get_content_type()))
    sys.stdout.flush()
    sys.stdout.buffer.write(gzip.decompress(part.get_payload(decode=True)))
)";
  auto result = morvi_test::runTool({"/usr/bin/python3", "-c", script, boundary, packaged});
  ASSERT_EQ(result.exitCode(), 0) << result.output;
  EXPECT_EQ(result.output,
            "1\nC0FFEE.gz|C0FFEE.gz|application/vnd.dozedudezar.ios.events\n" + kLog);

  LogCapture log;
  ANSPackageLogOperation missing(dir + "/none.gz", dir + "/Q.multipartmime", "Q");
  missing.start();
  EXPECT_FALSE(missing.success());
  EXPECT_FALSE(exists("Q.multipartmime"));
  EXPECT_EQ(log.count("Error: attempting to package nonexistent file: " + dir + "/none.gz"), 1u);
}

TEST_F(FileStagesTest, FileUtilitiesListFilterAndMeasure) {
  for (const char* name : {"a.gz", "b.GZ", "gz", "c.log", "d.tar.gz"}) put(name);
  std::filesystem::create_directories(dir + "/sub");
  auto gz = filesWithExtension(dir, "gz");
  EXPECT_EQ(gz, (std::vector<std::string>{dir + "/a.gz", dir + "/d.tar.gz"}));
  EXPECT_EQ(ANSFileUtils::allFilesInDirectory(dir).value().size(), 5u)
      << "files of our own only: a subdirectory is left out";
  EXPECT_EQ(ANSFileUtils::fileSizeAtURL(dir + "/missing"), std::optional<uint64_t>(0));
  EXPECT_EQ(ANSFileUtils::fileSizeAtURL(dir + "/a.gz"), std::optional<uint64_t>(1));
  EXPECT_EQ(ANSFileUtils::fileCreatedDateAtURL(dir + "/missing", os::Date{42}), os::Date{42});
  LogCapture log;
  EXPECT_EQ(ANSFileUtils::allFilesInDirectory(dir + "/nowhere"), std::set<std::string>{})
      << "absent: no files";
  EXPECT_EQ(log.count("Unable to read contents of " + dir + "/nowhere"), 1u);
  // A path whose name is not UTF-8 is shown as valid text, the stray byte
  // escaped, in the line and in the system's reason that quotes it.
  EXPECT_EQ(ANSFileUtils::allFilesInDirectory(dir + "/odd\xff"), std::set<std::string>{});
  const std::string shown = dir + "/odd\\xff";
  EXPECT_EQ(log.count("Unable to read contents of " + shown + ": "), 1u);
  for (const auto& line : log.lines()) {
    if (line.find("Unable to read contents of " + shown) == std::string::npos) continue;
    EXPECT_NE(line.find(shown), line.rfind(shown)) << "in the reason too: " << line;
    EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
  }
}

// A package's request says the size of the package the upload sends, a file
// of the kit's own: what stands at its name otherwise (a link to a file
// outside) is never sent, and its target's size is not told either.
TEST_F(FileStagesTest, ARequestTellsTheSizeOfTheKitsOwnPackageOnly) {
  const std::string outside = env.root() + "/outside";
  std::ofstream(outside) << "outside bytes";
  put("P.multipartmime", "twelve bytes");
  std::filesystem::create_symlink(outside, dir + "/L.multipartmime");
  const struct {
    const char* name;
    const char* length;
  } cases[] = {{"P", "12"}, {"L", "0"}, {"absent", "0"}};
  for (const auto& c : cases) {
    ANSUploadOperation op(nullptr, "http://127.0.0.1:1/", "key",
                          dir + "/" + c.name + ".multipartmime", c.name);
    EXPECT_EQ(op.request().valueForHTTPHeaderField("Content-Length").value_or("?"), c.length)
        << c.name;
  }
}

// The event kit's lines about what is not a file of its own name the path so
// that it reads back to its bytes: its logger escapes the whole line, so a
// path that went in escaped already would read back as its escapes.
TEST_F(FileStagesTest, ALineAboutAFileNotOfOurOwnNamesItsPathEscapedOnce) {
  const std::string odd = dir + "/" + morvi_test::kEscapeProbeName;
  std::filesystem::create_directories(odd);
  const std::string listed = odd + "/listed.log";
  ASSERT_EQ(0, ::mkfifo(listed.c_str(), 0600));
  const std::string inTheWay = odd + "/in the way.log";
  ASSERT_EQ(0, ::mkfifo(inTheWay.c_str(), 0600));
  struct Case {
    std::string what;
    std::string marker;  // what the line says, as it reads
    std::string path;    // what it names
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"listed", "as it is: it is a FIFO", listed,
       [&] { EXPECT_EQ(ANSFileUtils::allFilesInDirectory(odd, true), std::set<std::string>{}); }},
      {"moved aside", "moved aside to", inTheWay + ".moved-aside",
       [&] { EXPECT_TRUE(ANSFileUtils::moveAsideUnlessOwn(inTheWay)); }},
      {"unreadable folder", "Unable to read contents of", odd + "/nowhere",
       [&] {
         EXPECT_EQ(ANSFileUtils::allFilesInDirectory(odd + "/nowhere"), std::set<std::string>{});
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    c.act();
    std::string said;
    for (const auto& line : log.lines()) said += line + "\n";
    EXPECT_TRUE(morvi_test::linesEscapeOnce(said, c.marker, c.path));
  }
}

TEST_F(FileStagesTest, CleanupKeepsWhatCanBeResumed) {
  put("L1.log");
  put("L1.gz");
  put("G1.gz");
  put("P1.multipartmime");
  put("other.txt");
  put("L2.gz.partial");
  std::filesystem::create_directories(dir + "/folder");
  std::set<std::string> logs, compressed, packages;
  bool called = false;
  ANSCleanupFilesOperation cleanup(dir, 100);
  cleanup.setSuccessBlock([&](const auto& l, const auto& c, const auto& p) {
    logs = l;
    compressed = c;
    packages = p;
    called = true;
  });
  cleanup.start();
  ASSERT_TRUE(called);
  EXPECT_EQ(logs, (std::set<std::string>{dir + "/L1.log"}));
  EXPECT_EQ(compressed, (std::set<std::string>{dir + "/G1.gz"}));
  EXPECT_EQ(packages, (std::set<std::string>{dir + "/P1.multipartmime"}));
  // A folder is not a file of ours: named and left as it is.
  EXPECT_EQ(names(), (std::vector<std::string>{"G1.gz", "L1.log", "P1.multipartmime", "folder"}));
}

TEST_F(FileStagesTest, CleanupKeepsTheNewestPackagesUpToTheLimit) {
  struct Case {
    int files;
    int64_t maximum;
    size_t kept;
  };
  for (const auto& c : std::vector<Case>{{101, 100, 100}, {100, 100, 100}, {3, 0, 0}, {3, -1, 3}}) {
    SCOPED_TRACE(std::to_string(c.files) + " files, maximum " + std::to_string(c.maximum));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (int i = 0; i < c.files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "P%03d.multipartmime", i);
      put(name);
      // The oldest must be strictly older than the rest: file times move in
      // clock ticks, so wait (bounded) until a new file gets a later one.
      if (i == 0) {
        const double first =
            ANSFileUtils::fileCreatedDateAtURL(dir + "/" + name, {}).secondsSince1970;
        os::dispatch::waitUntil([&] {
          put("probe.tmp");
          const double now =
              ANSFileUtils::fileCreatedDateAtURL(dir + "/probe.tmp", {}).secondsSince1970;
          std::filesystem::remove(dir + "/probe.tmp");
          return now > first;
        });
      }
    }
    ANSCleanupFilesOperation cleanup(dir, c.maximum);
    std::set<std::string> kept;
    cleanup.setSuccessBlock([&](const auto&, const auto&, const auto& p) { kept = p; });
    cleanup.start();
    EXPECT_EQ(kept.size(), c.kept);
    EXPECT_EQ(names().size(), c.kept);
    if (c.files == 101) {
      EXPECT_FALSE(exists("P000.multipartmime")) << "the oldest goes";
    }
  }
}

// Each stage makes its output durable before it takes its place: the
// temporary file is fsynced before the rename, and the folder after it.
// Then, and before the stage ends, it removes its input itself, so the next
// stage never runs beside it. strace watches a child that runs the two
// stages; python3 judges the trace.
TEST_F(FileStagesTest, EachStageSyncsItsOutputBeforeTheRenameAndTheFolderAfterThenDropsItsInput) {
  if (const char* childDir = getenv("MORVI_STAGES_CHILD_DIR")) {
    std::ofstream(std::string(childDir) + "/A.log", std::ios::binary) << kLog;
    ANSCompressLogOperation compress(std::string(childDir) + "/A.log",
                                     std::string(childDir) + "/A.gz");
    compress.start();
    ASSERT_TRUE(compress.success());
    // Marks the end of the stage in the trace (a look for a name no file has).
    (void)std::filesystem::exists(std::string(childDir) + "/compressed");
    ANSPackageLogOperation package(std::string(childDir) + "/A.gz",
                                   std::string(childDir) + "/B0.multipartmime", "B0");
    package.start();
    ASSERT_TRUE(package.success());
    (void)std::filesystem::exists(std::string(childDir) + "/packaged");
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string trace = env.root() + "/trace.txt";
  auto run = morvi_test::runTool(
      {"strace", "-f", "-qq", "-e",
       "trace=openat,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,newfstatat,stat",
       "-o", trace, "env", "ASAN_OPTIONS=detect_leaks=0", "MORVI_STAGES_CHILD_DIR=" + dir, self,
       "--gtest_filter=FileStagesTest."
       "EachStageSyncsItsOutputBeforeTheRenameAndTheFolderAfterThenDropsItsInput"});
  ASSERT_EQ(0, run.exitCode()) << run.output;
  // For every rename of a ".partial" file: the same file opened, that
  // descriptor fsynced before the rename, and the folder fsynced after it;
  // then the stage's input removed, before the stage ends (the child's look
  // for "compressed" or "packaged").
  auto judged = morvi_test::runPython(R"PY(
import re, sys
# strace writes a byte it does not print as an octal escape (\303\251).
def plain(l):
    l = re.sub(r'\\([0-7]{3})', lambda m: chr(int(m.group(1), 8)), l)
    return l.encode('latin-1').decode('utf-8', 'surrogateescape')
lines = [plain(l.split(None, 1)[1] if l[:1].isdigit() else l) for l in open(sys.argv[1])]
folder = sys.argv[2]
inputs = {'A.gz': 'A.log', 'B0.multipartmime': 'A.gz'}
ends = {'A.gz': 'compressed', 'B0.multipartmime': 'packaged'}
opened = {}   # fd -> path, as last opened
synced = set()
pending = None
dropping = None   # (input, end of its stage) once the output is durable
renames = 0
# A name as given, or within the folder a descriptor was opened on.
def at(fd, name):
    return opened[fd][0] + '/' + name if fd in opened else name
for line in lines:
    # A removal by path, or within a folder held open (its descriptor); a
    # checked removal first takes the file out of its name (to a hidden
    # ".NAME.removing.TOKEN"), so that rename is where the input goes.
    m = re.match(r'unlink(?:at)?\((?:(AT_FDCWD|\d+), )?"([^"]*)"', line)
    removed = at(m.group(1), m.group(2)) if m else None
    m = re.match(r'rename(?:at2?)?\((?:(AT_FDCWD|\d+), )?"([^"]*)", (?:(AT_FDCWD|\d+), )?"([^"]*)"',
                 line)
    if m and '.removing.' in m.group(4):
        removed = at(m.group(1), m.group(2))
    if removed and removed.endswith(tuple(inputs.values())):
        assert pending is None, 'input removed before the folder sync: ' + removed
        assert dropping and removed == folder + '/' + dropping[0], 'removed: ' + removed
        dropping = None
        continue
    m = re.search(r'"([^"]*)"', line)
    if m and dropping and m.group(1) == folder + '/' + dropping[1]:
        raise AssertionError('the stage ended with its input still there: ' + dropping[0])
    m = re.match(r'openat\((AT_FDCWD|\d+), "([^"]*)", ([^)]*)\)\s+= (\d+)', line)
    if m:
        path = m.group(2) if m.group(1) == 'AT_FDCWD' else at(m.group(1), m.group(2))
        opened[m.group(4)] = (path, m.group(3))
        synced.discard(path)
        continue
    m = re.match(r'f(?:data)?sync\((\d+)\)\s+= 0', line)
    if m and m.group(1) in opened:
        path, flags = opened[m.group(1)]
        synced.add(path)
        if pending and path == folder and 'O_DIRECTORY' in flags:
            name = pending[len(folder) + 1:]
            dropping = (inputs[name], ends[name])
            pending = None
        continue
    m = re.match(r'rename(?:at2?)?\((?:(AT_FDCWD|\d+), )?"([^"]*)", (?:(AT_FDCWD|\d+), )?"([^"]*)"',
                 line)
    if m and m.group(2).endswith('.partial'):
        source, target = at(m.group(1), m.group(2)), at(m.group(3), m.group(4))
        assert pending is None, 'folder not synced after ' + pending
        assert source in synced, 'not synced before its rename: ' + source
        pending = target
        renames += 1
assert pending is None, 'folder not synced after ' + str(pending)
assert dropping is None, 'input never removed: ' + str(dropping)
print(renames)
)PY",
                                      {trace, dir});
  ASSERT_EQ(0, judged.exitCode()) << judged.output;
  EXPECT_EQ("2\n", judged.output);
}

}  // namespace
