/*
 * Feeds the frame reader bytes built by the frame writer or written by hand, and compares the
 * delegate calls, in order, with an expected list. frame() builds the input, Recorder turns a call
 * into one string, and readAll() joins the two, so a reader case is just bytes and strings. The
 * writer tests at the end look at the bytes themselves: header length, mask key, masked body, and
 * whether keys repeat, even across a fork.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "Rudivoze/Database/realtime/FSRFrameReader.h"
#include "Rudivoze/Database/realtime/FSRFrameWriter.h"

namespace {

struct Recorder : FSRFrameReader::Delegate {
  std::vector<std::string> events;
  void onMessage(bool isText, std::string payload) override {
    events.push_back((isText ? "text:" : "binary:") + payload);
  }
  void onControlFrame(uint8_t opcode, std::string payload) override {
    events.push_back("control" + std::to_string(opcode) + ":" + payload);
  }
  void onProtocolError(int code, std::string reason) override {
    events.push_back("error" + std::to_string(code) + ":" + reason);
  }
};

// With fin false the frame leaves its message open, and a later frame with opcode 0 has to carry
// it on. Results can be joined with + into one stream.
std::string frame(uint8_t opcode, const std::string& payload, bool fin = true) {
  std::string out;
  FSRFrameWriter::appendUnmaskedFrame(out, opcode, payload, fin);
  return out;
}

// Feeds the bytes whole, and again one byte at a time: both must give the
// same events.
std::vector<std::string> readAll(const std::string& bytes, size_t max = 1 << 20,
                                 bool acceptMasked = false) {
  Recorder whole, split;
  // Each run needs its own reader, because a reader keeps state between consume() calls, such as a
  // half-read header or an unfinished message.
  FSRFrameReader a(&whole, max, acceptMasked), b(&split, max, acceptMasked);
  a.consume(bytes);
  for (char c : bytes) b.consume(std::string(1, c));
  EXPECT_EQ(whole.events, split.events);
  return whole.events;
}

TEST(FSRFrameReaderTest, MessagesAndControlFramesInEveryLayout) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> events;
  };
  // 70000 is above 65535, the most a 16-bit length can state, so this payload needs the 64-bit
  // form.
  const std::string big(70000, 'b');
  const std::string euro = "\xE2\x82\xAC";
  // Literals holding a NUL byte need an explicit length, or they would end early. In the masked
  // case 0x81 0x81 is a final text frame with the mask bit and length 1; four key bytes follow,
  // and 0x60 is 'a' (0x61) XOR the first key byte 0x01.
  std::vector<Case> cases = {
      {"short text", frame(1, "hello"), {"text:hello"}},
      {"binary", frame(2, std::string("\x00\xFF", 2)), {std::string("binary:\x00\xFF", 9)}},
      {"16-bit length", frame(1, std::string(300, 'a')), {"text:" + std::string(300, 'a')}},
      {"64-bit length", frame(2, big), {"binary:" + big}},
      {"three fragments",
       frame(1, "ab", false) + frame(0, "cd", false) + frame(0, "ef"),
       {"text:abcdef"}},
      {"ping between fragments",
       frame(1, "ab", false) + frame(9, "p") + frame(0, "cd"),
       {"control9:p", "text:abcd"}},
      {"fragments split a character",
       frame(1, "x" + euro.substr(0, 1), false) + frame(0, euro.substr(1)),
       {"text:x" + euro}},
      {"empty text", frame(1, ""), {"text:"}},
      {"ping of 125 bytes", frame(9, std::string(125, 'p')), {"control9:" + std::string(125, 'p')}},
      {"close", frame(8, "\x03\xE8"), {"control8:\x03\xE8"}},
      {"ping of 126 bytes",
       frame(9, std::string(126, 'p')),
       {"error1002:Control frames cannot have payloads larger than 126 bytes"}},
      {"fragmented ping",
       frame(9, "p", false),
       {"error1002:Fragmented control frames not allowed"}},
      {"continuation without message", frame(0, "x"), {"error1002:cannot continue a message"}},
      {"new message inside a message",
       frame(1, "a", false) + frame(1, "b"),
       {"error1002:all data frames after the initial data frame must have opcode 0"}},
      {"rsv bits", std::string("\xC1\x00", 2), {"error1002:Server used RSV bits"}},
      {"unknown opcode", frame(3, "x"), {"error1002:Unknown opcode 3"}},
      {"masked frame",
       std::string("\x81\x81\x01\x02\x03\x04\x60", 7),
       {"error1002:Client must receive unmasked data"}},
      {"invalid byte C0", frame(1, "a\xC0\x80"), {"error1007:Text frames must be valid UTF-8"}},
      {"invalid byte FF", frame(1, "\xFF"), {"error1007:Text frames must be valid UTF-8"}},
      {"surrogate code point",
       frame(1, "\xED\xA0\x80"),
       {"error1007:Text frames must be valid UTF-8"}},
      {"truncated character at the end",
       frame(1, "a\xE2\x82"),
       {"error1007:Text frames must be valid UTF-8"}},
      {"nothing after an error", frame(3, "x") + frame(1, "after"), {"error1002:Unknown opcode 3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.bytes), c.events);
  }
}

TEST(FSRFrameReaderTest, OversizedFrameAndMessageFailBeforeBuffering) {
  // A header announcing 2^62 bytes: refused on the header alone.
  std::string huge("\x81\x7F\x40\x00\x00\x00\x00\x00\x00\x00", 10);
  EXPECT_EQ(readAll(huge, 1024), std::vector<std::string>{"error1009:Message too big"});
  // Fragments that each fit but together pass the cap.
  std::string parts = frame(2, std::string(600, 'a'), false) + frame(0, std::string(600, 'b'));
  // 600 is under the cap of 1024 but 600 + 600 = 1200 is not, so the total has to be kept across
  // fragments.
  EXPECT_EQ(readAll(parts, 1024), std::vector<std::string>{"error1009:Message too big"});
  // Exactly the cap is fine.
  EXPECT_EQ(readAll(frame(2, std::string(1024, 'c')), 1024),
            std::vector<std::string>{"binary:" + std::string(1024, 'c')});
}

TEST(FSRFrameReaderTest, MaskedFramesWhenAccepted) {
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  std::string bytes;
  std::string payload(1000, 'm');
  // Letters that change from byte to byte show a lost or swapped byte, which a run of equal ones
  // could hide.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char('a' + i % 26);
  FSRFrameWriter::appendFrame(bytes, 1, payload, key);
  // In the byte-by-byte run the reader has to remember its place in the four-byte key from one
  // call to the next.
  EXPECT_EQ(readAll(bytes, 1 << 20, true), std::vector<std::string>{"text:" + payload});
}

TEST(FSRFrameWriterTest, HeaderSizesAndMasking) {
  struct Case {
    size_t length;
    size_t headerBytes;
  };
  // The lengths sit on both sides of each limit: up to 125 fits the second header byte, up to
  // 65535 takes two more bytes (2 + 2 = 4), and above that eight more (2 + 8 = 10).
  for (Case c : {Case{0, 2}, Case{125, 2}, Case{126, 4}, Case{65535, 4}, Case{65536, 10}}) {
    SCOPED_TRACE(c.length);
    std::string out;
    FSRFrameWriter::appendFrame(out, 1, std::string(c.length, 'z'));
    ASSERT_EQ(out.size(), c.headerBytes + 4 + c.length);
    EXPECT_EQ(uint8_t(out[0]), 0x81);         // final text frame
    EXPECT_EQ(uint8_t(out[1]) & 0x80, 0x80);  // masked
    // Unmasking with the key that follows the header gives the payload back.
    const uint8_t* key = reinterpret_cast<const uint8_t*>(out.data()) + c.headerBytes;
    std::string body = out.substr(c.headerBytes + 4);
    // Masking is an XOR, so applying the same key a second time undoes it.
    FSRFrameWriter::applyMask(reinterpret_cast<uint8_t*>(body.data()), body.size(), key);
    EXPECT_EQ(body, std::string(c.length, 'z'));
  }
  // A fresh key for every frame.
  std::string a, b;
  FSRFrameWriter::appendFrame(a, 1, "same");
  FSRFrameWriter::appendFrame(b, 1, "same");
  // A four-byte payload has a two-byte header, so the key is at offsets 2 to 5.
  EXPECT_NE(a.substr(2, 4), b.substr(2, 4));
}

// Keys are drawn from the random source in batches: across batch ends every
// frame still gets a key of its own, and a forked child never sends the key
// its parent sends next.
TEST(FSRFrameWriterTest, KeysStayFreshAcrossBatchesAndAFork) {
  auto nextKey = [] {
    std::string out;
    FSRFrameWriter::appendFrame(out, 1, "k");
    return out.substr(2, 4);
  };
  std::set<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.insert(nextKey());
  // The set drops duplicates, so one repeated key would leave fewer than 300.
  EXPECT_EQ(keys.size(), 300u);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child starts with a copy of the parent's memory, including any keys drawn but not yet
  // used.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string key = nextKey();
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent,
    // so the child prints no test output of its own.
    _exit(write(fds[1], key.data(), key.size()) == 4 ? 0 : 1);
  }
  // With the parent's write end closed, the read below returns 0 instead of blocking if the child
  // dies without writing.
  close(fds[1]);
  const std::string parentKey = nextKey();
  char childKey[4];
  EXPECT_EQ(read(fds[0], childKey, 4), 4);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(std::string(childKey, 4), parentKey);
}

}  // namespace
