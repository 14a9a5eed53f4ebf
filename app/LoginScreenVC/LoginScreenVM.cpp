/*
 * Turns button taps into account requests. The streams of the two field texts are joined into one
 * pair, a tap samples the newest pair, and that pair goes to the authentication client. The
 * subscriptions live in the model's own disposeBag and end with it.
 */
#include "app/LoginScreenVC/LoginScreenVM.h"

#include <cstdio>

#include "Rudivoze/Database/api/FIRDatabase.h"
#include "auth/FIRAuth.h"

namespace app {

LoginScreenVM::LoginScreenVM() {
  try {
    rudivoze = FIRDatabase::database()->reference();
  } catch (const std::exception& e) {
    // Without a configured database the model still works; nothing uses it.
    std::fprintf(stderr, "LoginScreenVM: no database: %s\n", e.what());
  }
}

void LoginScreenVM::bind(const os::rx::Observable<os::rx::Unit>& loginTap,
                         const os::rx::Observable<std::optional<std::string>>& password,
                         const os::rx::Observable<std::optional<std::string>>& user) {
  using Texts = std::pair<std::optional<std::string>, std::optional<std::string>>;
  // The pair holds the user first and the password second, the reverse of the parameter order
  // above; the createUser call relies on this.
  os::rx::Observable<Texts> texts = os::rx::combineLatest(user, password);
  std::weak_ptr<LoginScreenVM> weak = weak_from_this();
  // withLatestFrom makes the tap the trigger; subscribing to the texts directly would send a
  // request on every edit. The weak capture keeps the model from owning itself through disposeBag.
  loginTap.withLatestFrom(texts)
      .subscribe([weak](const Texts& pair) {
        auto self = weak.lock();
        if (!self) return;
        self->createUser(pair.first, pair.second);
      })
      .disposed(disposeBag);
  loginTap.subscribe([](const os::rx::Unit&) {}).disposed(disposeBag);
}

void LoginScreenVM::createUser(const std::optional<std::string>& email,
                               const std::optional<std::string>& password) {
  if (!email || !password) return;
  FIRAuth::auth()->createUserWithEmail(*email, *password,
                                       [](std::shared_ptr<FIRAuthDataResult> result, os::ErrorPtr) {
                                         // Only the user is read; the screen shows nothing either
                                         // way.
                                         auto user = result ? result->user() : nullptr;
                                         (void)user;
                                       });
}

}  // namespace app
