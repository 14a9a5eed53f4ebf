/*
 * Turns stored hits into escaped query text, trims hits that are too long and wraps payloads in
 * requests. line() does the joining both for sending and for measuring, so fitHit() judges a hit
 * by the same text that parametersForHit() produces. The queue time is the one part that grows
 * while a hit waits, so measuring leaves it out and reserves fixed room instead. The request
 * methods take a finished payload and escape nothing themselves.
 */
#include "Analytics/Library/ZORRequestBuilder.h"

#include <algorithm>
#include <optional>

#include "Analytics/Library/ZORHitUtil.h"
#include "Analytics/Library/ZORLogger.h"
#include "Analytics/Library/ZORStringUtil.h"
#include "Analytics/Library/ZORUtil.h"
#include "os/foundation/Strings.h"

ZORRequestBuilder::ZORRequestBuilder(std::shared_ptr<const ZORCompressor> compressor)
    : userAgent_(ZORHitUtil::userAgentString()) {
  setCompressor(std::move(compressor));
}

void ZORRequestBuilder::setCompressor(std::shared_ptr<const ZORCompressor> compressor) {
  // compressor_ is never left null, so requestPostUrl() can use it unchecked; a request being
  // built keeps the compressor it loaded even when another is set meanwhile.
  compressor_.store(compressor ? std::move(compressor) : ZORCompressor::standard());
}

std::optional<std::string> ZORRequestBuilder::parameterValueToString(const os::Value& value) const {
  if (value.isString()) return *value.getString();
  if (value.isNumber() || value.isBool()) return ZORUtil::numberString(value);
  return std::nullopt;
}

std::string ZORRequestBuilder::encodeParameter(const std::string& name,
                                               const std::string& value) const {
  if (!os::Strings::isValidUTF8(name) || !os::Strings::isValidUTF8(value)) {
    ZOR_WARNING("Parameter " + ZORStringUtil::validUTF8(name) +
                " holds text that is not UTF-8; invalid bytes are sent as U+FFFD");
  }
  std::string encodedName =
      ZORStringUtil::percentEncode(ZORStringUtil::stripLeadingAmpersand(name));
  // Without a value the "=" goes too: "&t" with "" gives "t", with "a" it gives "t=a".
  // Pair::length() in fitHit() counts by the same rule.
  if (value.empty()) return encodedName;
  return encodedName + "=" + ZORStringUtil::percentEncode(value);
}

std::vector<std::string> ZORRequestBuilder::encodeParameters(
    const os::Dictionary& parameters) const {
  std::vector<std::string> pairs;
  for (const auto& [name, value] : parameters) {
    // "&z" is held back here because line() appends it after the times.
    if (name.empty() || name[0] != '&' || name == "&z") continue;
    auto text = parameterValueToString(value);
    if (!text) continue;
    pairs.push_back(encodeParameter(name, *text));
  }
  return pairs;
}

std::string ZORRequestBuilder::parametersForHit(const os::Dictionary& hit) const {
  // The queue time is taken at this call, so the same hit built later can carry a larger "qt".
  return line(hit, true);
}

std::string ZORRequestBuilder::line(const os::Dictionary& hit, bool withQueueTime) const {
  auto p = hit.find("parameters");
  const os::Dictionary empty;
  // A missing or mistyped entry reads as no parameters; the reference may bind to the local, which
  // therefore has to live as long as it does.
  const os::Dictionary& parameters =
      p != hit.end() && p->second.isDictionary() ? *p->second.getDictionary() : empty;
  std::vector<std::string> pairs = encodeParameters(parameters);
  auto t = hit.find("timestamp");
  if (t != hit.end() && t->second.isDate()) {
    const os::Date when = *t->second.getDate();
    pairs.push_back(encodeParameter(
        "ht", ZORStringUtil::uintString(
                  static_cast<uint64_t>(static_cast<int64_t>(when.secondsSince1970 * 1000.0)))));
    // Zero suppresses "qt" below, which gives fitHit() a length that does not depend on the clock.
    int64_t queueTime =
        withQueueTime ? ZORHitUtil::millisecondsElapsed(when, os::Date::now()) : int64_t{0};
    if (queueTime >= 1) {
      pairs.push_back(
          encodeParameter("qt", ZORStringUtil::uintString(static_cast<uint64_t>(queueTime))));
    }
  }
  if (auto z = parameters.find("&z"); z != parameters.end()) {
    if (auto text = parameterValueToString(z->second)) pairs.push_back(encodeParameter("z", *text));
  }
  std::string line;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) line += '&';
    line += pairs[i];
  }
  return line;
}

