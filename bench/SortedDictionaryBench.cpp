// The persistent sorted dictionary against std::map, at 10 (array form),
// 1,000 and 1,000,000 entries (tree form). Keys are short strings, values
// shared pointers, as in the node model; both sides use the same three-way
// string order.
//
// Reading the figures: Get is a lookup of a present key. Insert adds a new
// key and drops the result again so the size stays put: for std::map an
// insert followed by an erase of the inserted node, for the dictionary a new
// version (path copy) that is then released. Remove is the mirror image.
// Iterate walks all entries in order (per entry). The *Fn variants use the
// std::function comparator that the node model passes.
//
// bench-deps: rudivoze_database
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Rudivoze/Database/collections/FImmutableSortedDictionary.h"

namespace {

using Value = std::shared_ptr<const int>;

struct StringOrder {
  int operator()(const std::string& a, const std::string& b) const {
    int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
};
struct StringLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return StringOrder()(a, b) < 0;
  }
};

using Map = std::map<std::string, Value, StringLess>;
using Dict = FImmutableSortedDictionary<std::string, Value, StringOrder>;
using DictFn = FImmutableSortedDictionary<std::string, Value>;

std::string key(uint32_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%07u", i);
  return buf;
}

// Present keys (even numbers) in a random order, and absent ones (odd), each
// with a value object of its own, as a node's children have.
struct Data {
  std::vector<std::string> present;
  std::vector<Value> values;
  std::vector<std::string> absent;
  std::vector<Value> absentValues;
  explicit Data(size_t n) {
    std::mt19937 rng(42);
    std::vector<uint32_t> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i * 2);
    std::shuffle(ids.begin(), ids.end(), rng);
    for (uint32_t id : ids) {
      present.push_back(key(id));
      values.push_back(std::make_shared<const int>(static_cast<int>(id)));
    }
    std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t i = 0; i < std::min<size_t>(n, 4096); ++i) {
      absent.push_back(key(ids[i] + 1));
      absentValues.push_back(std::make_shared<const int>(static_cast<int>(ids[i] + 1)));
    }
  }
};

const Data& data(size_t n) {
  static std::map<size_t, std::unique_ptr<Data>> cache;
  auto& d = cache[n];
  if (!d) d = std::make_unique<Data>(n);
  return *d;
}

Map makeMap(const Data& d) {
  Map m;
  for (size_t i = 0; i < d.present.size(); ++i) m.emplace(d.present[i], d.values[i]);
  return m;
}
template <class D>
D makeDict(const Data& data, typename D::Comparator cmp) {
  D d(cmp);
  for (size_t i = 0; i < data.present.size(); ++i) {
    d = std::move(d).insertKey(data.present[i], data.values[i]);
  }
  return d;
}
DictFn::Comparator fnOrder() {
  return StringOrder();
}

// ---- get ----

void BM_MapGet(benchmark::State& state) {
  const Data& d = data(state.range(0));
  Map m = makeMap(d);
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.find(d.present[i]);
    benchmark::DoNotOptimize(it);
    if (++i == d.present.size()) i = 0;
  }
}
template <class D>
void dictGet(benchmark::State& state, typename D::Comparator cmp) {
  const Data& d = data(state.range(0));
  D dict = makeDict<D>(d, cmp);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dict.get(d.present[i]));
    if (++i == d.present.size()) i = 0;
  }
}
void BM_DictGet(benchmark::State& state) {
  dictGet<Dict>(state, StringOrder());
}
void BM_DictGetFn(benchmark::State& state) {
  dictGet<DictFn>(state, fnOrder());
}

// ---- insert ----

void BM_MapInsert(benchmark::State& state) {
  const Data& d = data(state.range(0));
  Map m = makeMap(d);
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.emplace(d.absent[i], d.absentValues[i]).first;
    benchmark::DoNotOptimize(it);
    m.erase(it);
    if (++i == d.absent.size()) i = 0;
  }
}
template <class D>
void dictInsert(benchmark::State& state, typename D::Comparator cmp) {
  const Data& d = data(state.range(0));
  D dict = makeDict<D>(d, cmp);
  size_t i = 0;
  for (auto _ : state) {
    D next = dict.insertKey(d.absent[i], d.absentValues[i]);
    benchmark::DoNotOptimize(next);
    if (++i == d.absent.size()) i = 0;
  }
}
void BM_DictInsert(benchmark::State& state) {
  dictInsert<Dict>(state, StringOrder());
}
void BM_DictInsertFn(benchmark::State& state) {
  dictInsert<DictFn>(state, fnOrder());
}

// ---- remove ----

void BM_MapRemove(benchmark::State& state) {
  const Data& d = data(state.range(0));
  Map m = makeMap(d);
  size_t i = 0;
  for (auto _ : state) {
    auto it = m.find(d.present[i]);
    auto next = m.erase(it);
    m.emplace_hint(next, d.present[i], d.values[i]);
    if (++i == d.present.size()) i = 0;
  }
}
void BM_DictRemove(benchmark::State& state) {
  const Data& d = data(state.range(0));
  Dict dict = makeDict<Dict>(d, StringOrder());
  size_t i = 0;
  for (auto _ : state) {
    Dict next = dict.removeKey(d.present[i]);
    benchmark::DoNotOptimize(next);
    if (++i == d.present.size()) i = 0;
  }
}

// ---- in-order iteration (items = entries) ----

void BM_MapIterate(benchmark::State& state) {
  Map m = makeMap(data(state.range(0)));
  for (auto _ : state) {
    size_t sum = 0;
    for (auto& [k, v] : m) sum += k.size() + (v ? 1 : 0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * m.size());
}
void BM_DictIterate(benchmark::State& state) {
  Dict dict = makeDict<Dict>(data(state.range(0)), StringOrder());
  for (auto _ : state) {
    size_t sum = 0;
    dict.enumerateKeysAndObjectsUsingBlock(
        [&](const std::string& k, const Value& v, bool*) { sum += k.size() + (v ? 1 : 0); });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * dict.count());
}
void BM_DictIterateEnumerator(benchmark::State& state) {
  Dict dict = makeDict<Dict>(data(state.range(0)), StringOrder());
  for (auto _ : state) {
    size_t sum = 0;
    auto e = dict.keyEnumerator();
    while (const std::string* k = e.nextObject()) sum += k->size() + (*e.currentValue() ? 1 : 0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * dict.count());
}

#define SIZES Arg(10)->Arg(1000)->Arg(1000000)
BENCHMARK(BM_MapGet)->SIZES;
BENCHMARK(BM_DictGet)->SIZES;
BENCHMARK(BM_DictGetFn)->SIZES;
BENCHMARK(BM_MapInsert)->SIZES;
BENCHMARK(BM_DictInsert)->SIZES;
BENCHMARK(BM_DictInsertFn)->SIZES;
BENCHMARK(BM_MapRemove)->SIZES;
BENCHMARK(BM_DictRemove)->SIZES;
BENCHMARK(BM_MapIterate)->SIZES;
BENCHMARK(BM_DictIterate)->SIZES;
BENCHMARK(BM_DictIterateEnumerator)->SIZES;

}  // namespace
