// services::dbserver::IDTokenVerifier: checks the ID tokens of the identity
// service for the loopback database server: an RS256 JWT signed by the
// identity service's key (its public key in PEM), whose "aud" is the
// project, with a "user_id" (or "sub") and an "exp" in the future. Tokens
// the server was told to accept by name keep working beside these.
//
//  - verify() answers Invalid for anything that is not such a token (bad
//    form, other algorithm, wrong signature, other audience, no user),
//    Expired for a genuine token whose "exp" has passed, Valid otherwise
//    with the user's ID and the expiry (seconds since 1970).
//  - Thread-safe after construction.
#pragma once

#include <memory>
#include <string>

namespace services::dbserver {

class IDTokenVerifier {
 public:
  IDTokenVerifier(const std::string& publicKeyPEM, std::string projectID);
  ~IDTokenVerifier();
  bool isValid() const;

  enum class Outcome { Invalid, Expired, Valid };
  struct Result {
    Outcome outcome = Outcome::Invalid;
    std::string uid;
    double expires = 0;
  };
  Result verify(const std::string& token, double nowSeconds) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string projectID_;
};

}  // namespace services::dbserver