// Works in three stages: a cheap upper bound, the exact length, then a plan of cuts. The plan is
// applied only once it covers the whole excess, which is how a failed fit leaves the hit
// untouched.
bool ZORRequestBuilder::fitHit(os::Dictionary& hit, uint64_t limit,
                               ZORParameterChanges& changes) const {
  // "&qt=" and the digits of any queue time: the same room whenever the
  // hit is measured, so a hit fitted once fits again later.
  constexpr uint64_t kQueueTimeRoom = 24;
  if (limit == 0) return true;
  auto p = hit.find("parameters");
  os::Dictionary* parameters = p == hit.end() ? nullptr : p->second.getDictionary();
  // Most hits are far within the limit: a bound without escaping tells.
  // Escaped, a byte of UTF-8 takes at most 3 bytes, any other byte 9 (as
  // U+FFFD); a number at most 32; "&ht=" and its digits 24.
  uint64_t bound = 24 + kQueueTimeRoom;
  if (parameters) {
    auto escaped = [](std::string_view text) -> uint64_t {
      return text.size() * (os::Strings::isValidUTF8(text) ? 3 : 9);
    };
    for (const auto& [name, value] : *parameters) {
      if (name.empty() || name[0] != '&') continue;
      const std::string* text = value.getString();
      if (!text && !value.isNumber() && !value.isBool()) continue;
      // The 2 covers "&" and "=". Example: "&t" with "abc" counts 2 + 6 + 9 = 17, though it takes
      // only 6 bytes on the line; overestimating merely leads to the exact measurement.
      bound += 2 + escaped(name) + (text ? escaped(*text) : 32);
    }
  }
  if (bound <= limit) return true;
  const uint64_t length = line(hit, false).size() + kQueueTimeRoom;
  if (length <= limit) return true;
  if (!parameters) return false;
  // The pairs on the line, longest first.
  struct Pair {
    std::string name;
    uint64_t nameLength, valueLength;  // escaped
    bool text;
    uint64_t length() const { return nameLength + (valueLength ? 1 + valueLength : 0); }
  };
  std::vector<Pair> pairs;
  for (const auto& [name, value] : *parameters) {
    // Unlike encodeParameters(), this keeps "&z" in, since it takes room on the line as well.
    if (name.empty() || name[0] != '&') continue;
    auto text = parameterValueToString(value);
    if (!text) continue;
    pairs.push_back(
        {name, ZORStringUtil::percentEncodedLength(ZORStringUtil::stripLeadingAmpersand(name)),
         ZORStringUtil::percentEncodedLength(*text), value.isString()});
  }
  // A stable sort keeps pairs of equal length in the dictionary's order, so equal hits are cut
  // alike.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.length() > b.length(); });
  // A pair whose text is the most of it gives up as much of the text as it
  // must; one whose name is (or whose value is a number) is left out whole.
  uint64_t excess = length - limit;
  // Holds pointers into pairs, which must not grow or be reordered from here on.
  std::vector<std::pair<const Pair*, std::optional<std::string>>> changed;  // the text kept
  for (const auto& pair : pairs) {
    if (excess == 0) break;
    uint64_t saved;
    if (pair.text && pair.valueLength >= pair.nameLength) {
      // As the wire carries it: a byte that is not UTF-8 goes as U+FFFD.
      const std::string text = ZORStringUtil::validUTF8(*(*parameters)[pair.name].getString());
      // Example: a value of 100 escaped bytes with an excess of 30 keeps 70; one of 20 keeps 0,
      // and the next pair has to give up the rest.
      const uint64_t keep = pair.valueLength > excess ? pair.valueLength - excess : 0;
      // The cut falls between characters, so it may keep less than allowed: "é" escapes to 6 bytes
      // and is dropped whole when only 4 remain. The saving is therefore measured from the text
      // kept.
      std::string kept = text.substr(0, ZORStringUtil::percentEncodedPrefix(text, keep));
      // An empty value leaves its "=" out too.
      saved = pair.valueLength - ZORStringUtil::percentEncodedLength(kept) + (kept.empty() ? 1 : 0);
      changed.emplace_back(&pair, std::move(kept));
    } else {
      saved = pair.length() + 1;  // and its "&"
      changed.emplace_back(&pair, std::nullopt);
    }
    // Clamped at zero, because the unsigned subtraction would wrap when a cut saves more than
    // needed.
    excess = saved >= excess ? 0 : excess - saved;
  }
  if (excess > 0) return false;
  const std::string carries =
      "a hit carries (at most " + std::to_string(limit) + " bytes on the wire)";
  for (auto& [pair, kept] : changed) {
    if (!kept) {
      parameters->erase(pair->name);
      changes.add(pair->name,
                  "does not fit in what " + carries + " with its " +
                      std::to_string(pair->nameLength) + "-byte name",
                  "it is left out");
      continue;
    }
    os::Value& value = (*parameters)[pair->name];
    // Both sizes are read before the assignment, which replaces the old text and moves the kept
    // one away. They count unescaped bytes, unlike the limit.
    const size_t given = value.getString()->size();
    const size_t sent = kept->size();
    value = os::Value(std::move(*kept));
    changes.add(pair->name, "is " + std::to_string(given) + " bytes long, more than " + carries,
                sent == 0 ? std::string("it is sent empty")
                          : "it is sent cut to its first " + std::to_string(sent) + " bytes");
  }
  return true;
}

