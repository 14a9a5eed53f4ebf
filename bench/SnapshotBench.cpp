// Plain value -> database node tree -> plain value, against the JSON
// library's own parse and write of the same text (1 MB and 10 MB documents).
//
// bench-deps: rudivoze_database os_foundation
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"
#include "os/foundation/JSON.h"

namespace {

// A document of user-like records of about `bytes` bytes of JSON text.
std::string makeDocument(size_t bytes) {
  // A linear congruential generator with a fixed seed, so repeated runs of one build measure the
  // same text. The shift drops the low bits, which have short periods modulo 2^64, and keeps the
  // upper 31.
  uint64_t seed = 42;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  os::Dictionary users;
  std::string text;
  // The size is judged by text, which is rewritten only after each 1,000 records (i = 999, 1999,
  // ...). The record count is thus a multiple of 1,000, and the result can run past the requested
  // size.
  for (int i = 0; text.size() < bytes; ++i) {
    os::Dictionary user;
    user["name"] =
        os::Value(std::string(words[next(8)]) + " " + words[next(8)] + std::to_string(i));
    user["age"] = os::Value(static_cast<int64_t>(18 + next(70)));
    user["score"] = os::Value(static_cast<double>(next(1000000)) / 1000.0);
    user["active"] = os::Value(next(2) == 0);
    os::Array tags;
    // n is drawn once, before the first pass, and gives 0 to 4 tags; next(5) in the condition
    // would draw a new limit on every pass.
    for (uint64_t t = 0, n = next(5); t < n; ++t) tags.push_back(os::Value(words[next(8)]));
    user["tags"] = os::Value(std::move(tags));
    os::Dictionary address;
    address["city"] = os::Value(words[next(8)]);
    address["zip"] = os::Value(std::to_string(10000 + next(89999)));
    user["address"] = os::Value(std::move(address));
    users["user" + std::to_string(i)] = os::Value(std::move(user));
    if (i % 1000 == 999) text = os::JSON::write(os::Value(users));
  }
  return os::JSON::write(os::Value(os::Dictionary{{"users", os::Value(std::move(users))}}));
}

// The first call builds both texts, whichever is asked for, and they live until exit, so the
// references stay valid. Any argument other than 1 gets the 10 MB text.
const std::string& document(int64_t megabytes) {
  static std::string one = makeDocument(1 << 20);
  static std::string ten = makeDocument(10 << 20);
  return megabytes == 1 ? one : ten;
}

void BM_JsonLibraryParse(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  // The result is a temporary, so the time includes freeing it.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_JsonLibraryWrite(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  nlohmann::json json = nlohmann::json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(json.dump());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ValueToNode(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  os::Value value = os::JSON::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(FSnapshotUtilities::nodeFrom(value));
  // The rate counts bytes of JSON text, not of the value or node, so it compares directly with the
  // JSON library's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NodeToValue(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  // Parsing and building the node stay outside the loop; only val() is timed.
  FNodePtr node = FSnapshotUtilities::nodeFrom(os::JSON::parse(text));
  for (auto _ : state) benchmark::DoNotOptimize(node->val());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_JsonLibraryParse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValueToNode)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonLibraryWrite)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeToValue)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
