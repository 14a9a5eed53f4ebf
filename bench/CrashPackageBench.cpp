// bench-deps: crash z
// Packaging a report of 1, 10 and 100 MB (its record files gzip-compressed
// beside it and written as one multipart package in prepared) against the
// reference: the same files gzip-compressed with zlib's gz functions, then
// the compressed bytes written one after another to one output file.
// Compare the two at each size (ratio), and the time per MB across sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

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

namespace {

namespace fs = std::filesystem;

// The report folders go when the program ends, with the scratch folder.
std::string benchRoot() {
  return bench::scratchFolder() + "/crash-package-bench";
}

// A report directory of about `megabytes` MB: metadata, a signal record,
// binary images and a log, the log and images holding most of it. Lines are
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
  fill("log_a.clsrecord", target - target / 4, false);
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
    for (int mb : {1, 10, 100}) out.reports[mb] = makeReport(out.manager->activePath(), mb);
    return out;
  }();
  return f;
}

void removeCompressed(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".gz") fs::remove(entry.path());
}

void BM_PackageReport(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string dir = f.reports.at(static_cast<int>(state.range(0)));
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
  const std::string dir = f.reports.at(static_cast<int>(state.range(0)));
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

BENCHMARK(BM_PackageReport)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzipAndWrite)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
