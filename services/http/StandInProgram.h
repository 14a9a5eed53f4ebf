// What the stand-in programs (the services run by a person) share.
//
// makeProgramCertificates() makes a fresh folder "<TMPDIR or /tmp>/<program>-XXXXXX", a certificate
// authority in it (the file a client trusts) and a leaf for `hosts` and
// 127.0.0.1 named after the program. On failure it writes the reason,
// prefixed with the program's name, to standard error and answers nullopt.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/http/TestCertificateAuthority.h"

namespace services {

struct ProgramCertificates {
  std::string folder;
  std::string authorityFile;  // PEM of the authority, for clients to trust
  TestCertificateAuthority::Leaf leaf;
};

std::optional<ProgramCertificates> makeProgramCertificates(const std::string& program,
                                                           const std::vector<std::string>& hosts);

// Calls `poll` about five times a second until SIGINT or SIGTERM arrives
// (then returns; the signals' handlers stay installed).
void serveUntilInterrupted(const std::function<void()>& poll);

}  // namespace services
