/*
 * Checks that a Variable gives a new subscriber its current value, publishes each set before
 * setValue returns, and shares its state between copies.
 */
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "os/rx/DisposeBag.h"
#include "os/rx/Variable.h"

namespace os::rx {
namespace {

using Sample = std::tuple<double, double, double>;

TEST(VariableTest, ReplaysCurrentAndPublishesEverySetEvenIfEqual) {
  Variable<Sample> variable(Sample{0, 0, 0});
  variable.setValue(Sample{0.1, 0.2, 0.3});
  std::vector<Sample> got;
  DisposeBag bag;
  variable.subscribe([&](const Sample& s) { got.push_back(s); }).disposed(bag);
  variable.setValue(Sample{0.1, 0.2, 0.3});
  variable.setValue(Sample{1, 1, 1});
  // The first entry is the replay on subscribing, the second the equal set, which is not filtered
  // out; the initial zeros were replaced earlier.
  EXPECT_EQ(got, (std::vector<Sample>{{0.1, 0.2, 0.3}, {0.1, 0.2, 0.3}, {1, 1, 1}}));
  EXPECT_EQ(variable.value(), (Sample{1, 1, 1}));
}

TEST(VariableTest, SetPublishesBeforeReturning) {
  // The store counts its list in a subscription and reads the count right
  // after setting the list.
  Variable<std::vector<int>> list({});
  // Neither list has 99 elements, so reading 0 below proves that subscribing ran the handler.
  size_t count = 99;
  DisposeBag bag;
  list.subscribe([&](const std::vector<int>& l) { count = l.size(); }).disposed(bag);
  EXPECT_EQ(count, 0u);
  list.setValue({1, 2, 3});
  EXPECT_EQ(count, 3u);
}

TEST(VariableTest, CopiesShareOneVariable) {
  Variable<int> a(1);
  Variable<int> b = a;
  b.setValue(2);
  EXPECT_EQ(a.value(), 2);
}

}  // namespace
}  // namespace os::rx
