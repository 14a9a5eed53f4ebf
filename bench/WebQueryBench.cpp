// Parsing the query strings of web sign-in callbacks
// (FIRAuthWebUtils::dictionaryWithHttpArgumentsString: split at "&" and the
// first "=", unescape "+" and percent escapes, the first occurrence of a
// name kept) against a plain split loop over the same text into the same
// kind of map, without unescaping: the reference. Sizes of 10, 100 and 1,000
// pairs; the items counter is pairs, so the time per pair can be compared
// across sizes.
//
// bench-deps: auth
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "auth/FIRAuthWebUtils.h"

namespace {

std::string makeQuery(int pairs) {
  std::string out;
  for (int i = 0; i < pairs; ++i) {
    if (i) out += '&';
    out += "name" + std::to_string(i) + "=value+" + std::to_string(i * 7919) + "%2Cpart%20two";
  }
  return out;
}

std::map<std::string, std::string> plainSplit(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      size_t eq = text.find('=', start);
      if (eq == std::string::npos || eq > end) {
        out.emplace(text.substr(start, end - start), std::string());
      } else {
        out.emplace(text.substr(start, eq - start), text.substr(eq + 1, end - eq - 1));
      }
    }
    start = end + 1;
  }
  return out;
}

void BM_PlainSplit(benchmark::State& state) {
  std::string query = makeQuery(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(plainSplit(query));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DictionaryWithHttpArguments(benchmark::State& state) {
  std::string query = makeQuery(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(FIRAuthWebUtils::dictionaryWithHttpArgumentsString(query));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_PlainSplit)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_DictionaryWithHttpArguments)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
