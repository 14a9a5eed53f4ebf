// bench-deps: measurement_engine
//
// Finding a product's purchase records in store receipts of 10 KB, 100 KB and
// 1 MB. Each receipt is filled with records of other products (and a few
// records of the product itself spread through it), and the benchmark walks
// every record of the product, as the classification does at worst. The
// figures are nanoseconds per receipt byte at each size ("ns_per_byte_10k",
// "..._100k", "..._1m") and "growth", the per-byte time of the largest over
// that of the smallest, measured in the same run. Target: growth at most 2.
#include <benchmark/benchmark.h>
#include <time.h>

#include <string>
#include <vector>

#include "measurement/engine/APMInAppPurchaseItem.h"
#include "tests/measurement/engine/ReceiptBuilder.h"

namespace {

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

receipt_test::Bytes receiptOfSize(size_t bytes) {
  std::vector<receipt_test::Record> records;
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    const bool mine = i % 50 == 25;
    receipt_test::Record r{mine ? "pro.monthly" : "consumable." + std::to_string(i % 7),
                           std::to_string(1000000000 + i),
                           "1000000000",
                           2,
                           "2027-01-01T00:00:00Z",
                           mine ? 1 : 0,
                           0};
    size += receipt_test::recordBytes(r).size();
    records.push_back(std::move(r));
  }
  return receipt_test::receipt(records);
}

size_t walk(const receipt_test::Bytes& receipt) {
  const APMReceiptBytes bytes(receipt.data(), receipt.size());
  size_t found = 0;
  for (int64_t from = 0;;) {
    auto next = APMFindInAppPurchaseItem(bytes, "pro.monthly", from);
    if (!next.item) break;
    ++found;
    from = next.offset + 1;
  }
  return found;
}

void BM_FindProductRecords(benchmark::State& state) {
  const std::vector<size_t> sizes{10 * 1024, 100 * 1024, 1024 * 1024};
  std::vector<receipt_test::Bytes> receipts;
  for (size_t s : sizes) receipts.push_back(receiptOfSize(s));
  std::vector<double> perByte(sizes.size(), 0.0);
  for (auto _ : state) {
    for (size_t i = 0; i < receipts.size(); ++i) {
      // Enough passes over the smaller receipts for a stable CPU time.
      const int passes = static_cast<int>(sizes.back() / sizes[i]) * 4;
      const double start = threadCPUSeconds();
      size_t found = 0;
      for (int p = 0; p < passes; ++p) found += walk(receipts[i]);
      benchmark::DoNotOptimize(found);
      perByte[i] = (threadCPUSeconds() - start) / passes / static_cast<double>(receipts[i].size());
    }
  }
  state.counters["ns_per_byte_10k"] = perByte[0] * 1e9;
  state.counters["ns_per_byte_100k"] = perByte[1] * 1e9;
  state.counters["ns_per_byte_1m"] = perByte[2] * 1e9;
  state.counters["growth"] = perByte[2] / perByte[0];
}
BENCHMARK(BM_FindProductRecords)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
