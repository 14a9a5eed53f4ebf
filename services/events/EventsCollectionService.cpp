/*
 * Accepts uploads of gzipped event logs over HTTP, checks them strictly and keeps what passed for
 * later inspection. A request goes through State::answer: headers first, then the form and its
 * single part, then gunzip, then the line checks, and the first problem found ends it with a
 * rejection. Only after these checks is a scripted fault taken, which decides whether the package
 * is recorded and how the reply is altered. The recorded packages and events live in the shared
 * State under its mutex, and the public getters return copies made under the same lock.
 */
#include "services/events/EventsCollectionService.h"

#include <zlib.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace services {
namespace {
// An empty text fails, and so does a sign or a space, so "-1" and " 1" are both refused.
bool allDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// No whitespace between the tokens of a JSON text.
bool compactJSON(const std::string& text) {
  // Only whitespace outside strings counts: {"a b":1} passes and {"a": 1} does not. The scan
  // relies on balanced quotes, so checkEventLines parses the text as JSON first.
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        // The character after a backslash is skipped, or the quote in \" would be taken for the
        // end of the string.
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return false;
    }
  }
  return true;
}

// The header checks; "" when they pass.
std::string checkHeaders(const RecordedRequest& request) {
  struct Expected {
    const char* name;
    const char* value;
  };
  for (const Expected& e : {Expected{"User-Agent", "Durudir iOS SDK/1.4.0"},
                            Expected{"X-DOZEDUDEZAR-API-CLIENT-TYPE", "Durudir iOS SDK"},
                            Expected{"X-DOZEDUDEZAR-API-CLIENT-VERSION", "31"},
                            Expected{"X-DOZEDUDEZAR-API-CLIENT-DISPLAY-VERSION", "1.4.0"},
                            Expected{"X-DOZEDUDEZAR-API-CLIENT-BUILD-VERSION", "31"}}) {
    if (request.header(e.name) != e.value) return std::string("bad header ") + e.name;
  }
  const std::string token = request.header("X-DOZEDUDEZAR-DEVELOPER-TOKEN");
  if (token.size() != 40 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return "bad developer token";
  }
  if (request.header("X-DOZEDUDEZAR-API-KEY").empty()) return "missing API key";
  const std::string stamp = request.header("X-Dozedudezar-Api-Client-Packaged-Timestamp");
  // Ten digits hold a time in seconds such as 1700000000, while the same time in milliseconds has
  // 13 and is refused.
  if (!allDigits(stamp) || stamp.size() > 10) return "bad packaged timestamp";
  // State::answer dereferences the boundary without testing it again, so this check has to stay
  // ahead of that.
  if (!request.multipartBoundary()) return "bad content type";
  return "";
}
}  // namespace

std::optional<std::string> EventsCollectionService::gunzip(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only; a zlib or raw deflate
  // stream ends in an error.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    // Each pass yields at most one buffer, so 40000 bytes of output take three passes: 16384,
    // 16384 and 7232. Input that stops early gives a code other than Z_OK once no progress is
    // possible, which ends the loop.
    rc = inflate(&stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  // Bytes left after the end of the stream, a second gzip member included, make the whole input
  // fail.
  const bool complete = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!complete) return std::nullopt;
  return out;
}

