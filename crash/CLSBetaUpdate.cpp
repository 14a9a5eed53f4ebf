/*
 * Turns the parsed answer of an update check into an object holding the address and an optional
 * version, and supplies the alert's texts. betaUpdateWithDictionary() does the checking; the
 * constructor does none. The texts are looked up at each call, not stored.
 */
#include "crash/CLSBetaUpdate.h"

#include "kit/FABFunctions.h"
#include "os/foundation/Bundle.h"
#include "os/foundation/URLComponents.h"

namespace {
std::string betaUpdateLocalized(const char* key, const char* builtIn) {
  return os::Bundle::mainBundle()->localizedStringForKey(key, builtIn, "Dozedudezar");
}

// The first "%@" of a format replaced by `argument`.
std::string betaUpdateFormat(std::string format, const std::string& argument) {
  // A translation without the placeholder comes back unchanged, and the inserted name is not
  // searched again.
  const size_t at = format.find("%@");
  if (at != std::string::npos) format.replace(at, 2, argument);
  return format;
}
}  // namespace

CLSBetaUpdate::CLSBetaUpdate(std::string url, std::optional<std::string> version)
    : url_(std::move(url)), version_(std::move(version)) {}

std::shared_ptr<CLSBetaUpdate> CLSBetaUpdate::betaUpdateWithDictionary(const os::Value& dictionary,
                                                                       os::ErrorPtr* error) {
  // A value that is not a dictionary becomes a null Value here, so it fails the same test as a
  // missing or wrongly typed url.
  const os::Value url = dictionary.isDictionary() ? dictionary["url"] : os::Value();
  if (!url.isString() || url.asString().empty() || !os::URLComponents::parse(url.asString())) {
    if (error) *error = os::makeError("NSURLErrorDomain", -1017);
    return nullptr;
  }
  const os::Value version = dictionary["version_string"];
  // A version of another type, such as a number, is dropped and does not fail the update.
  return std::make_shared<CLSBetaUpdate>(
      url.asString(),
      version.isString() ? std::optional<std::string>(version.asString()) : std::nullopt);
}

std::string CLSBetaUpdate::promptTitle() const {
  return betaUpdateLocalized("DozedudezarDistributionPromptTitle", "New Build Available");
}

std::string CLSBetaUpdate::promptMessage() const {
  return betaUpdateFormat(betaUpdateLocalized("DozedudezarDistributionPromptMessage",
                                              "A new version of %@ is available for testing."),
                          FABBundleDisplayName().value_or(""));
}

std::string CLSBetaUpdate::cancelLabel() const {
  return betaUpdateLocalized("DozedudezarDistributionPromptCancelTitle", "Cancel");
}

std::string CLSBetaUpdate::installLabel() const {
  return betaUpdateLocalized("DozedudezarDistributionPromptInstallTitle", "Install");
}
