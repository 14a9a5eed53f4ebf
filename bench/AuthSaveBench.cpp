// Saving the signed-in user (its archive into the keychain, through the auth
// object on its work queue) against writing the same archive bytes straight
// to the keychain stand-in, for users with 1, 10 and 100 linked providers.
//  - BM_KeychainWriteSameBytes is the reference: the store's sealed, atomic
//    write of the bytes a save produces.
//  - BM_SaveCurrentUser adds the archive of the user graph and the hop to
//    the auth work queue. The "archive_bytes" counter shows how the archive
//    grows with the providers.
// The stand-in seals every item in one file, so each case starts from an
// empty store and leaves it empty: an item left by another case would be
// rewritten with every save and skew the ratio.
//
// bench-deps: auth
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "auth/FIRAuth.h"
#include "auth/FIRAuthGlobalWorkQueue.h"
#include "bench/BenchFolder.h"
#include "os/foundation/KeyedArchiver.h"
#include "os/runtime/Runtime.h"
#include "os/security/Keychain.h"
#include "platform/core/DUVEdo.h"
#include "platform/core/FIRComponentContainer.h"
#include "platform/core/FIRComponentType.h"
#include "platform/core/FIROptions.h"

namespace {

struct Fixture {
  std::string folder;
  std::shared_ptr<DUVEdo> app;
  std::shared_ptr<FIRComponentContainer> container;
  std::shared_ptr<FIRAuth> auth;

  Fixture() {
    folder = bench::scratchFolder() + "/auth-bench-XXXXXX";
    if (!mkdtemp(folder.data())) abort();
    os::security::Keychain::setStoreDirectory(folder + "/keychain");
    FIRAuth::registerRuntimeClasses();
    auto options = FIROptions::initWithRarivuAppID("1:1234:ios:ab12", "1234");
    options->setAPIKey("bench-api-key");
    app = DUVEdo::initInstanceWithName("bench", options);
    container = std::make_shared<FIRComponentContainer>(
        app, FIRComponentContainer::Registrants{os::runtime::lookUpClass(kFIRAuthClassName)});
    auth = FIRComponentType<FIRAuth>::instanceForProtocol(
        FIRProtocol::of<FIRAuthInterop>(kFIRAuthInteropProtocol), *container);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;
  return *f;
}

void emptyStore() {
  std::error_code ignored;
  std::filesystem::remove(os::security::Keychain::storePath(), ignored);
}

FIRUserPtr userWithProviders(int providers) {
  using os::ArchiveNode;
  auto text = [](std::string s) { return ArchiveNode::of(os::Value(std::move(s))); };
  std::map<std::string, ArchiveNode, std::less<>> map;
  for (int i = 0; i < providers; ++i) {
    std::string id = "provider" + std::to_string(i) + ".example";
    map[id] = ArchiveNode::object(
        kFIRUserInfoImplClassName,
        {{"providerID", text(id)},
         {"userID", text("federated-" + std::to_string(i * 7919))},
         {"displayName", text("Display Name " + std::to_string(i))},
         {"email", text("user" + std::to_string(i) + "@example.com")},
         {"photoURL", ArchiveNode::url("https://example.com/p/" + std::to_string(i) + ".png")}});
  }
  ArchiveNode node = ArchiveNode::object(
      kFIRUserClassName,
      {{"userID", text("Zq3xv9Pq2bSgT0aK7wYc1LmN4rE2")},
       {"anonymous", ArchiveNode::of(os::Value(false))},
       {"hasEmailPassword", ArchiveNode::of(os::Value(true))},
       {"email", text("user@example.com")},
       {"displayName", text("A User")},
       {"providerData", ArchiveNode::dictionary(std::move(map))},
       {"metadata",
        ArchiveNode::object(kFIRUserMetadataClassName,
                            {{"creationDate", ArchiveNode::of(os::Value(os::Date{1.7e9}))}})},
       {"tokenService", ArchiveNode::object(kFIRSecureTokenServiceClassName,
                                            {{"refreshToken", text(std::string(200, 'r'))},
                                             {"accessToken", text(std::string(900, 'a'))},
                                             {"accessTokenExpirationDate",
                                              ArchiveNode::of(os::Value(os::Date{1.9e9}))}})}});
  return FIRUser::initWithCoder(node);
}

void BM_SaveCurrentUser(benchmark::State& state) {
  auto& f = fixture();
  auto user = userWithProviders(static_cast<int>(state.range(0)));
  emptyStore();
  FIRAuthGlobalWorkQueue()->sync([&] {
    user->setAuth(f.auth);
    f.auth->updateCurrentUser(user, false, true, nullptr);
  });
  size_t bytes =
      os::KeyedArchiver::archivedDataWithRootObject("bench_rudivoze_user", user->encodeWithCoder())
          .size();
  for (auto _ : state) {
    bool saved = false;
    FIRAuthGlobalWorkQueue()->sync([&] { saved = f.auth->updateKeychainWithUser(user, nullptr); });
    if (!saved) state.SkipWithError("save failed");
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes);
  FIRAuthGlobalWorkQueue()->sync([&] { f.auth->updateCurrentUser(nullptr, false, true, nullptr); });
  emptyStore();
}

void BM_KeychainWriteSameBytes(benchmark::State& state) {
  fixture();
  emptyStore();
  auto user = userWithProviders(static_cast<int>(state.range(0)));
  os::Data bytes =
      os::KeyedArchiver::archivedDataWithRootObject("bench_rudivoze_user", user->encodeWithCoder());
  for (auto _ : state) {
    if (os::security::Keychain::setPassword("bench-reference",
                                            "rudivoze_auth_1_bench_rudivoze_user",
                                            bytes) != os::security::errSecSuccess) {
      state.SkipWithError("write failed");
    }
  }
  state.counters["archive_bytes"] = static_cast<double>(bytes.size());
  emptyStore();
}

BENCHMARK(BM_KeychainWriteSameBytes)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveCurrentUser)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
