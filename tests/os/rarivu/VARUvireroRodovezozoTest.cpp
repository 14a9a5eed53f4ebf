/*
 * Checks a string-keyed store of os::Value from one thread, where a null value removes its key,
 * and then from four threads that write and read it together.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "os/rarivu/VARUvireroRodovezozo.h"

namespace {

TEST(VARUvireroRodovezozoTest, KeyedAccess) {
  VARUvireroRodovezozo d;
  EXPECT_TRUE(d["missing"].isNull());
  d.setObject(os::Value("text"), "k");
  d.setObject(os::Value(5), "n");
  EXPECT_EQ(d["k"], os::Value("text"));
  EXPECT_EQ(d.count(), 2u);
  d.setObject(os::Value(), "k");  // Null removes
  EXPECT_EQ(d.count(), 1u);
  EXPECT_EQ(d.dictionary(), (os::Dictionary{{"n", os::Value(5)}}));
  d.removeAllObjects();
  EXPECT_EQ(d.count(), 0u);
}

TEST(VARUvireroRodovezozoTest, ReadersAndWritersAtOnce) {
  VARUvireroRodovezozo d;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&d, t] {
      for (int i = 0; i < 2000; ++i) {
        // The remainder keeps keys within k0 to k49 for all four threads, so 8000 writes end as 50
        // entries.
        const std::string key = "k" + std::to_string(i % 50);
        d.setObject(os::Value(int64_t{t} * 100000 + i), key);
        os::Value v = d[key];
        // Another thread may have overwritten the key, so just the kind is checked.
        EXPECT_TRUE(v.isInteger());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(d.count(), 50u);
}

}  // namespace
