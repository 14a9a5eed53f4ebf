// bench-deps: crash z
// Packaging a report of 1, 10, 64 and 100 MB (its record files gzip-compressed
// into one multipart package in prepared) against the reference: the same
// files gzip-compressed with zlib's gz functions, then the compressed bytes
// written one after another to one output file. Compare the two at each size
// (ratio), and the time per MB across sizes. In the 64 MB report a signal
// record of 64 MiB (a crash with deep stacks) holds nearly all of it.
//
// BM_ProcessAndPackage is what an urgent start does with an earlier crash
// before it sends it: the crash records symbolicated, then the report
// packaged. Its report holds a 63 MiB signal record: the sections a crash
// writes, then a tail of random bytes that no section reads (a damaged disk).
//
// Peak memory of one case alone: --benchmark_filter='BM_PackageReport/64$'
// under /usr/bin/time -v, against 'BM_GzipAndWrite/64$'.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchFolder.h"
#include "crash/CLSFileManager.h"
#include "crash/CLSInternalReport.h"
#include "crash/CLSPackageReportOperation.h"
#include "crash/CLSProcessReportOperation.h"
#include "crash/CLSSymbolResolver.h"

namespace {

namespace fs = std::filesystem;

// The report folders go when the program ends, with the scratch folder.
std::string benchRoot() {
  return bench::scratchFolder() + "/crash-package-bench";
}

// A report directory of about `megabytes` MB: metadata, a signal record,
// binary images and logs, the logs and images holding most of it. Lines are
// JSON with varied text, so they compress as real records do.
std::string makeReport(const std::string& root, int megabytes) {
  const std::string id = "R" + std::to_string(megabytes);
  const std::string dir = root + "/active/" + id;
  fs::create_directories(dir);
  std::ofstream(dir + "/metadata.clsrecord")
      << "{\"identity\":{\"session_id\":\"" << id
      << "\",\"api_key\":\"0123456789abcdef\",\"started_at\":1700000000}}\n";
  std::ofstream(dir + "/signal.clsrecord")
      << "{\"signal\":{\"number\":11,\"code\":1,\"address\":0,\"time\":1700000100}}\n";
  std::mt19937_64 random(static_cast<uint64_t>(megabytes));
  const size_t target = static_cast<size_t>(megabytes) * 1024 * 1024;
  auto fill = [&](const std::string& name, size_t bytes, bool images) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    size_t written = 0;
    std::ostringstream line;
    while (written < bytes) {
      line.str("");
      if (images) {
        line << "{\"load\":{\"path\":\"/usr/lib/x86_64-linux-gnu/lib" << random() % 5000
             << ".so\",\"uuid\":\"" << std::hex << random() << random() << std::dec
             << "\",\"base\":" << random() % 140000000000000 << ",\"size\":" << random() % 9000000
             << "}}\n";
      } else {
        line << "{\"log\":{\"time\":" << 1700000000000 + random() % 100000000 << ",\"msg\":\"alarm "
             << random() % 100 << " moved " << random() % 1000 << " mm; sensitivity "
             << random() % 10 << "; state " << random() % 4 << "\"}}\n";
      }
      const std::string text = line.str();
      out << text;
      written += text.size();
    }
  };
  fill("binary_images.clsrecord", target / 4, true);
  // Logs of at most 32 MB each, as every file must be within the reader's
  // limit to be packaged at all.
  const size_t logs = target - target / 4;
  const size_t files = (logs + (size_t{32} << 20) - 1) / (size_t{32} << 20);
  for (size_t i = 0; i < files; ++i)
    fill(std::string("log_") + static_cast<char>('a' + i) + ".clsrecord", logs / files, false);
  return dir;
}

// The sections a crash writes into a signal record after its threads.
void writeCrashTail(std::ostream& out) {
  out << "{\"runtime\":{\"objc_selector\":\"\",\"crash_info_entries\":[]}}\n"
      << "{\"dispatch_queue_names\":[\"main\",\"worker\"]}\n"
      << "{\"thread_names\":[\"morvi\",\"worker\"]}\n"
      << "{\"process_stats\":{\"virtual\":1000000,\"resident\":500000}}\n"
      << "{\"storage\":{\"free\":1000000,\"total\":9000000}}\n";
}

