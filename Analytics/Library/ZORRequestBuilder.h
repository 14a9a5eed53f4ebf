// ZORRequestBuilder: one stored hit as one line of the wire format, and the
// GET and POST requests the dispatcher sends.
//
// A stored hit is {"timestamp": date, "parameters": {name: value}}. Its line
// holds every parameter whose name starts with "&" (the "&" dropped), except
// "&z", with a string or number value (null and other values are left out),
// then "ht" (hit time, ms since 1970), "qt" (queue time in ms, only when at
// least 1) and "z" (the cache buster) last. Names and values are escaped by
// ZORStringUtil::percentEncode; an empty value gives the bare name. A name or
// value that is not well-formed UTF-8 goes out with each invalid byte as
// U+FFFD, with a warning naming the parameter.
//
// fitHit() makes a stored hit's line fit a limit of bytes, with room for
// the queue time it may still take ("&qt=" and 20 digits), changing the
// longest pairs first: a pair whose text value is the most of it keeps as
// much of the text as fits, cut at a character ("is N bytes long, more than
// a hit carries (at most L bytes on the wire); it is sent cut to its first
// M bytes", or "sent empty"); any other (a long name, a number) is left out
// ("...; it is left out"). Each change goes into `changes`. False, with the
// hit as it came, when even that leaves it too long (a limit smaller than
// its time and cache buster).
//
// Requests: "Content-Type: application/x-www-form-urlencoded; charset=UTF-8"
// and the User-Agent. POST bodies are gzip (compression 2) or zlib deflate
// (1) with their "Content-Encoding", or the payload as it is (any other
// value); when compression fails the payload goes uncompressed, without
// "Content-Encoding", never as an empty body. GET carries the payload as the
// query, without a body.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Analytics/Library/ZORCompressor.h"
#include "Analytics/Library/ZORUtil.h"
#include "os/foundation/Value.h"
#include "os/net/URLSession.h"

class ZORRequestBuilder {
 public:
  explicit ZORRequestBuilder(std::shared_ptr<const ZORCompressor> compressor = nullptr);

  std::string parametersForHit(const os::Dictionary& hit) const;
  // `limit` 0: no limit.
  bool fitHit(os::Dictionary& hit, uint64_t limit, ZORParameterChanges& changes) const;
  std::vector<std::string> encodeParameters(const os::Dictionary& parameters) const;
  std::string encodeParameter(const std::string& name, const std::string& value) const;
  // The value's wire text: a string itself, a number's decimal text, else
  // nullopt.
  std::optional<std::string> parameterValueToString(const os::Value& value) const;

  os::net::URLRequest baseRequest() const;
  os::net::URLRequest requestPostUrl(const std::string& url, const std::string& payload,
                                     int compression) const;
  os::net::URLRequest requestGetUrl(const std::string& url, const std::string& payload) const;

  const std::string& userAgent() const { return userAgent_; }
  void setUserAgent(std::string userAgent) { userAgent_ = std::move(userAgent); }
  // nullptr: the standard compressor.
  void setCompressor(std::shared_ptr<const ZORCompressor> compressor);

 private:
  std::string line(const os::Dictionary& hit, bool withQueueTime) const;

  std::string userAgent_;
  std::atomic<std::shared_ptr<const ZORCompressor>> compressor_;
};
