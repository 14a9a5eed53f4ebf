// The identity service's state file: accounts, refresh tokens and the
// signing key as one JSON document, read at set-up and written after every
// change (a new file flushed to the disk, then renamed over the old one).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "services/identity/IdentityServiceState.h"

namespace services {

using namespace identity;

namespace {

// Turns the accounts, refresh tokens and signing key into JSON text and back. useStateFile() loads
// an existing file through applyStateJSON(), or keeps the state in memory when there is none, and
// then writes the file if its text differs from stateJSON(). From then on saveState() compares the
// current text with savedState and calls writeDurably() only on a difference, so savedState must
// match what is on the disk. useStateFile() takes mu itself, whereas saveState() reads the shared
// maps without locking.
constexpr int kStateFormat = 1;

// Reads errno, so it has to run before close() or unlink(), which may overwrite it.
std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Writes `text` to `path` so that a reader sees the old file or the new one,
// never a part of either, and the new one survives a power loss.
bool writeDurably(const std::string& path, const std::string& text, std::string* error) {
  // The temporary file goes into the same folder as the target because rename() cannot cross file
  // systems. A path without a slash means the current folder.
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string temporary = path + ".new-XXXXXX";
  // mkstemp() replaces the X's in place, so from here on `temporary` is the real name that the
  // error paths unlink.
  int fd = mkstemp(temporary.data());  // mode 0600: the file holds a private key
  if (fd < 0) {
    *error = systemError("cannot make " + temporary);
    return false;
  }
  size_t written = 0;
  // write() may take less than it is given: of 10000 bytes it may accept 4096, and the next round
  // then offers the 5904 left from offset 4096.
  while (written < text.size()) {
    ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too, since a write that makes no progress would otherwise loop
    // forever.
    if (n <= 0) {
      *error = systemError("cannot write " + temporary);
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    written += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename does. In the other order a power loss could
  // leave the final name on an empty or partial file.
  if (fsync(fd) != 0) {
    *error = systemError("cannot flush " + temporary);
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  close(fd);
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    *error = systemError("cannot rename " + temporary + " to " + path);
    unlink(temporary.c_str());
    return false;
  }
  // Flushing the folder makes the rename itself last through a power loss. Failing here is not
  // reported, because the new file is already in place.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

// Empty fields are written as well, because accountFrom() reads each of them with at(), which
// throws on a missing key.
json providerJSON(const ProviderInfo& p) {
  return json{{"providerId", p.providerId}, {"federatedId", p.federatedId},
              {"email", p.email},           {"displayName", p.displayName},
              {"photoUrl", p.photoUrl},     {"phoneNumber", p.phoneNumber}};
}

json accountJSON(const Account& a) {
  json out{{"localId", a.localId},
           {"email", a.email},
           {"displayName", a.displayName},
           {"photoUrl", a.photoUrl},
           {"phoneNumber", a.phoneNumber},
           {"emailVerified", a.emailVerified},
           {"disabled", a.disabled},
           {"emailLinkSignIn", a.emailLinkSignIn},
           {"createdAt", a.createdAt},
           {"lastLoginAt", a.lastLoginAt},
           {"passwordUpdatedAt", a.passwordUpdatedAt},
           {"validSince", a.validSince},
           {"failedSignIns", a.failedSignIns},
           {"providers", json::array()}};
  for (const auto& p : a.providers) out["providers"].push_back(providerJSON(p));
  if (a.password) {
    // Salt and key are raw bytes, which a JSON string cannot hold unless they happen to be UTF-8,
    // hence base64url. The "password" key is left out for an account without one, and
    // accountFrom() tests for it.
    out["password"] = json{{"salt", IdentityTokenSigner::base64URL(a.password->salt)},
                           {"derivedKey", IdentityTokenSigner::base64URL(a.password->derivedKey)},
                           {"N", a.password->N},
                           {"r", a.password->r},
                           {"p", a.password->p}};
  }
  return out;
}

std::string bytesFrom(const json& value) {
  auto bytes = IdentityTokenSigner::fromBase64URL(value.get<std::string>());
  if (!bytes) throw std::runtime_error("a value that is not base64url");
  return *bytes;
}

// A missing key or a wrong type throws, and applyStateJSON() catches it, so one damaged account
// rejects the whole file rather than loading with defaults.
Account accountFrom(const json& j) {
  Account a;
  a.localId = j.at("localId").get<std::string>();
  a.email = j.at("email").get<std::string>();
  a.displayName = j.at("displayName").get<std::string>();
  a.photoUrl = j.at("photoUrl").get<std::string>();
  a.phoneNumber = j.at("phoneNumber").get<std::string>();
  a.emailVerified = j.at("emailVerified").get<bool>();
  a.disabled = j.at("disabled").get<bool>();
  a.emailLinkSignIn = j.at("emailLinkSignIn").get<bool>();
  a.createdAt = j.at("createdAt").get<double>();
  a.lastLoginAt = j.at("lastLoginAt").get<double>();
  a.passwordUpdatedAt = j.at("passwordUpdatedAt").get<double>();
  a.validSince = j.at("validSince").get<double>();
  a.failedSignIns = j.at("failedSignIns").get<int>();
  for (const auto& p : j.at("providers")) {
    a.providers.push_back(
        ProviderInfo{p.at("providerId").get<std::string>(), p.at("federatedId").get<std::string>(),
                     p.at("email").get<std::string>(), p.at("displayName").get<std::string>(),
                     p.at("photoUrl").get<std::string>(), p.at("phoneNumber").get<std::string>()});
  }
  if (j.contains("password")) {
    const json& p = j.at("password");
    IdentityPasswordHash hash;
    hash.salt = bytesFrom(p.at("salt"));
    hash.derivedKey = bytesFrom(p.at("derivedKey"));
    // The cost values are stored with each hash because options.scryptN may have changed since it
    // was made.
    hash.N = p.at("N").get<uint64_t>();
    hash.r = p.at("r").get<uint64_t>();
    hash.p = p.at("p").get<uint64_t>();
    a.password = hash;
  }
  if (a.localId.empty()) throw std::runtime_error("an account without a local ID");
  return a;
}

}  // namespace

// Both the maps and the JSON objects are sorted by key, so an unchanged state gives the same text
// each time, which the comparison in saveState() relies on. Codes, SMS sessions and web links are
// not included and end with the process.
json IdentityService::State::stateJSON() const {
  json state{{"format", kStateFormat},
             {"signingKey", {{"kid", signer.keyID()}, {"pem", signer.privateKeyPEM()}}},
             {"accounts", json::array()},
             {"refreshTokens", json::object()}};
  for (const auto& [id, account] : accounts) state["accounts"].push_back(accountJSON(account));
  for (const auto& [token, record] : refreshTokens) {
    state["refreshTokens"][token] = json{{"localId", record.localId},
                                         {"provider", record.provider},
                                         {"issuedAt", record.issuedAt},
                                         {"authTime", record.authTime}};
  }
  return state;
}

// Everything is read into local maps first, and the members are replaced only after the last step
// that can refuse the document.
bool IdentityService::State::applyStateJSON(const json& state, std::string* error) {
  std::map<std::string, Account> loadedAccounts;
  std::map<std::string, RefreshRecord> loadedTokens;
  std::string kid, pem;
  try {
    // A missing format reads as 0 and is refused. The object test comes first because value()
    // throws on anything else.
    if (!state.is_object() || state.value("format", 0) != kStateFormat) {
      *error = "not a state file of this service (format " + std::to_string(kStateFormat) + ")";
      return false;
    }
    kid = state.at("signingKey").at("kid").get<std::string>();
    pem = state.at("signingKey").at("pem").get<std::string>();
    for (const auto& a : state.at("accounts")) {
      Account account = accountFrom(a);
      // If two entries share a local ID, the later one replaces the earlier.
      loadedAccounts[account.localId] = std::move(account);
    }
    for (const auto& [token, r] : state.at("refreshTokens").items()) {
      loadedTokens[token] =
          RefreshRecord{r.at("localId").get<std::string>(), r.at("provider").get<std::string>(),
                        r.at("issuedAt").get<double>(), r.at("authTime").get<double>()};
    }
  } catch (const std::exception& e) {
    *error = std::string("not a state file of this service: ") + e.what();
    return false;
  }
  // The signer is changed after all parsing and before the maps, so a bad key leaves the accounts
  // and tokens as they were.
  if (!signer.usePrivateKeyPEM(pem, kid)) {
    *error = "its signing key is not an RSA private key";
    return false;
  }
  accounts = std::move(loadedAccounts);
  refreshTokens = std::move(loadedTokens);
  return true;
}

void IdentityService::State::saveState() {
  if (stateFile.empty()) return;
  // The indent must equal the one in useStateFile(); otherwise the texts would differ and the file
  // would be rewritten without a change.
  std::string text = stateJSON().dump(1);
  if (text == savedState) return;
  std::string error;
  // On failure savedState keeps its old value, so the next call sees a difference and tries again.
  if (!writeDurably(stateFile, text, &error)) {
    log("cannot keep the state: " + error);
    return;
  }
  savedState = std::move(text);
}

bool IdentityService::useStateFile(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(s_->mu);
  struct stat info;
  if (stat(path.c_str(), &info) == 0) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) {
      *error = systemError("cannot read " + path);
      return false;
    }
    // With exceptions off, bad input gives a discarded value instead of a throw. An empty file
    // ends here too, as "not JSON".
    json state = json::parse(text.str(), nullptr, false);
    std::string reason;
    if (state.is_discarded()) {
      *error = path + ": not JSON";
      return false;
    }
    if (!s_->applyStateJSON(state, &reason)) {
      *error = path + ": " + reason;
      return false;
    }
    // This is the file's own text, not a fresh dump, so a file with another layout is rewritten
    // below.
    s_->savedState = text.str();
  } else if (errno != ENOENT) {
    *error = systemError("cannot read " + path);
    return false;
  }
  s_->stateFile = path;
  // A new file is written at once: the signing key is kept from the start.
  std::string writeError;
  const std::string text = s_->stateJSON().dump(1);
  if (text != s_->savedState) {
    if (!writeDurably(path, text, &writeError)) {
      // Clearing the path turns saveState() into a no-op, so a refused file is not written to
      // later.
      s_->stateFile.clear();
      *error = writeError;
      return false;
    }
    s_->savedState = text;
  }
  return true;
}

}  // namespace services
