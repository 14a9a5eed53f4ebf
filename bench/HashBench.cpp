// The data hash of a large node tree against raw SHA-1 over the same bytes:
// the texts the hash rules feed into the digests, collected beforehand.
//  - BM_RawSha1PerNodeTexts digests them one by one, as the rules require
//    (one digest per node): the same bytes, digests and SHA-1 blocks as
//    BM_DataHash, without the tree walk and text building. This is the
//    reference the data hash is measured against.
//  - BM_RawSha1SameBytes digests them concatenated, in one pass. Every digest
//    pads its text to whole 64-byte blocks, so this needs fewer SHA-1 blocks
//    than any per-node hashing can: a lower bound, not a reachable target
//    (the "blocks" counter shows the difference).
//
// bench-deps: rudivoze_database os_foundation crypto
#include <benchmark/benchmark.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "Rudivoze/Database/snapshot/FChildrenNode.h"
#include "Rudivoze/Database/snapshot/FIndex.h"
#include "Rudivoze/Database/snapshot/FLeafNode.h"
#include "Rudivoze/Database/snapshot/FSnapshotUtilities.h"

namespace {

// Records with string, number and boolean fields; `text` sets how long the
// strings are (short ones make per-node cost dominate).
os::Value makeTree(int records, size_t text) {
  uint64_t seed = 7;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % n;
  };
  os::Dictionary root;
  for (int i = 0; i < records; ++i) {
    os::Dictionary r;
    r["title"] =
        os::Value(std::string(text, static_cast<char>('a' + next(26))) + std::to_string(i));
    r["body"] = os::Value(std::string(text * 3, static_cast<char>('a' + next(26))));
    r["count"] = os::Value(static_cast<int64_t>(next(100000)));
    r["done"] = os::Value(next(2) == 0);
    if (i % 10 == 0) r[".priority"] = os::Value(static_cast<int64_t>(next(100)));
    std::string name(1, 'r');  // appended: GCC 12 warns on "r" + a temporary string
    name += std::to_string(i);
    root[name] = os::Value(std::move(r));
  }
  return os::Value(std::move(root));
}

// Every text the data hash digests, one per node, in any order (the
// references' input).
void collectTexts(const FNode& node, std::vector<std::string>& texts) {
  if (node.isEmpty()) return;
  std::string out;
  if (node.isLeafNode()) {
    FSnapshotUtilities::appendHashRepresentationForLeafNode(static_cast<const FLeafNode&>(node),
                                                            out, 0);
    texts.push_back(std::move(out));
    return;
  }
  const FNodePtr& priority = node.priorityRef();
  if (!priority->isEmpty()) {
    out += "priority:";
    FSnapshotUtilities::appendHashRepresentationForLeafNode(
        static_cast<const FLeafNode&>(*priority), out, 0);
    out += ':';
  }
  node.enumerateChildrenUsingBlock([&](const std::string& key, const FNodePtr& child, bool*) {
    out += ':';
    out += key;
    out += ':';
    out += child->dataHash();
  });
  texts.push_back(std::move(out));
  node.enumerateChildrenUsingBlock(
      [&](const std::string&, const FNodePtr& child, bool*) { collectTexts(*child, texts); });
}

std::vector<std::string> textsOf(const os::Value& value) {
  FNodePtr node = FSnapshotUtilities::nodeFrom(value);
  (void)node->dataHash();
  std::vector<std::string> texts;
  collectTexts(*node, texts);
  return texts;
}

// SHA-1 compression blocks of one digest of `bytes` bytes (padding adds 0x80
// and the 8-byte length, rounded up to whole 64-byte blocks).
double blocksOf(size_t bytes) {
  return static_cast<double>((bytes + 8) / 64 + 1);
}

double perNodeBlocks(const std::vector<std::string>& texts) {
  double blocks = 0;
  for (const auto& text : texts) blocks += blocksOf(text.size());
  return blocks;
}

// The direct SHA-1 calls, as the node hashes use them.
struct Sha1 {
  void digest(const std::string& bytes, unsigned char out[20]) {
    SHA_CTX context;
    SHA1_Init(&context);
    SHA1_Update(&context, bytes.data(), bytes.size());
    SHA1_Final(out, &context);
  }
};

void BM_DataHash(benchmark::State& state) {
  os::Value value = makeTree(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::vector<std::string> texts = textsOf(value);
  size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  state.SetLabel("node data hash (one digest per node)");
  state.counters["blocks"] = perNodeBlocks(texts);
  for (auto _ : state) {
    state.PauseTiming();
    FNodePtr node = FSnapshotUtilities::nodeFrom(value);  // hashes are cached: start fresh
    state.ResumeTiming();
    benchmark::DoNotOptimize(node->dataHash());
    state.PauseTiming();
    node.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_RawSha1SameBytes(benchmark::State& state) {
  os::Value value = makeTree(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::vector<std::string> texts = textsOf(value);
  std::string all;
  for (const auto& text : texts) all += text;
  state.SetLabel("ref: one digest over all texts (lower bound)");
  state.counters["blocks"] = blocksOf(all.size());
  Sha1 sha1;
  unsigned char digest[20];
  for (auto _ : state) {
    sha1.digest(all, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}

void BM_RawSha1PerNodeTexts(benchmark::State& state) {
  os::Value value = makeTree(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
  std::vector<std::string> texts = textsOf(value);
  size_t bytes = 0;
  for (const auto& text : texts) bytes += text.size();
  state.SetLabel("ref: one digest per node text (same digests)");
  state.counters["blocks"] = perNodeBlocks(texts);
  Sha1 sha1;
  unsigned char digest[20];
  for (auto _ : state) {
    for (const auto& text : texts) {
      sha1.digest(text, digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// (records, string length): realistic text fields, and short ones.
BENCHMARK(BM_RawSha1SameBytes)
    ->Args({20000, 40})
    ->Args({20000, 200})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSha1PerNodeTexts)
    ->Args({20000, 40})
    ->Args({20000, 200})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DataHash)->Args({20000, 40})->Args({20000, 200})->Unit(benchmark::kMillisecond);

}  // namespace
