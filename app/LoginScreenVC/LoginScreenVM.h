// LoginScreenVM: the login screen's view model. Each tap of the button
// creates an account with the authentication client from the latest address
// and password (a tap before both fields have reported a text is dropped;
// editing a field does nothing until the next tap). The outcome is not
// shown: the screen stays as it is whether the account was made or not.
// Main thread only.
#pragma once

#include <memory>

#include "Rudivoze/Database/api/FIRDatabaseReference.h"
#include "app/LoginScreenVC/LoginScreenVMP.h"

namespace app {

class LoginScreenVM : public LoginScreenVMP, public std::enable_shared_from_this<LoginScreenVM> {
 public:
  LoginScreenVM();

  // The root of the default database, taken when the model is made.
  std::optional<FIRDatabaseReference> rudivoze;
  os::rx::DisposeBag disposeBag;

  void bind(const os::rx::Observable<os::rx::Unit>& loginTap,
            const os::rx::Observable<std::optional<std::string>>& password,
            const os::rx::Observable<std::optional<std::string>>& user) override;

 private:
  // An absent text sends nothing; empty texts are passed on unchanged.
  void createUser(const std::optional<std::string>& email,
                  const std::optional<std::string>& password);
};

}  // namespace app
