/*
 * Builds request URLs from a process-wide host and parts fixed at construction; the host is read
 * for each URL, so setHost() also affects requests that already exist.
 */
#include "auth/FIRIdentityToolkitRequest.h"

#include <mutex>

namespace {
std::mutex gToolkitHostMu;
// Never freed, so it outlives static destruction at exit; callers must hold gToolkitHostMu.
std::string& toolkitHostSlot() {
  static std::string& host = *new std::string(FIRIdentityToolkitRequest::kDefaultHost);
  return host;
}
}  // namespace

FIRIdentityToolkitRequest::FIRIdentityToolkitRequest(std::string endpoint,
                                                     FIRAuthRequestConfigurationPtr configuration)
    : configuration_(std::move(configuration)), endpoint_(std::move(endpoint)) {
  // A null configuration leaves the key empty, and the URL then ends in "?key=".
  if (configuration_) APIKey_ = configuration_->APIKey();
}

std::string FIRIdentityToolkitRequest::requestURL() const {
  return "https://" + host() + "/identitytoolkit/v3/relyingparty/" + endpoint_ + "?key=" + APIKey_;
}

std::string FIRIdentityToolkitRequest::host() {
  std::lock_guard<std::mutex> lock(gToolkitHostMu);
  return toolkitHostSlot();
}

void FIRIdentityToolkitRequest::setHost(std::string host) {
  std::lock_guard<std::mutex> lock(gToolkitHostMu);
  toolkitHostSlot() = std::move(host);
}
