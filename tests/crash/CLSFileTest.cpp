/*
 * Exercises the crash record writer, its readers and its damage checker against real files in a
 * temporary folder. Records are written through nested start and end calls on one shared file
 * state, closed so that buffered bytes reach the disk, then read back raw, by python3 as an
 * independent JSON reader, or by the program's own section readers. Damaged text is handed to the
 * checker, whose result is compared field by field and as the sentence made from it. The later
 * tests put links, FIFOs, folders and oversized files where a record should be and require both
 * refusal and an untouched target.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "crash/CLSContext.h"
#include "crash/CLSFile.h"
#include "crash/CLSSDKLog.h"
#include "crash/CLSUserLogging.h"
#include "os/foundation/Container.h"
#include "os/foundation/JSON.h"
#include "os/foundation/OwnFile.h"
#include "tests/crash/CrashTestSupport.h"
#include "tests/support/ExternalTool.h"
#include "tests/support/TempDir.h"

using crash_test::readText;

namespace {

// googletest builds a new fixture for each test, so short names such as "b" or "a.clsrecord"
// cannot collide between tests.
class CLSFileTest : public ::testing::Test {
 protected:
  CLSFileTest() : dir_("crash-file") {}
  // Returns a string by value. Callers that pass path(...).c_str() straight into a call are fine,
  // because the temporary lives until the end of that full expression, but the pointer must not be
  // kept beyond it.
  std::string path(const std::string& name) const { return dir_.path().string() + "/" + name; }

  // python3's json reading of every line of the file, each line as it
  // re-serializes (sorted keys), or the error.
  std::string judge(const std::string& file) const {
    // Splitting at line feeds leaves an empty piece after the last one, which [:-1] drops. The
    // same slice would silently leave out a last line without its line feed, so this reading alone
    // does not prove that a file ends properly. A line that is not JSON, or bytes that are not
    // UTF-8, raise in python and show up as a non-zero exit code.
    auto result = morvi_test::runPython(
        "import json,sys\n"
        "data=open(sys.argv[1],'rb').read()\n"
        "text=data.decode('utf-8')\n"
        "for line in text.split('\\n')[:-1]: print(json.dumps(json.loads(line), sort_keys=True))\n",
        {file});
    // EXPECT rather than ASSERT: googletest's fatal assertions return without a value and so
    // cannot stand in a function that returns a string.
    EXPECT_EQ(0, result.exitCode()) << result.output;
    return result.output;
  }

  morvi_test::ScopedTempDir dir_;
};

}  // namespace

TEST_F(CLSFileTest, SectionsNestAndSeparateAsJSON) {
  CLSFile file;
  ASSERT_TRUE(CLSFileInitWithPath(&file, nullptr, path("a.clsrecord").c_str(), false));
  CLSFileWriteSectionStart(&file, "numbers");
  CLSFileWriteHashStart(&file);
  CLSFileWriteHashEntryUint64(&file, "one", 1);
  CLSFileWriteHashKey(&file, "list");
  CLSFileWriteArrayStart(&file);
  CLSFileWriteArrayEntryUint64(&file, 2);
  // The largest uint64_t, which would come out as -1 if it were formatted as a signed number.
  CLSFileWriteArrayEntryUint64(&file, 18446744073709551615ull);
  CLSFileWriteArrayEnd(&file);
  CLSFileWriteHashEnd(&file);
  CLSFileWriteSectionEnd(&file);
  // Ending a section must bring the nesting back to zero and clear the pending comma. Otherwise
  // the next section would begin its own line with a comma and that line would not parse.
  EXPECT_EQ(0, file.depth);
  EXPECT_FALSE(file.needsComma);
  CLSFileWriteSectionStart(&file, "values");
  CLSFileWriteHashStart(&file);
  // Written as a subtraction because the literal 9223372036854775808 does not fit a long long. The
  // value is the smallest int64_t, whose magnitude cannot be had by negating it in the same type.
  CLSFileWriteHashEntryInt64(&file, "negative", -9223372036854775807ll - 1);
  CLSFileWriteHashEntryInt64(&file, "positive", 42);
  CLSFileWriteHashEntryBoolean(&file, "yes", true);
  CLSFileWriteHashEntryBoolean(&file, "no", false);
  // A null string is still written, as JSON null, both here and in the hex form below. The
  // NSString form differs: an empty value drops the key as well, which is why "skipped" is absent
  // from the expected text.
  CLSFileWriteHashEntryString(&file, "none", nullptr);
  CLSFileWriteHashEntryHexEncodedString(&file, "hex", "abc");
  CLSFileWriteHashEntryHexEncodedString(&file, "nohex", nullptr);
  CLSFileWriteHashEntryNSString(&file, "skipped", "");
  CLSFileWriteHashEntryNSString(&file, "kept", "v");
  CLSFileWriteHashKey(&file, "strings");
  CLSFileWriteArrayStart(&file);
  CLSFileWriteArrayEntryString(&file, "a");
  CLSFileWriteArrayEntryString(&file, nullptr);
  CLSFileWriteArrayEntryHexEncodedString(&file, "The quick brown fox jumps over the lazy dog");
  // An empty array as the last element checks the comma on both sides of a nesting step: one goes
  // before the bracket, none inside it, giving "...,[]]".
  CLSFileWriteArrayStart(&file);
  CLSFileWriteArrayEnd(&file);
  CLSFileWriteArrayEnd(&file);
  CLSFileWriteHashEnd(&file);
  CLSFileWriteSectionEnd(&file);
  uint64_t offset = 0;
  // The offset handed back on closing is the total length of the record, so it must equal the size
  // of the file read from disk.
  ASSERT_TRUE(CLSFileCloseWithOffset(&file, &offset));
  EXPECT_EQ(-1, file.fd);
  std::string text = readText(path("a.clsrecord"));
  EXPECT_EQ(text.size(), offset);
  // Compared byte for byte, since the python reading below sorts the keys and adds spaces and so
  // would hide a change in the writer's own order or spacing.
  EXPECT_EQ("{\"numbers\":{\"one\":1,\"list\":[2,18446744073709551615]}}\n",
            text.substr(0, text.find('\n') + 1));
  EXPECT_NE(std::string::npos, text.find("\"hex\":\"616263\""));
  // The keys stand in sorted order here, not in the order written above, because judge
  // re-serializes each line with sort_keys.
  EXPECT_EQ(
      "{\"numbers\": {\"list\": [2, 18446744073709551615], \"one\": 1}}\n"
      "{\"values\": {\"hex\": \"616263\", \"kept\": \"v\", \"negative\": -9223372036854775808, "
      "\"no\": false, \"nohex\": null, \"none\": null, \"positive\": 42, \"strings\": [\"a\", "
      "null, "
      "\"54686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f67\", "
      "[]], \"yes\": true}}\n",
      judge(path("a.clsrecord")));
}

// Thread names, paths and queue labels are outside text: a quote, backslash,
// control byte or a character cut in half must not make the line unreadable.
TEST_F(CLSFileTest, PlainStringsStayValidJSONAndUTF8) {
  // Each byte that belongs to no valid UTF-8 character is replaced by one U+FFFD (ef bf bd). The
  // two bytes left of a cut euro sign therefore read back as two replacements, and the three bytes
  // of an encoded surrogate as three. The value goes in as a C string, so no case can hold a zero
  // byte.
  struct Case {
    std::string value;
    std::string decoded;  // as python3 reads it back, in UTF-8
  } cases[] = {
      {"plain", "plain"},
      {"say \"hi\"", "say \"hi\""},
      {"back\\slash", "back\\slash"},
      {"tab\tnew\nline\x01", "tab\tnew\nline\x01"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cut \xe2\x82", "cut \xef\xbf\xbd\xef\xbf\xbd"},  // half a euro sign
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},
      {std::string(300, 'x') + "\"", std::string(300, 'x') + "\""},
  };
  CLSFile file;
  ASSERT_TRUE(CLSFileInitWithPath(&file, nullptr, path("s.clsrecord").c_str(), false));
  // One section per case puts each value on its own line, so line i of the file belongs to
  // cases[i].
  for (const auto& c : cases) {
    CLSFileWriteSectionStart(&file, "s");
    CLSFileWriteArrayStart(&file);
    CLSFileWriteArrayEntryString(&file, c.value.c_str());
    CLSFileWriteArrayEnd(&file);
    CLSFileWriteSectionEnd(&file);
  }
  CLSFileClose(&file);
  // Some decoded values contain line feeds, so python ends each one with a zero byte instead,
  // which none of the cases contains. It writes through the binary buffer to keep the UTF-8 bytes
  // independent of the locale.
  auto result = morvi_test::runPython(
      "import json,sys\n"
      "for line in open(sys.argv[1],'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
      "  sys.stdout.buffer.write(json.loads(line)['s'][0].encode('utf-8') + b'\\0')\n",
      {path("s.clsrecord")});
  ASSERT_EQ(0, result.exitCode()) << result.output;
  std::vector<std::string> decoded;
  size_t start = 0;
  for (size_t end; (end = result.output.find('\0', start)) != std::string::npos; start = end + 1) {
    decoded.push_back(result.output.substr(start, end - start));
  }
  // Fatal on purpose: the loop below indexes cases by the decoded position, so a differing count
  // would pair the wrong values or run past the array.
  ASSERT_EQ(std::size(cases), decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) EXPECT_EQ(cases[i].decoded, decoded[i]) << i;
}

TEST_F(CLSFileTest, BufferedRecordsKeepAtMost999Bytes) {
  CLSFile file;
  ASSERT_TRUE(CLSFileInitWithPath(&file, nullptr, path("b").c_str(), true));
  std::string bytes(1500, 'q');
  // Of 1500 bytes, 999 go out as one full buffer and the remaining 501 stay in memory. The file's
  // offset counts only what was written out, so it reads 999 and not 1500 at this point.
  ASSERT_TRUE(CLSFileWrite(&file, bytes.data(), bytes.size()));
  EXPECT_EQ(501u, file.bufferCount);
  EXPECT_EQ(999u, readText(path("b")).size());
  EXPECT_EQ(999u, file.offset);
  // Ten more bytes fit the buffer, so nothing reaches the disk: 501 + 10 = 511. Closing must flush
  // those, giving 999 + 511 = 1510; a record that is never closed would lose them.
  ASSERT_TRUE(CLSFileWrite(&file, bytes.data(), 10));
  EXPECT_EQ(511u, file.bufferCount);
  uint64_t offset = 0;
  ASSERT_TRUE(CLSFileCloseWithOffset(&file, &offset));
  EXPECT_EQ(1510u, offset);
  EXPECT_EQ(1510u, readText(path("b")).size());
}

TEST_F(CLSFileTest, WriteLoopGivesUpAfterFiftyShortWrites) {
  struct Writer {
    int calls = 0;
    ssize_t answer = 1;
  };
  // Has no captures, so that it can convert to a plain function pointer; its state travels through
  // the context pointer instead. It takes at most `answer` bytes per call, and passes a negative
  // answer on unchanged as a failed write.
  auto block = [](void* context, const char*, size_t length) -> ssize_t {
    auto* w = static_cast<Writer*>(context);
    ++w->calls;
    return w->answer < 0 ? w->answer : std::min<ssize_t>(w->answer, static_cast<ssize_t>(length));
  };
  // The limit is on calls, not bytes. At one byte per call, 50 bytes finish exactly on the 50th
  // call and succeed, while 100 bytes are given up after the same 50. An answer of 0 or -1 is not
  // retried: one call and the loop fails.
  struct Case {
    size_t length;
    ssize_t answer;
    bool ok;
    int calls;
  } cases[] = {
      {100, 1, false, 50}, {50, 1, true, 50},  {10, 10, true, 1},
      {10, 0, false, 1},   {10, -1, false, 1},
  };
  for (const auto& c : cases) {
    Writer w;
    w.answer = c.answer;
    std::string bytes(c.length, 'z');
    EXPECT_EQ(c.ok, CLSFileLoopWithWriteBlock(bytes.data(), bytes.size(), block, &w)) << c.length;
    EXPECT_EQ(c.calls, w.calls);
  }
  // A writer answering more than it was given fails at once.
  auto tooMuch = [](void*, const char*, size_t length) -> ssize_t {
    return static_cast<ssize_t>(length) + 1;
  };
  EXPECT_FALSE(CLSFileLoopWithWriteBlock("abc", 3, tooMuch, nullptr));
}

TEST_F(CLSFileTest, OpeningAppendsOrTruncates) {
  std::string p = path("append");
  {
    // The inner scope closes the stream, so the 300 bytes are in the file before it is opened as a
    // record.
    std::ofstream out(p);
    out << std::string(300, 'a');
  }
  CLSFile file;
  ASSERT_TRUE(CLSFileInitWithPath(&file, nullptr, p.c_str(), false));
  // Opening for append starts the offset at the existing size, so the offset remains a position in
  // the whole file: 300 before the write, 301 bytes after it.
  EXPECT_EQ(300u, file.offset);
  EXPECT_TRUE(CLSFileIsOpen(&file));
  CLSFileWrite(&file, "b", 1);
  CLSFileClose(&file);
  EXPECT_FALSE(CLSFileIsOpen(&file));
  EXPECT_EQ(301u, readText(p).size());
  // The same path with append off empties the file at opening, before anything is written.
  ASSERT_TRUE(CLSFileInitWithPathMode(&file, nullptr, p.c_str(), false, false));
  EXPECT_EQ(0u, file.offset);
  CLSFileClose(&file);
  EXPECT_EQ(0u, readText(p).size());
  // The folder "missing" does not exist, and opening a record does not create it.
  EXPECT_FALSE(CLSFileInitWithPath(&file, nullptr, path("missing/x").c_str(), false));
  EXPECT_FALSE(CLSFileInitWithPath(&file, nullptr, nullptr, false));
  EXPECT_FALSE(CLSFileInitWithPath(nullptr, nullptr, p.c_str(), false));
  // A small non-null address stands for a damaged pointer. The call has to turn it down without
  // reading through it, as a read there would crash the test.
  EXPECT_FALSE(CLSFileClose(reinterpret_cast<CLSFile*>(8)));
  EXPECT_FALSE(CLSFileIsOpen(nullptr));
}

TEST_F(CLSFileTest, NumbersAndHexDecoding) {
  // Room for the longest decimal result, the 20 digits of 18446744073709551615, and its
  // terminating zero. Hexadecimal needs at most 16 digits.
  char buffer[21];
  EXPECT_STREQ("0", CLSFileFormatUInt64(buffer, 0, false));
  EXPECT_STREQ("18446744073709551615", CLSFileFormatUInt64(buffer, UINT64_MAX, false));
  EXPECT_STREQ("ffffffffffffffff", CLSFileFormatUInt64(buffer, UINT64_MAX, true));
  EXPECT_STREQ("7f", CLSFileFormatUInt64(buffer, 127, true));
  // The text ends right after its digits whatever the buffer held before.
  memset(buffer, 0x7f, sizeof buffer);
  EXPECT_STREQ("32075", CLSFileFormatUInt64(buffer, 32075, false));
  // Digits are taken in pairs and in either case. A lone last digit is dropped ("4a4" gives only
  // "J"), a pair that is not hex yields nothing, and a decoded zero byte ends the text, so "4a00"
  // also reads as "J".
  struct Case {
    const char* hex;
    std::string text;
  } cases[] = {{"4a4b", "JK"}, {"4a4", "J"}, {"zz", ""}, {"", ""}, {"4A4b", "JK"}, {"4a00", "J"}};
  for (const auto& c : cases) EXPECT_EQ(c.text, CLSFileHexDecodeString(c.hex)) << c.hex;
}

TEST_F(CLSFileTest, ReadingSkipsLinesThatDoNotParse) {
  std::string p = path("r.clsrecord");
  {
    std::ofstream out(p);
    // Three of the five lines are whole objects. "not json" and the last line, cut before its
    // closing quote and line feed, are passed over without failing the read, and the sections that
    // remain keep their order.
    out << "{\"a\":{\"x\":1}}\n{\"b\":2}\nnot json\n{\"c\":[1,2]}\n{\"d\":{\"cut";
  }
  auto sections = CLSFileReadSections(nullptr, p.c_str(), false);
  ASSERT_TRUE(sections);
  ASSERT_EQ(3u, sections->size());
  EXPECT_EQ(1, (*sections)[0]["a"]["x"].asInt64());
  EXPECT_EQ(2, (*sections)[1]["b"].asInt64());
  // A transform that returns an empty Value removes the section from the result, so dropping the
  // one with "b" leaves two of three.
  auto transformed = CLSFileReadSections(nullptr, p.c_str(), false, [](const os::Value& v) {
    return v.getDictionary()->count("b") ? os::Value() : v;
  });
  ASSERT_TRUE(transformed);
  EXPECT_EQ(2u, transformed->size());
  std::string missing = path("gone.clsrecord");
  // A file that cannot be read gives no result at all, which is distinct from an empty list of
  // sections.
  EXPECT_FALSE(CLSFileReadSections(nullptr, missing.c_str(), true));
  EXPECT_FALSE(CLSFileReadSections(nullptr, reinterpret_cast<const char*>(16), false));
}

// Each record kind is looked at for the sections a crash writes into it:
// one that lacks a section the crash always writes is named with every
// section it lacks, in the order the crash writes them; a section the crash
// may go without (the process figures, the executable) is not named alone.
TEST_F(CLSFileTest, EachRecordKindIsCheckedForTheSectionsACrashWritesIntoIt) {
  // The part shared by the signal and exception cases. It lacks the kind's own first section,
  // which each case puts in front or leaves out deliberately.
  const std::string crash =
      "{\"threads\":[]}\n{\"runtime\":{}}\n{\"dispatch_queue_names\":[]}\n"
      "{\"thread_names\":[]}\n{\"process_stats\":{}}\n{\"storage\":{}}\n";
  // `missing` is compared whole and in order, while `says` needs only to occur in the description.
  // process_stats shows the difference: missing alone it is not reported, but it is listed once
  // another section is missing too. In the record cut inside its runtime, the broken line {"runt
  // is 6 bytes, hence the "6 bytes" in the text.
  struct Case {
    const char* what;
    const char* name;
    std::string text;
    std::vector<std::string> missing;
    const char* says;  // in the description ("" for none at all)
  } cases[] = {
      {"a whole signal record", "signal.clsrecord", "{\"signal\":{}}\n" + crash, {}, ""},
      {"a signal record without process figures",
       "signal.clsrecord",
       "{\"signal\":{}}\n{\"threads\":[]}\n{\"runtime\":{}}\n{\"dispatch_queue_names\":[]}\n"
       "{\"thread_names\":[]}\n{\"storage\":{}}\n",
       {},
       ""},
      {"a signal record cut after its threads",
       "signal.clsrecord",
       "{\"signal\":{}}\n{\"threads\":[]}\n",
       {"runtime", "dispatch_queue_names", "thread_names", "process_stats", "storage"},
       "it lacks the sections runtime, dispatch_queue_names, thread_names, process_stats and "
       "storage that a crash writes into it"},
      {"a signal record cut inside its runtime",
       "signal.clsrecord",
       "{\"signal\":{}}\n{\"threads\":[]}\n{\"runt",
       {"runtime", "dispatch_queue_names", "thread_names", "process_stats", "storage"},
       "it is cut short: its last line breaks off after 6 bytes without a line feed; it lacks "
       "the sections runtime,"},
      {"a signal record without its storage",
       "signal.clsrecord",
       "{\"signal\":{}}\n{\"threads\":[]}\n{\"runtime\":{}}\n{\"dispatch_queue_names\":[]}\n"
       "{\"thread_names\":[]}\n{\"process_stats\":{}}\n",
       {"storage"},
       "it lacks the section storage that a crash writes into it"},
      {"a Mach exception record of its own line",
       "mach_exception.clsrecord",
       "{\"mach_exception\":{}}\n",
       {"threads", "runtime", "dispatch_queue_names", "thread_names", "process_stats", "storage"},
       "it lacks the sections threads, runtime,"},
      {"an exception record without its exception",
       "exception.clsrecord",
       crash,
       {"exception"},
       "it lacks the section exception that"},
      {"a signal record of blank lines",
       "signal.clsrecord",
       "\n\n",
       {"signal", "threads", "runtime", "dispatch_queue_names", "thread_names", "process_stats",
        "storage"},
       "it lacks the sections signal, threads,"},
      {"a signal record where nothing reads",
       "signal.clsrecord",
       "garbage\n{[\n",
       {"signal", "threads", "runtime", "dispatch_queue_names", "thread_names", "process_stats",
        "storage"},
       "nothing in it reads as a record section (2 lines)"},
      {"metadata without the executable",
       "metadata.clsrecord",
       "{\"identity\":{}}\n{\"host\":{}}\n{\"application\":{}}\n",
       {},
       ""},
      {"metadata cut after its identity",
       "metadata.clsrecord",
       "{\"identity\":{}}\n",
       {"host", "application", "executable"},
       "it lacks the sections host, application and executable that a crash writes into it"},
      {"images that only unload",
       "binary_images.clsrecord",
       "{\"unload\":{}}\n",
       {"load"},
       "it lacks the section load"},
      {"a log of one line", "log_a.clsrecord", "{\"log\":{}}\n", {}, ""},
      {"a record without a name", "", "{\"x\":{}}\n", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CLSFileRecordDamage damage = CLSFileCheckRecord(c.text, c.name);
    EXPECT_EQ(c.missing, damage.missingSections);
    const std::string said = CLSFileDescribeDamage(damage);
    // An empty expectation needs its own branch, because searching for an empty string succeeds in
    // any text and would let an unexpected description pass.
    if (std::string(c.says).empty()) {
      EXPECT_EQ("", said);
    } else {
      EXPECT_NE(std::string::npos, said.find(c.says)) << said;
    }
    // Where nothing reads, that alone is said.
    if (damage.lines > 0 && damage.unreadable == damage.lines) {
      EXPECT_EQ(std::string::npos, said.find("lacks")) << said;
    }
  }
}

// A link, a FIFO or a folder in a record's place is neither read nor
// written: the reader says what stands there, the writer opens nothing
// (the FIFO is not waited on) and the link's target stays as it was.
TEST_F(CLSFileTest, ALinkAFIFOOrAFolderInARecordsPlaceIsNeitherReadNorWritten) {
  const std::string outside = path("outside.txt");
  std::ofstream(outside, std::ios::binary) << "{\"secret\":1}\n";
  ASSERT_EQ(0, ::symlink(outside.c_str(), path("link.clsrecord").c_str()));
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader or writer that
  // opened it in the ordinary way would hang the test here rather than fail it.
  ASSERT_EQ(0, ::mkfifo(path("fifo.clsrecord").c_str(), 0600));
  ASSERT_TRUE(std::filesystem::create_directory(path("folder.clsrecord")));
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {{"link.clsrecord", "a symbolic link"},
               {"fifo.clsrecord", "a FIFO"},
               {"folder.clsrecord", "a folder"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path(c.name);
    os::ErrorPtr error;
    EXPECT_FALSE(CLSFileReadSections(nullptr, p.c_str(), false, nullptr, &error));
    EXPECT_EQ(c.kind, CLSFileNotRegularKind(error));
    // Both modes matter: append could add to the link's target, and truncation would empty it
    // merely by opening.
    for (bool append : {true, false}) {
      CLSFile file;
      EXPECT_FALSE(CLSFileInitWithPathMode(&file, nullptr, p.c_str(), append, false)) << append;
    }
  }
  EXPECT_EQ("{\"secret\":1}\n", readText(outside));
  // A regular file is written and read as before, and a failure for any
  // other reason has no kind.
  CLSFile file;
  ASSERT_TRUE(
      CLSFileInitWithPathMode(&file, nullptr, path("plain.clsrecord").c_str(), false, false));
  CLSFileWriteSectionStart(&file, "plain");
  CLSFileWriteHashStart(&file);
  CLSFileWriteHashEnd(&file);
  CLSFileWriteSectionEnd(&file);
  CLSFileClose(&file);
  // Opening the finished record again without append shows that the checks on what stands at the
  // path do not get in the way of truncating a regular file.
  ASSERT_TRUE(
      CLSFileInitWithPathMode(&file, nullptr, path("plain.clsrecord").c_str(), false, false));
  EXPECT_EQ(0u, file.offset);
  CLSFileClose(&file);
  EXPECT_EQ(0u, readText(path("plain.clsrecord")).size());
  os::ErrorPtr error;
  EXPECT_FALSE(
      CLSFileReadSections(nullptr, path("absent.clsrecord").c_str(), false, nullptr, &error));
  // The read still reports an error for an absent file; only the kind is empty. Callers can thus
  // tell "something else stands there" from an ordinary failure.
  ASSERT_NE(nullptr, error);
  EXPECT_EQ("", CLSFileNotRegularKind(error));
}

// A record that another name shares as a hard link (a file outside the
// report on the same file system) is neither written, truncated nor read;
// one larger than any the reporter writes is not read at all, though its
// first line (a crash record's time) still is.
TEST_F(CLSFileTest, AHardLinkedOrOversizedRecordIsNeitherWrittenNorReadWhole) {
  const std::string outside = path("outside.txt");
  const std::string secret = "{\"secret\":{\"time\":7}}\n";
  std::ofstream(outside, std::ios::binary) << secret;
  const std::string linked = path("linked.clsrecord");
  // A hard link is a regular file like any other, so looking at the file type cannot reveal it.
  // What gives it away is the link count, which is 2 from here on.
  ASSERT_EQ(0, ::link(outside.c_str(), linked.c_str())) << std::strerror(errno);
  for (bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "truncate");
    CLSFile file;
    // Cleared first so that the EMLINK checked below must come from this call and not from an
    // earlier one.
    errno = 0;
    EXPECT_FALSE(CLSFileInitWithPathMode(&file, nullptr, linked.c_str(), append, false));
    EXPECT_EQ(EMLINK, errno);
  }
  os::ErrorPtr error;
  EXPECT_FALSE(CLSFileReadSections(nullptr, linked.c_str(), false, nullptr, &error));
  EXPECT_EQ("a file with 2 links", CLSFileNotRegularKind(error));
  // The phrase about the report's own file is added for a link count, but the size message further
  // down comes back unchanged, since it already states its reason.
  EXPECT_EQ("a file with 2 links, not a regular file of the report's own",
            CLSFileNotOwnText(CLSFileNotRegularKind(error)));
  EXPECT_FALSE(CLSFileReadFirstSection(linked));
  EXPECT_EQ(secret, readText(outside));

  // Sparse: its first line, then nothing but a hole.
  const std::string huge = path("signal.clsrecord");
  std::ofstream(huge, std::ios::binary) << "{\"signal\":{\"time\":1700000100}}\n{\"threads\":[]}\n";
  // Extending by truncate adds a hole that reads as zero bytes, so the file is one byte over the
  // limit without that much data being written.
  ASSERT_EQ(0, ::truncate(huge.c_str(), static_cast<off_t>(kCLSFileReadLimit) + 1));
  EXPECT_FALSE(CLSFileReadSections(nullptr, huge.c_str(), false, nullptr, &error));
  const std::string kind = CLSFileNotRegularKind(error);
  EXPECT_EQ("a file of " + std::to_string(kCLSFileReadLimit + 1) + " bytes, more than " +
                std::to_string(kCLSFileReadLimit),
            kind);
  EXPECT_EQ(kind, CLSFileNotOwnText(kind));
  // Only the first line is needed here, so the size limit for whole records does not apply. The
  // hard link above was refused by this same call.
  auto first = CLSFileReadFirstSection(huge);
  ASSERT_TRUE(first);
  EXPECT_EQ(1700000100, (*first)["signal"]["time"].asInt64(0));
  // At the bound it is read.
  ASSERT_EQ(0, ::truncate(huge.c_str(), static_cast<off_t>(kCLSFileReadLimit)));
  auto sections = CLSFileReadSections(nullptr, huge.c_str(), false);
  ASSERT_TRUE(sections);
  EXPECT_EQ(2u, sections->size());
}

// The line check reads a record's lines by os::JSON's rules: a line counts
// as readable exactly when os::JSON reads it as one object.
TEST_F(CLSFileTest, TheLineCheckReadsALineAsOSJSONDoes) {
  // The arrays sit inside an object, so these lines are 512 and 513 levels deep. The pair checks
  // that both readers change their answer at the same depth.
  const std::string deep = std::string(511, '[') + std::string(511, ']');
  const std::string tooDeep = std::string(512, '[') + std::string(512, ']');
  // No expected result is listed: os::JSON decides, and the checker has to follow. Lines holding a
  // zero byte are built with an explicit length, because a string made from a plain literal would
  // end at that byte.
  const std::string lines[] = {
      "{\"a\":1}",
      "[1,2]",
      "{\"a\":1} {\"b\":2}",
      "{\"a\":1}  \t\r",
      "\xEF\xBB\xBF{\"a\":1}",
      "{\"a\":1e999}",
      "{\"a\":-1e-999}",
      "{\"a\":18446744073709551616}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\xC3\x28\"}",
      "{\"a\":" + deep + "}",
      "{\"a\":" + tooDeep + "}",
      "{\"a\":[1,]}",
      "{\"a\":\"tab\there\"}",
      "\"text\"",
      "7",
      "{\"a\":nul}",
      "{\"a\":1,\"a\":2}",
      std::string("{\"a\":\"x\0y\"}", 11),
      std::string("{\"a\":1}\0 not read", 17),
      std::string("{\"a\":1\0}", 9),
  };
  auto agree = [](const std::string& line) {
    const bool object = os::JSON::parse(line).isDictionary();
    // The line feed makes this a complete line, so that its content alone is judged and not the
    // lack of an ending.
    const CLSFileRecordDamage damage = CLSFileCheckRecord(line + "\n");
    EXPECT_EQ(1u, damage.lines);
    EXPECT_EQ(object ? 0u : 1u, damage.unreadable);
    return object == (damage.unreadable == 0);
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 40));
    // The returned value can be ignored here, since agree has already recorded any difference
    // through its own expectations.
    agree(line);
  }
  // Lines of a record with bytes changed at random, from an alphabet of
  // what JSON's grammar turns on: both readers agree on every one.
  const std::string seeds[] = {
      "{\"signal\":{\"number\":11,\"code\":-1.5e3,\"name\":\"SIG\\u00e9\\n\"}}",
      "{\"threads\":[{\"stacktrace\":[139637976727552,0],\"crashed\":true,\"x\":null}]}",
      "{\"k\":\"Ã©â¬ð\",\"s\":\"\\ud83d\\ude00\",\"f\":false}",
  };
  static const char kAlphabet[] =
      "{}[]\",:\\/-+.eE0123456789 \t\rtrufalsn\x00\x7f\x80\xbf\xc3\xed\xef\xf4";
  // The explicit size keeps the zero byte in the middle of the alphabet and leaves out only the
  // literal's terminator.
  const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
  // With a fixed seed, and plain remainders instead of library distributions, whose results vary
  // between standard libraries, a failing line comes up again on the next run.
  std::mt19937_64 random(85);
  size_t disagreements = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[random() % std::size(seeds)];
    for (int changes = 1 + static_cast<int>(random() % 3); changes > 0; --changes) {
      // One past the end is a valid place to insert, which lets a line grow at its tail. Replacing
      // and erasing need an existing byte, so for that position they do nothing.
      const size_t at = random() % (line.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          line.insert(at, 1, c);
          break;
        case 1:
          if (at < line.size()) line[at] = c;
          break;
        default:
          if (at < line.size()) line.erase(at, 1);
      }
    }
    // agree expects exactly one counted line. A raw line feed would split the text in two, and an
    // empty line would not be counted, hence the skip that follows.
    line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
    if (line.empty()) continue;
    // The changed line is printed for the first four disagreements only, to keep the output
    // readable if the two readers drift apart broadly.
    if (!agree(line) && ++disagreements < 5) ADD_FAILURE() << "they differ on: " << line;
  }
}

// A record is streamed in pieces of at most kCLSFileStreamPiece bytes, which
// together are the file, and its lines are checked across the pieces: a
// line longer than several pieces reads, a cut last line longer than a
// piece is measured whole. A stop, and a file that holds more than the
// bound, end the reading.
TEST_F(CLSFileTest, AStreamedRecordComesInBoundedPiecesAndIsCheckedAcrossThem) {
  // One line that outgrows three pieces, so its start, middle and end arrive separately. The
  // numbers differ from each other, so pieces lost or swapped would show in the comparison.
  std::string threads = "{\"threads\":[{\"stacktrace\":[";
  for (uint64_t i = 0; threads.size() < 3 * kCLSFileStreamPiece; ++i)
    threads += (i ? "," : "") + std::to_string(139637976727552 + i * 7919);
  threads += "]}]}\n";
  // The opening {"storage":" is 12 bytes, so the cut line is kCLSFileStreamPiece + 17 bytes long
  // and cannot fit a single piece. It has neither a closing quote nor a line feed.
  const std::string cut = "{\"storage\":\"" + std::string(kCLSFileStreamPiece + 5, 'x');
  const std::string text = "{\"signal\":{}}\n" + threads +
                           "{\"runtime\":{}}\n\n{\"dispatch_queue_names\":[]}\n"
                           "{\"thread_names\":[]}\n{\"process_stats\":{}}\n" +
                           cut;
  const std::string p = path("signal.clsrecord");
  std::ofstream(p, std::ios::binary) << text;
  auto file = os::OwnFile::open(p, os::OwnFile::Access::Read);
  ASSERT_TRUE(file.isHere()) << file.reason();

  std::string seen;
  size_t largest = 0;
  size_t pieces = 0;
  CLSFileRecordDamage damage;
  os::ErrorPtr error;
  ASSERT_TRUE(CLSFileStreamRecord(
      *file, kCLSFileReadLimit,
      [&](const uint8_t* bytes, size_t size) {
        seen.append(reinterpret_cast<const char*>(bytes), size);
        largest = std::max(largest, size);
        ++pieces;
        return true;
      },
      &damage, "signal.clsrecord", &error));
  EXPECT_EQ(text, seen);
  EXPECT_LE(largest, kCLSFileStreamPiece);
  EXPECT_GE(pieces, text.size() / kCLSFileStreamPiece);
  // Seven lines have content and the blank fourth one is left out of this count. Positions do
  // include it, so the cut line is number 8. As that line does not read, its storage section
  // counts as missing.
  EXPECT_EQ(7u, damage.lines);
  EXPECT_EQ(1u, damage.unreadable);
  EXPECT_EQ(8u, damage.firstUnreadable);  // the empty line counts
  EXPECT_TRUE(damage.cutLastLine);
  EXPECT_EQ(cut.size(), damage.cutLength);
  EXPECT_EQ(std::vector<std::string>{"storage"}, damage.missingSections);

  size_t given = 0;
  // Returning false from the callback ends the reading after the first piece and makes the whole
  // call fail, so a stop is not mistaken for a complete read. The same open file serves all the
  // calls here, and none depends on where the previous one ended.
  EXPECT_FALSE(CLSFileStreamRecord(*file, kCLSFileReadLimit, [&](const uint8_t*, size_t) {
    ++given;
    return false;
  }));
  EXPECT_EQ(1u, given);

  // A bound one byte below the file's size. The bound is on what is actually read, and the error
  // names the path so that the record can be found.
  EXPECT_FALSE(CLSFileStreamRecord(
      *file, text.size() - 1, [](const uint8_t*, size_t) { return true; }, nullptr, {}, &error));
  ASSERT_TRUE(error);
  EXPECT_NE(std::string::npos, error->localizedDescription().find(p))
      << error->localizedDescription();
  EXPECT_NE(std::string::npos, error->localizedDescription().find("grew past"));

  // The threads are found without reading what follows them: the record
  // is larger than the bound given, its head is not.
  auto section = CLSFileReadSectionWith(*file, "threads", 4 * kCLSFileStreamPiece, &error);
  ASSERT_TRUE(section) << (error ? error->localizedDescription() : "");
  EXPECT_EQ(os::Value(int64_t{139637976727552}),
            (*section)["threads"][size_t{0}]["stacktrace"][size_t{0}]);
  EXPECT_FALSE(CLSFileReadSectionWith(*file, "absent", kCLSFileReadLimit));
}

// Every entry below `folder` (links not followed) with its bytes, or what it
// is when it is not a plain file.
std::map<std::string, std::string> folderSnapshot(const std::filesystem::path& folder) {
  // A map keeps the entries sorted by name, so two snapshots compare equal whatever order the file
  // system lists them in.
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    // Has to come before the folder test: is_directory follows links, so a link to a folder would
    // otherwise be recorded as a folder.
    if (entry.is_symlink())
      entries[name] = "<link>";
    else if (entry.is_directory())
      entries[name] = "<folder>";
    else
      entries[name] = readText(entry.path().string());
  }
  return entries;
}

// Records kept in a folder below the container's root that is not the live
// launch's (a processing report's, an earlier report's) are reached from the
// root, no folder on the way followed: with a folder on the way swapped for a
// symbolic link to a look-alike folder outside, every helper fails and
// nothing outside is made, read, written, renamed or removed; with the real
// folder each one works.
TEST_F(CLSFileTest, ARecordPastALinkedFolderOnTheWayIsNeitherMadeReadRenamedNorRemoved) {
  namespace fs = std::filesystem;
  const fs::path root = os::Container::useTemporaryRoot();
  const fs::path stage = root / "reports";
  const fs::path outside = dir_.path() / "outside";
  // The same key goes into both the incremental and the compacted file. Reading them together must
  // then give one entry, and compacting must leave exactly this text.
  const std::string kv = "{\"kv\":{\"key\":\"6b\",\"value\":\"76\"}}\n";
  // Both trees get the same names and contents, so a helper that followed the link would find all
  // it needs and succeed, which is what the second pass would catch.
  for (const fs::path& top : {stage, outside}) {
    fs::create_directories(top / "L1");
    std::ofstream(top / "L1" / "written.clsrecord", std::ios::binary) << "{\"theirs\":1}\n";
    std::ofstream(top / "L1" / "read.clsrecord", std::ios::binary) << "{\"theirs\":2}\n";
    std::ofstream(top / "L1" / "removed.clsrecord", std::ios::binary) << "{\"theirs\":3}\n";
    std::ofstream(top / "L1" / "sdk.log", std::ios::binary) << "theirs\n";
    std::ofstream(top / "L1" / "user_incremental_kv.clsrecord", std::ios::binary) << kv;
    std::ofstream(top / "L1" / "user_compacted_kv.clsrecord", std::ios::binary) << kv;
  }
  const std::string launch = (stage / "L1").string();
  // Joins plain text and resolves nothing, so the same paths lead to the real folder in the first
  // pass and through the link in the second.
  auto at = [&](const char* name) { return launch + "/" + name; };
  crash_test::startLogging(launch);
  auto* keys = &_clsContext.readonly->logging.userKVStorage;

  // Each action returns true only when it had its effect. They run twice, first on the real folder
  // and then behind the link, so none may keep an open file or other state that would let the
  // second run succeed.
  struct Case {
    const char* what;
    std::function<bool()> act;
  } cases[] = {
      {"a record written",
       [&] {
         CLSFile file;
         if (!CLSFileInitWithPathMode(&file, nullptr, at("written.clsrecord").c_str(), false,
                                      false))
           return false;
         CLSFileWriteSectionStart(&file, "mine");
         CLSFileWriteHashStart(&file);
         CLSFileWriteHashEnd(&file);
         CLSFileWriteSectionEnd(&file);
         return CLSFileClose(&file);
       }},
      {"a record made",
       [&] {
         CLSFile file;
         if (!CLSFileInitWithPathMode(&file, nullptr, at("new.clsrecord").c_str(), true, false))
           return false;
         return CLSFileClose(&file);
       }},
      {"a record read",
       [&] {
         auto sections = CLSFileReadSections(nullptr, at("read.clsrecord").c_str(), true);
         return sections && sections->size() == 1;
       }},
      {"a record removed",
       [&] { return CLSUnlinkIfExists(nullptr, at("removed.clsrecord").c_str()); }},
      {"the SDK log",
       [&] {
         CLSWritableContext* writable = _clsContext.writable;
         // With no descriptor set, the log call has to open the file by its path. It is closed and
         // reset afterwards, because one left from the first pass would still point into the real
         // folder and hide the link from the second.
         writable->sdkLogFd = -1;
         CLSSDKLog(4, "mine\n");
         const bool opened = writable->sdkLogFd >= 0;
         if (opened) ::close(writable->sdkLogFd);
         writable->sdkLogFd = -1;
         return opened;
       }},
      {"the keys read",
       [&] {
         auto entries = CLSUserLoggingGetOrderedKVEntries(keys, true);
         return entries && entries->size() == 1;
       }},
      {"the keys compacted",
       [&] {
         CLSUserLoggingCompactKVEntries(keys);
         // Compaction is judged by the incremental file being gone. Behind the link this looks at
         // the outside copy, which must still exist, so the action then answers false as required.
         return !fs::exists(at("user_incremental_kv.clsrecord"));
       }},
  };

  // The real folder: each works as before.
  for (const Case& c : cases) EXPECT_TRUE(c.act()) << c.what;
  EXPECT_EQ("{\"mine\":{}}\n", readText(at("written.clsrecord")));
  EXPECT_TRUE(fs::exists(at("new.clsrecord")));
  EXPECT_FALSE(fs::exists(at("removed.clsrecord")));
  // The log is appended to and not replaced, so the earlier line stays in front.
  EXPECT_EQ("theirs\nmine\n", readText(at("sdk.log")));
  EXPECT_EQ(kv, readText(at("user_compacted_kv.clsrecord")));

  // The folder on the way swapped for a link to the look-alike outside.
  fs::rename(stage, root / "reports.real");
  ASSERT_EQ(0, ::symlink(outside.c_str(), stage.c_str())) << std::strerror(errno);
  const auto before = folderSnapshot(outside);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever the failing helpers print to stderr is captured and thrown away. Each capture has
    // to be ended before the next one begins, so nothing between the two calls may leave the loop.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(c.act());
    testing::internal::GetCapturedStderr();
    // Compared after every action, so that a change outside is reported under the action that
    // caused it.
    EXPECT_EQ(before, folderSnapshot(outside));
  }
  errno = 0;
  EXPECT_FALSE(CLSUnlinkIfExists(nullptr, at("removed.clsrecord").c_str()));
  // ELOOP shows that the link itself was the reason. The file does exist behind it, so a helper
  // that followed the link would have removed it instead.
  EXPECT_EQ(ELOOP, errno);
  os::ErrorPtr error;
  EXPECT_FALSE(CLSFileReadSections(nullptr, at("read.clsrecord").c_str(), false, nullptr, &error));
  EXPECT_EQ(ELOOP, os::posixCode(error));
  // The error names the folder that turned out to be a link, not the record that was asked for.
  EXPECT_EQ(stage.string(), os::filePath(error));
  EXPECT_EQ(-1, _clsContext.writable->sdkLogFd);
  // Removes only the link; the folder it points to keeps its contents.
  fs::remove(stage);
}