os::net::URLRequest ZORRequestBuilder::baseRequest() const {
  os::net::URLRequest request;
  request.setValue("application/x-www-form-urlencoded; charset=UTF-8", "Content-Type");
  request.setValue(userAgent_, "User-Agent");
  return request;
}

os::net::URLRequest ZORRequestBuilder::requestPostUrl(const std::string& url,
                                                      const std::string& payload,
                                                      int compression) const {
  ZOR_VERBOSE("building URLRequest for " + url);
  os::net::URLRequest request = baseRequest();
  request.httpMethod = "POST";
  request.url = url;
  std::optional<os::Data> compressed;
  const char* encoding = nullptr;
  const auto compressor = compressor_.load();
  if (compression == 2) {
    compressed = compressor->compress(payload, ZORCompressionUtil::kGzip);
    encoding = "gzip";
  } else if (compression == 1) {
    compressed = compressor->compress(payload, ZORCompressionUtil::kZlib);
    encoding = "deflate";
  }
  // Also skipped when no compression was asked for; encoding is then null and no warning is
  // written.
  if (compressed) {
    request.httpBody.assign(compressed->begin(), compressed->end());
    request.setValue(encoding, "Content-Encoding");
  } else {
    // Never an empty body for a failed compression: the server would take
    // it and the hits would be deleted unsent.
    if (encoding && !payload.empty()) {
      ZOR_WARNING(std::string("Compression (") + encoding +
                  ") failed; sending the payload as it is");
    }
    request.httpBody = payload;
  }
  // Set last, from the body actually chosen: 1000 bytes compressed to 300 give "300".
  request.setValue(std::to_string(request.httpBody.size()), "Content-Length");
  return request;
}

os::net::URLRequest ZORRequestBuilder::requestGetUrl(const std::string& url,
                                                     const std::string& payload) const {
  // Logs the address without the payload, which keeps the hit's values out of the log.
  ZOR_VERBOSE("building URLRequest for " + url);
  os::net::URLRequest request = baseRequest();
  request.httpMethod = "GET";
  // The payload must already be escaped and the url must not have a query of its own.
  request.url = url + "?" + payload;
  return request;
}
