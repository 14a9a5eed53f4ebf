// FIRInstanceIDCheckinService: one device check-in: an HTTPS POST of a JSON
// body to the device-provisioning endpoint, and the parsing of its JSON answer
// into new check-in preferences. The auth service is its only user and makes
// sure only one request runs at a time.
//
// What a caller may rely on:
//  - Device IDs and security tokens stay exact 64-bit integers both ways
//    (above 2^53 too); an answer whose "android_id" or "security_token" is
//    not an integer is a malformed reply (code 0), never a wrong ID.
//  - The completion runs once, on the session's queue (or wherever the test
//    block calls the response handler); after stopFetching() every request
//    fails at once with code 6.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "instanceid/FIRInstanceIDCheckinPreferences.h"
#include "os/foundation/Error.h"
#include "os/net/URLSession.h"

using FIRInstanceIDCheckinCompletion =
    std::function<void(FIRInstanceIDCheckinPreferencesPtr, os::ErrorPtr)>;
using FIRInstanceIDURLResponseHandler =
    std::function<void(std::string data, os::net::HTTPURLResponsePtr, os::ErrorPtr)>;
using FIRInstanceIDCheckinTestBlock =
    std::function<void(const os::net::URLRequest&, FIRInstanceIDURLResponseHandler)>;

class FIRInstanceIDCheckinService {
 public:
  FIRInstanceIDCheckinService();
  ~FIRInstanceIDCheckinService();

  void checkinWithExistingCheckin(const FIRInstanceIDCheckinPreferencesPtr& existing,
                                  FIRInstanceIDCheckinCompletion completion);
  void stopFetching();
  os::Dictionary checkinParametersWithExistingCheckin(
      const FIRInstanceIDCheckinPreferencesPtr& existing);
  static void setCheckinTestBlock(FIRInstanceIDCheckinTestBlock block);

  // Parses an answer of the endpoint (the response handler's work).
  static void handleResponse(const std::string& data, os::ErrorPtr error,
                             const FIRInstanceIDCheckinCompletion& completion);

 private:
  std::mutex mu_;
  std::shared_ptr<os::net::URLSession> session_;
};
