// Loopback HTTPS stand-ins of the check-in and token registration endpoints
// for the instance identity tests, with the client's settings pointed at them.
#pragma once

#include <memory>

#include "instanceid/FIRInstanceIDUtilities.h"
#include "services/http/SelfSignedCertificate.h"
#include "services/iid/CheckinServer.h"
#include "services/iid/TokenRegistrationServer.h"

namespace iid_test {

// Serves both endpoints over TLS with one freshly made certificate and points the client's
// settings at them. The token server asks the check-in server whether a device and its secret are
// known, so only a device checked in here passes that check. If a step of start() fails, the
// client's settings stay as they were; the destructor puts default ones back.
struct StandIns {
  std::unique_ptr<services::CheckinServer> checkin;
  std::unique_ptr<services::TokenRegistrationServer> tokens;
  std::string certificateFile;

  bool start(const std::string& directory) {
    auto cert = services::SelfSignedCertificate::make(directory);
    if (!cert) return false;
    certificateFile = cert->certificateFile;
    services::HttpStandIn::Options options{cert->certificateFile, cert->privateKeyFile};
    checkin = std::make_unique<services::CheckinServer>(options);
    tokens = std::make_unique<services::TokenRegistrationServer>(options);
    if (!checkin->start() || !tokens->start()) return false;
    services::CheckinServer* c = checkin.get();
    tokens->setDeviceCheck([c](const std::string& device, const std::string& secret) {
      return c->knowsDevice(device, secret);
    });
    FIRInstanceIDServiceSettings settings;
    settings.checkinURL = checkin->checkinURL();
    settings.registerURL = tokens->registerURL();
    // The certificate is signed by no known authority, so the client has to be handed it to accept
    // the connection.
    settings.extraCAFile = certificateFile;
    FIRInstanceIDSetServiceSettings(settings);
    return true;
  }
  ~StandIns() {
    // The token server stops first because its device check calls the check-in server through a
    // raw pointer.
    if (tokens) tokens->stop();
    if (checkin) checkin->stop();
    FIRInstanceIDSetServiceSettings(FIRInstanceIDServiceSettings{});
  }
};

}  // namespace iid_test
