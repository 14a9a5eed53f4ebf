// 200 requests through the kit's pinned network client (retry policy,
// content check, pinning on every TLS handshake) against the same 200
// requests on a bare platform session, both over HTTPS to the loopback kit
// service. The kit promises at most 1.2x.
//
// BM_CurlEasyReference is what a bare request could cost: libcurl's easy
// interface making the same fresh connection per request (fresh-connect and
// forbid-reuse, as the platform session sets them) to the same stand-in,
// trusting the system's certificates plus the test authority, as the bare
// session does. The bare session aims at most 1.5x of it.
//
// bench-deps: kit services curl
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/BenchFolder.h"
#include "kit/FABNetworkClient.h"
#include "os/net/Resolver.h"
#include "os/net/URLSession.h"
#include "services/http/TestCertificateAuthority.h"
#include "services/kit/KitSettingsService.h"

namespace {

constexpr int kRequests = 200;

struct Fixture {
  Fixture() {
    folder = bench::scratchFolder() + "/kit-client-bench";
    std::filesystem::create_directories(folder);
    authority = services::TestCertificateAuthority::make(folder);
    auto leaf = authority->issue({"settings.kit.example"}, "leaf", false);
    service = std::make_unique<services::KitSettingsService>(
        services::HttpStandIn::Options{leaf->certificateFile, leaf->privateKeyFile});
    service->start();
    service->setApp("net.morvi.alarm", "activated", false, R"({"features":{"a":1}})");
    std::string hosts = folder + "/hosts";
    FILE* f = fopen(hosts.c_str(), "w");
    fprintf(f, "127.0.0.1 settings.kit.example\n");
    fclose(f);
    os::net::Resolver::setHostsFile(hosts);
    os::net::registerRuntimeClasses();
    request.url = "https://settings.kit.example:" + std::to_string(service->port()) +
                  services::KitSettingsService::settingsPath("net.morvi.alarm");
    request.setValue("application/json", "Accept");
    request.setValue("utf-8", "Accept-Charset");
  }
  ~Fixture() {
    service->stop();
    std::filesystem::remove_all(folder);
  }
  std::string folder;
  std::optional<services::TestCertificateAuthority> authority;
  std::unique_ptr<services::KitSettingsService> service;
  os::net::URLRequest request;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void waitFor(std::atomic<int>& done, int n) {
  while (done.load() < n) std::this_thread::yield();
}

void BM_BareSession(benchmark::State& state) {
  auto& f = fixture();
  os::net::URLSessionConfiguration configuration;
  configuration.extraCAFile = f.authority->certificateFile();
  auto session = os::net::URLSession::sessionWithConfiguration(configuration);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      std::atomic<int> done{0};
      session
          ->dataTaskWithRequest(f.request,
                                [&](std::string, os::net::HTTPURLResponsePtr r, os::ErrorPtr e) {
                                  if (e || !r || r->statusCode != 200) abort();
                                  ++done;
                                })
          ->resume();
      waitFor(done, 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_PinnedKitClient(benchmark::State& state) {
  auto& f = fixture();
  auto client = FABNetworkClient::makeWithQueue(nullptr, std::vector<os::Data>{f.authority->der()});
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      std::atomic<int> done{0};
      client->startDataTaskWithRequest(
          f.request, 0, [&](std::string, os::net::HTTPURLResponsePtr r, os::ErrorPtr e) {
            if (e || !r || r->statusCode != 200) abort();
            ++done;
          });
      waitFor(done, 1);
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

void BM_CurlEasyReference(benchmark::State& state) {
  auto& f = fixture();
  // The same trust as the bare session: the system's certificates and the
  // test authority, in one file.
  std::string trusted = f.folder + "/trusted.pem";
  {
    curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    std::ifstream system(info->cainfo ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt");
    std::ifstream extra(f.authority->certificateFile());
    std::ofstream out(trusted);
    out << system.rdbuf() << "\n" << extra.rdbuf();
  }
  CURL* easy = curl_easy_init();
  std::string port = std::to_string(f.service->port());
  curl_slist* connectTo =
      curl_slist_append(nullptr, ("settings.kit.example:" + port + ":127.0.0.1:" + port).c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  headers = curl_slist_append(headers, "Accept-Charset: utf-8");
  curl_easy_setopt(easy, CURLOPT_URL, f.request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_CAINFO, trusted.c_str());
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      long status = 0;
      if (curl_easy_perform(easy) != CURLE_OK) abort();
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) abort();
    }
  }
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connectTo);
  state.SetItemsProcessed(state.iterations() * kRequests);
}

BENCHMARK(BM_CurlEasyReference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareSession)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PinnedKitClient)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