// A report whose signal record of `recordBytes` holds nearly all of it.
// `deepStacks`: the record is whole, its threads section (one line) holding
// deep stacks of return addresses; otherwise its threads are short and a
// tail of random bytes follows the sections.
std::string makeCrashReport(const std::string& root, const std::string& id, size_t recordBytes,
                            bool deepStacks) {
  const std::string dir = root + "/active/" + id;
  fs::create_directories(dir);
  std::ofstream(dir + "/metadata.clsrecord")
      << "{\"identity\":{\"session_id\":\"" << id
      << "\",\"api_key\":\"0123456789abcdef\",\"started_at\":1700000000}}\n";
  std::ofstream(dir + "/binary_images.clsrecord")
      << "{\"load\":{\"path\":\"/usr/lib/"
         "libmorvi.so\",\"uuid\":\"00112233445566778899aabbccddeeff\","
         "\"base\":139637976727552,\"size\":4194304}}\n";
  std::ofstream out(dir + "/signal.clsrecord", std::ios::binary);
  out << "{\"signal\":{\"number\":11,\"code\":1,\"address\":0,\"time\":1700000100}}\n";
  std::mt19937_64 random(recordBytes);
  // What the tail after the stacks takes, kept free below the record's size.
  constexpr size_t kTailRoom = 4096;
  if (deepStacks) {
    out << "{\"threads\":[";
    size_t written = 14;
    for (int thread = 0; written + kTailRoom < recordBytes; ++thread) {
      out << (thread ? "," : "")
          << "{\"registers\":{\"pc\":" << 139637976727552 + random() % 4194304
          << "},\"stacktrace\":[";
      written += 40;
      for (int frame = 0; frame < 100000 && written + kTailRoom < recordBytes; ++frame) {
        const std::string address = std::to_string(139637976727552 + random() % 4194304);
        out << (frame ? "," : "") << address;
        written += address.size() + 1;
      }
      out << "]" << (thread == 0 ? ",\"crashed\":true" : "") << "}";
      written += 20;
    }
    out << "]}\n";
    writeCrashTail(out);
  } else {
    out << "{\"threads\":[{\"registers\":{\"pc\":139637976731000},\"stacktrace\":["
           "139637976731000,139637976732000,139637976733000],\"crashed\":true}]}\n";
    writeCrashTail(out);
    std::vector<uint64_t> block(8192);
    for (size_t at = static_cast<size_t>(out.tellp()); at < recordBytes;) {
      for (uint64_t& word : block) word = random();
      const size_t bytes = std::min(block.size() * sizeof(uint64_t), recordBytes - at);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(bytes));
      at += bytes;
    }
  }
  return dir;
}

struct Fixture {
  std::string root;
  std::map<int, std::string> reports;
  std::shared_ptr<CLSFileManager> manager;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture out;
    out.root = benchRoot();
    out.manager = std::make_shared<CLSFileManager>(out.root);
    out.manager->prepareForNewLaunch();
    return out;
  }();
  return f;
}

// Each report is made when a case first needs it, so one case run alone
// makes only its own.
const std::string& reportOfSize(int megabytes) {
  Fixture& f = fixture();
  auto found = f.reports.find(megabytes);
  if (found != f.reports.end()) return found->second;
  std::string dir;
  if (megabytes == 64)
    dir = makeCrashReport(f.manager->activePath(), "R64", size_t{64} << 20, true);
  else if (megabytes == 63)
    dir = makeCrashReport(f.manager->activePath(), "R63", size_t{63} << 20, false);
  else
    dir = makeReport(f.manager->activePath(), megabytes);
  return f.reports[megabytes] = dir;
}

void removeCompressed(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".gz" || entry.path().extension() == ".symbolicated")
      fs::remove(entry.path());
}

void BM_PackageReport(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string dir = reportOfSize(static_cast<int>(state.range(0)));
  auto report = CLSInternalReport::reportWithPath(dir);
  uint64_t bytes = 0;
  for (auto _ : state) {
    CLSPackageReportOperation operation(report, f.manager);
    operation.start();
    if (!operation.finalPath()) {
      state.SkipWithError("packaging failed");
      break;
    }
    state.PauseTiming();
    bytes = fs::file_size(*operation.finalPath());
    fs::remove(*operation.finalPath());
    removeCompressed(dir);
    state.ResumeTiming();
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
}

// The reference: each file read whole, written through gzwrite into
// `<file>.gz`, closed, read back and appended to one output file.
void BM_GzipAndWrite(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string dir = reportOfSize(static_cast<int>(state.range(0)));
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() != ".gz") files.push_back(entry.path());
  const std::string output = f.manager->preparedPath() + "/reference.out";
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary | std::ios::ate);
      std::string data(static_cast<size_t>(in.tellg()), '\0');
      in.seekg(0);
      in.read(data.data(), static_cast<std::streamsize>(data.size()));
      gzFile gz = gzopen((path + ".gz").c_str(), "w");
      gzwrite(gz, data.data(), static_cast<unsigned>(data.size()));
      gzclose(gz);
      std::ifstream compressed(path + ".gz", std::ios::binary);
      out << compressed.rdbuf();
    }
    out.close();
    state.PauseTiming();
    bytes = fs::file_size(output);
    removeCompressed(dir);
    state.ResumeTiming();
  }
  state.counters["package_bytes"] = static_cast<double>(bytes);
}

// What an urgent start does before the send: symbolication, then packaging.
void BM_ProcessAndPackage(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string dir = reportOfSize(static_cast<int>(state.range(0)));
  auto report = CLSInternalReport::reportWithPath(dir);
  for (auto _ : state) {
    CLSProcessReportOperation process(report, std::make_shared<CLSSymbolResolver>());
    process.start();
    CLSPackageReportOperation operation(report, f.manager);
    operation.start();
    if (!operation.finalPath()) {
      state.SkipWithError("packaging failed");
      break;
    }
    state.PauseTiming();
    fs::remove(*operation.finalPath());
    removeCompressed(dir);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_PackageReport)->Arg(1)->Arg(10)->Arg(64)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipAndWrite)->Arg(1)->Arg(10)->Arg(64)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessAndPackage)->Arg(63)->Unit(benchmark::kMillisecond);

}  // namespace