// Lines are appended to the caller's vector as they pass, so after a failure it still holds the
// ones before the bad line. The line numbers in the reasons count from 0.
std::string EventsCollectionService::checkEventLines(const std::string& text,
                                                     std::vector<std::string>* lines) {
  if (text.empty()) return "empty log";
  // This guarantees that the search for a line feed below succeeds for each line, the last one
  // included.
  if (text.back() != '\n') return "last line without a line feed";
  size_t at = 0;
  size_t index = 0;
  while (at < text.size()) {
    const size_t eol = text.find('\n', at);
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    std::vector<std::string> fields;
    size_t start = 0;
    // Only the first three tabs split the line; whatever follows the third belongs to the payload.
    for (int i = 0; i < 3; ++i) {
      const size_t tab = line.find('\t', start);
      if (tab == std::string::npos) return "line " + std::to_string(index) + ": too few fields";
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    if (!allDigits(fields[0])) return "line " + std::to_string(index) + ": bad time";
    if (fields[1].empty() || fields[1].find('\t') != std::string::npos)
      return "line " + std::to_string(index) + ": bad type";
    // The count is in bytes, not characters: {"a":1} needs "7", and an "é" in UTF-8 adds two.
    if (!allDigits(fields[2]) || std::stoull(fields[2]) != fields[3].size())
      return "line " + std::to_string(index) + ": byte count does not match";
    auto json = nlohmann::json::parse(fields[3], nullptr, false);
    if (json.is_discarded() || !json.is_object())
      return "line " + std::to_string(index) + ": payload is not a JSON object";
    if (!compactJSON(fields[3]))
      return "line " + std::to_string(index) + ": payload is not compact";
    // This comes after the other checks, so a malformed first line is reported for its own defect.
    if (index == 0 && fields[1] != "metadata") return "first line is not metadata";
    if (lines) lines->push_back(line);
    ++index;
  }
  return "";
}

struct EventsCollectionService::State : HttpServiceBase::Core {
  using Core::Core;
  std::vector<CollectedEventLine> events;
  std::vector<CollectedPackage> packages;

  ScriptedReply answer(const RecordedRequest& request) {
    if (request.method != "POST") return ScriptedReply::withStatus(405, "{}");
    // What arrived of an upload its client ended is no package it sent.
    if (request.cutShort) return cutShort(request);
    const std::string headerProblem = checkHeaders(request);
    if (!headerProblem.empty()) return reject(headerProblem);
    const std::string boundary = *request.multipartBoundary();
    if (request.multipart && !request.multipartIntact)
      return reject("the form does not end at its closing boundary");
    if (!request.multipart || request.parts.size() != 1) return reject("expected one part");
    const RecordedPart& part = request.parts.front();
    if (part.contentType != "application/vnd.dozedudezar.ios.events")
      return reject("bad part type");
    if (part.name.empty() || part.name != part.fileName || part.fileName.size() < 4 ||
        part.fileName.compare(part.fileName.size() - 3, 3, ".gz") != 0) {
      return reject("bad part name");
    }
    auto text = gunzip(part.body);
    if (!text) return reject("part is not one gzip stream");
    std::vector<std::string> lines;
    const std::string lineProblem = checkEventLines(*text, &lines);
    if (!lineProblem.empty()) return reject(lineProblem);

    auto fault = takeFault();
    // A fault with status 0, such as a delay or a dropped connection, still lets the package be
    // recorded.
    const bool refused = fault && fault->status != 0;
    if (!refused) {
      // One lock covers both lists, so a reader that sees the package also finds its events.
      std::lock_guard lock(mu);
      packages.push_back({boundary, part.fileName, lines, request.headers});
      for (const auto& line : lines) {
        CollectedEventLine e;
        e.package = boundary;
        e.fileName = part.fileName;
        // checkEventLines has proved that the three tabs exist. For 1700, metadata, 7 and {"a":1}
        // they stand at 4, 13 and 15, so the type is the 8 characters from 5 and the payload
        // starts at 16.
        const size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1),
                     t3 = line.find('\t', t2 + 1);
        e.milliseconds = std::stoull(line.substr(0, t1));
        e.type = line.substr(t1 + 1, t2 - t1 - 1);
        e.payload = line.substr(t3 + 1);
        auto json = nlohmann::json::parse(e.payload, nullptr, false);
        if (json.contains("eventId") && json["eventId"].is_string())
          e.eventId = json["eventId"].get<std::string>();
        events.push_back(std::move(e));
      }
    }
    ScriptedReply reply = ScriptedReply::withStatus(200, "{}");
    reply.header("Content-Type", "application/json");
    return withFault(std::move(reply), fault);
  }
};

EventsCollectionService::EventsCollectionService(HttpStandIn::Options tls)
    : EventsCollectionService(std::make_shared<State>(std::move(tls))) {}

// The base takes a copy of the pointer before the member moves it, so both share one State. Moving
// it in the base's initializer would leave s_ null.
EventsCollectionService::EventsCollectionService(std::shared_ptr<State> state)
    : HttpServiceBase(state), s_(std::move(state)) {
  answerPath(kEventsPath, s_, &State::answer);
}

EventsCollectionService::~EventsCollectionService() = default;

std::vector<CollectedEventLine> EventsCollectionService::events() const {
  std::lock_guard lock(s_->mu);
  return s_->events;
}

std::vector<CollectedPackage> EventsCollectionService::packages() const {
  std::lock_guard lock(s_->mu);
  return s_->packages;
}

}  // namespace services
