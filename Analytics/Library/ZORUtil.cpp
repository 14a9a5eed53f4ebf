/*
 * Converts values and errors to the text a hit carries and makes a hit's parameters fit for the
 * store. Value kinds without a text form become Null with a warning at once. Text the store cannot
 * hold is rewritten later by makeStorableText(), which only records its changes; the caller has to
 * call say() on the collected changes for them to be logged.
 */
#include "Analytics/Library/ZORUtil.h"

#include <algorithm>
#include <charconv>

#include "Analytics/Library/ZORExceptionParser.h"
#include "Analytics/Library/ZORHitUtil.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORStringUtil.h"
#include "os/foundation/Strings.h"

std::optional<std::string> ZORUtil::descriptionFromException(const os::Exception* exception) {
  if (!exception) return std::nullopt;
  return ZORExceptionParser::exceptionDescription(*exception, 150);
}

std::optional<std::string> ZORUtil::descriptionFromError(const os::ErrorPtr& error) {
  if (!error) return std::nullopt;
  return error->domain + " " + std::to_string(error->code) + ": " + error->localizedDescription();
}

std::string ZORUtil::numberString(const os::Value& number) {
  switch (number.type()) {
    case os::Value::Type::Boolean:
      return *number.getBool() ? "1" : "0";
    case os::Value::Type::Integer:
      return std::to_string(number.asInt64());
    case os::Value::Type::Unsigned:
      return std::to_string(number.asUInt64());
    case os::Value::Type::Double: {
      char buffer[64];
      // Gives the shortest text that reads back as the same double, whatever the locale: 0.1 is
      // "0.1", 3.0 is "3", and 100000.0 is "1e+05" because that is shorter. Such text is far below
      // 64 characters, so the error code needs no check.
      auto r = std::to_chars(buffer, buffer + sizeof buffer, number.asDouble());
      return std::string(buffer, r.ptr);
    }
    default:
      return {};
  }
}

os::Value ZORUtil::valueForNumber(const os::Value& number) {
  // Checked first because numberString() returns an empty string for other kinds, which would
  // count as a value instead of as unset.
  if (!number.isNumber() && !number.isBool()) return os::Value();
  return os::Value(numberString(number));
}

os::Value ZORUtil::valueForString(const os::Value& string) {
  return string.isString() ? string : os::Value();
}

// The single rule for what may go into a hit; the accept functions below both rely on it. Null
// passes because it marks a field as unset.
bool ZORUtil::isSendableParameterValue(const os::Value& value) {
  return value.isNull() || value.isString() || value.isNumber() || value.isBool();
}

namespace {

os::Value refuseParameterValue(const std::string& name, const os::Value& value) {
  ZOR_WARNING(std::string("Unexpected value type: ") + value.className() + " for " +
              ZORStringUtil::validUTF8(name) + "; the parameter is sent as unset");
  return os::Value();
}

}  // namespace

os::Value ZORUtil::acceptParameterValue(const std::string& name, const os::Value& value) {
  return isSendableParameterValue(value) ? value : refuseParameterValue(name, value);
}

// Replaces values in place and leaves the names alone, so the loop stays valid. Numbers and
// booleans keep their type here.
bool ZORUtil::acceptParameterValues(os::Dictionary& parameters) {
  bool changed = false;
  for (auto& [name, value] : parameters) {
    if (isSendableParameterValue(value)) continue;
    value = refuseParameterValue(name, value);
    changed = true;
  }
  return changed;
}

namespace {

bool holdsNUL(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Text as the store keeps it: U+FFFD for each invalid byte and each NUL.
std::string storableText(std::string_view text) {
  // NUL is valid UTF-8 and survives this step, hence the second pass. Each NUL grows from one byte
  // to three: "a", NUL, "b" goes from 3 bytes to 5.
  std::string valid = ZORStringUtil::validUTF8(text);
  if (!holdsNUL(valid)) return valid;
  std::string out;
  out.reserve(valid.size() + 8);
  for (char c : valid) {
    if (c == '\0') {
      out += "\uFFFD";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Reasons and remedies are gathered by name, so a parameter with two problems still gets one
// warning: "<why>, and <why>; <how>; <how>".
void ZORParameterChanges::add(const std::string& name, std::string why, std::string how) {
  Change& change = changes_[name];
  change.why.push_back(std::move(why));
  change.how.push_back(std::move(how));
}

void ZORParameterChanges::say(const os::Dictionary& parameters) const {
  if (changes_.empty()) return;
  const std::string hit = ZORHitUtil::hitName(parameters);
  auto joined = [](const std::vector<std::string>& parts, const char* between) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? between : "") + parts[i];
    return out;
  };
  for (const auto& [name, change] : changes_) {
    ZOR_WARNING("Parameter " + ZORStringUtil::shownText(name) + " of " + hit + " " +
                joined(change.why, ", and ") + "; " + joined(change.how, "; "));
  }
}

void ZORUtil::makeStorableText(os::Dictionary& parameters, ZORParameterChanges& changes) {
  auto fit = [](std::string_view text) {
    return os::Strings::isValidUTF8(text) && !holdsNUL(text);
  };
  auto entryFits = [&](const std::string& name, const os::Value& value) {
    return fit(name) && (!value.isString() || fit(*value.getString()));
  };
  // When every entry already fits, the dictionary is left untouched and nothing is copied.
  if (std::all_of(parameters.begin(), parameters.end(),
                  [&](const auto& entry) { return entryFits(entry.first, entry.second); })) {
    return;
  }
  os::Dictionary storable;
  for (auto& [name, value] : parameters) {
    if (entryFits(name, value)) {
      // Moving out of the source is fine, as the whole dictionary is replaced at the end.
      storable[name] = std::move(value);
      continue;
    }
    const std::string* text = value.getString();
    const bool notUTF8 =
        !os::Strings::isValidUTF8(name) || (text && !os::Strings::isValidUTF8(*text));
    const bool nul = holdsNUL(name) || (text && holdsNUL(*text));
    const std::string sentName = storableText(name);
    if (notUTF8) {
      changes.add(sentName, "holds text that is not UTF-8", "invalid bytes are sent as U+FFFD");
    }
    if (nul) {
      changes.add(sentName, "holds a NUL character, which the hit store cannot keep",
                  "each NUL is sent as U+FFFD");
    }
    // Values that are not strings move over unchanged; only their name was rewritten. Two names
    // that become equal, such as "a" plus an invalid byte and "a" plus NUL, share one entry, and
    // the one visited later stays.
    storable[sentName] = text ? os::Value(storableText(*text)) : std::move(value);
  }
  parameters = std::move(storable);
}
