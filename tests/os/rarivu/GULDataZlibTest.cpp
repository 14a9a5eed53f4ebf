/*
 * Checks gzip packing and unpacking in three ways: a round trip through both functions, an
 * exchange in each direction with python's gzip module, and broken streams that must be refused.
 * The exchange matters because a round trip alone would also pass if both functions shared the
 * same mistake.
 */
#include <gtest/gtest.h>

#include <string>

#include "os/rarivu/GULDataZlib.h"
#include "tests/support/ExternalTool.h"

namespace {

os::Data bytes(std::string_view s) {
  return os::Data(s.begin(), s.end());
}

TEST(GULDataZlibTest, WhatOneWritesTheOtherReadsBack) {
  std::string large;
  // The bytes run through values 0 to 250 in a pattern that repeats every 251 bytes. The largest
  // product, 199999 * 7919, still fits a 32-bit int; a much larger count would overflow.
  for (int i = 0; i < 200000; ++i) large += static_cast<char>((i * 7919) % 251);
  for (const std::string& text : {std::string(), std::string("measurement bundle"), large}) {
    SCOPED_TRACE(text.size());
    os::ErrorPtr error;
    os::Data packed = gul_dataByGzippingData(bytes(text), &error);
    ASSERT_EQ(error, nullptr);
    // A gzip member has a 10-byte header and an 8-byte trailer, so even empty text packs to at
    // least 18 bytes.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed[0], 0x1f);
    EXPECT_EQ(packed[1], 0x8b);
    EXPECT_EQ(gul_dataByInflatingGzippedData(packed, &error), bytes(text));
    EXPECT_EQ(error, nullptr);
  }
}

TEST(GULDataZlibTest, AnIndependentGzipAgrees) {
  const std::string text = "the same bytes, read by gzip\n";
  os::Data packed = gul_dataByGzippingData(bytes(text), nullptr);
  // python's gzip reads ours...
  auto r = morvi_test::runTool(
      {"/usr/bin/python3", "-c",
       "import gzip,sys; sys.stdout.buffer.write("
       "gzip.decompress(sys.stdin.buffer.read()))"},
      std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()));
  ASSERT_EQ(r.exitCode(), 0);
  EXPECT_EQ(r.output, text);
  // ... and we read its, two members in a row included.
  auto g =
      morvi_test::runTool({"/usr/bin/python3", "-c",
                           "import gzip,sys; d=sys.stdin.buffer.read();"
                           "sys.stdout.buffer.write(gzip.compress(d[:5])+gzip.compress(d[5:]))"},
                          text);
  ASSERT_EQ(g.exitCode(), 0);
  os::ErrorPtr error;
  EXPECT_EQ(gul_dataByInflatingGzippedData(bytes(g.output), &error), bytes(text));
  EXPECT_EQ(error, nullptr);
}

TEST(GULDataZlibTest, BadStreamsFailWithAnError) {
  const os::Data good = gul_dataByGzippingData(bytes("payload payload payload"), nullptr);
  // Six of the eight trailer bytes go, so the checksum and length can't be read in full although
  // the compressed data is all there.
  os::Data truncated(good.begin(), good.end() - 6);
  os::Data damaged = good;
  damaged[good.size() / 2] ^= 0xFF;
  os::Data trailing = good;
  trailing.push_back('x');
  // Empty input is an error here, unlike the packed form of empty text, which the round trip
  // accepts.
  for (const os::Data& bad : {os::Data{}, bytes("not gzip"), truncated, damaged, trailing}) {
    // Declared afresh for each stream, so an error left by the one before can't satisfy the check.
    os::ErrorPtr error;
    EXPECT_TRUE(gul_dataByInflatingGzippedData(bad, &error).empty());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, kGULZlibErrorDomain);
  }
  EXPECT_TRUE(gul_dataByInflatingGzippedData(bytes("x"), nullptr).empty());  // no out-parameter
}

}  // namespace
