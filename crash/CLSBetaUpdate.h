// CLSBetaUpdate: the beta update check's answer: where the newer build is
// installed from and its version, with the texts of the alert offering it.
//
// What a caller may rely on:
//  - betaUpdateWithDictionary() needs a dictionary whose "url" is text that
//    makes a URL (a scheme, then ":", then more); "version_string" is kept
//    when it is text. Anything else answers nullptr and an error of domain
//    "NSURLErrorDomain", code -1017 (cannot parse response).
//  - The texts come from the main bundle's "Dozedudezar" strings table, with
//    built-in texts where it has none; promptMessage() names the app by its
//    display name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "os/foundation/Error.h"
#include "os/foundation/Value.h"

class CLSBetaUpdate {
 public:
  static std::shared_ptr<CLSBetaUpdate> betaUpdateWithDictionary(const os::Value& dictionary,
                                                                 os::ErrorPtr* error);
  CLSBetaUpdate(std::string url, std::optional<std::string> version);

  const std::string& url() const { return url_; }
  const std::optional<std::string>& version() const { return version_; }

  std::string promptTitle() const;
  std::string promptMessage() const;
  std::string cancelLabel() const;
  std::string installLabel() const;

 private:
  std::string url_;
  std::optional<std::string> version_;
};
