/*
 * Answers crash report uploads and beta update checks over HTTP, holding each request to the form
 * its client should send. acceptApp ties an app's two paths to the handlers in State; these read
 * the request, refuse it with a reason or build the normal reply, and pass that reply through
 * withFault last. The handlers share the stored reports, the beta document, the beta faults and
 * the request count with the public setters and getters, so both sides take the mutex mu. An app's
 * paths reach these handlers only after acceptApp has been called for it.
 */
#include "services/reports/ReportsService.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "services/events/EventsCollectionService.h"

namespace services {
namespace {
// The headers every request of the crash reporter carries.
std::string reportsCheckClientHeaders(const RecordedRequest& request) {
  struct Expected {
    const char* name;
    const char* value;
  };
  // Values are compared whole, so a client of another version is refused, and the first mismatch
  // gives the reason.
  for (const Expected& e : {Expected{"User-Agent", "Dozedudezar iOS SDK/3.13.1"},
                            Expected{"X-Dozedudezar-API-Client-Display-Version", "3.13.1"},
                            Expected{"X-Dozedudezar-API-Client-Build-Version", "140"}}) {
    if (request.header(e.name) != e.value) return std::string("bad header ") + e.name;
  }
  const std::string token = request.header("X-Dozedudezar-Developer-Token");
  // Both tests are needed: an empty token has no wrong character, and 40 characters with an
  // upper-case "A" among them are still refused.
  if (token.size() != 40 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
    return "bad developer token";
  if (request.header("X-Dozedudezar-API-Client-Id").empty()) return "missing client id";
  if (request.header("X-Dozedudezar-API-Key").empty()) return "missing API key";
  return "";
}

std::string reportsCheckHeaders(const RecordedRequest& request) {
  if (auto problem = reportsCheckClientHeaders(request); !problem.empty()) return problem;
  const std::string length = request.header("Content-Length");
  // The empty value is tested apart because find_first_not_of finds nothing in it and would let it
  // pass. "12" holds, "+12" and "12a" do not.
  if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos)
    return "bad Content-Length";
  if (!request.multipartBoundary()) return "bad content type";
  return "";
}
// The query names of "name=value" pairs joined by "&".
std::set<std::string> reportsQueryNames(const std::string& query) {
  std::set<std::string> names;
  size_t at = 0;
  // The bound includes size(), where substr still gives "", so an empty query or a trailing "&"
  // ends the loop without a special case.
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    const std::string pair = query.substr(at, amp - at);
    const size_t eq = pair.find('=');
    // A name counts even when its value is empty, but a piece without "=" or without a name is
    // dropped: "a=&b&=2" gives only "a".
    if (eq != std::string::npos && eq > 0) names.insert(pair.substr(0, eq));
    at = amp + 1;
  }
  return names;
}

std::string reportsCheckBetaRequest(const RecordedRequest& request) {
  if (auto problem = reportsCheckClientHeaders(request); !problem.empty()) return problem;
  if (request.header("Accept") != "application/json") return "bad header Accept";
  if (request.header("X-Dozedudezar-Beta-Token").empty()) return "missing beta token";
  const auto names = reportsQueryNames(request.query);
  for (const char* name : {"build_version", "display_version", "instance", "source"})
    if (!names.count(name)) return std::string("missing query parameter ") + name;
  return "";
}

}  // namespace

std::string ReportsService::checkBetaRequest(const RecordedRequest& request) {
  return reportsCheckBetaRequest(request);
}

// Sorts each non-empty line into one of three results. With "{}" and "[1]" on complete lines and
// then an unfinished {"a, it gives one section, one skipped line (an array is no object) and
// cutLastLine set.
RecordReading ReportsService::readRecordLines(const std::string& text) {
  // As the crash reporter's own reader: a line that does not parse (a line
  // the crash cut short, a damaged line) is skipped, the others count.
  RecordReading reading;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    const bool complete = eol != std::string::npos;
    if (!complete) eol = text.size();
    const std::string line = text.substr(at, eol - at);
    // For a last line without a line feed this lands one past the end, which stops the loop.
    at = eol + 1;
    if (line.empty()) continue;
    // With exceptions turned off, bad text yields a discarded value instead of a throw, so the
    // lines after it are still read.
    auto json = nlohmann::json::parse(line, nullptr, false);
    // An object counts as a section even when its line feed is missing.
    if (!json.is_discarded() && json.is_object()) {
      ++reading.sections;
    } else if (complete) {
      ++reading.skippedLines;
    } else {
      reading.cutLastLine = true;
    }
  }
  return reading;
}

// What the handlers and the service object share; the fields below are read and written under mu.
struct ReportsService::State : HttpServiceBase::Core {
  using Core::Core;
  std::vector<Fault> betaFaults;
  std::string betaDocument = "{}";
  size_t betaRequests = 0;
  std::map<std::string, StoredReport> reports;

  ScriptedReply answerBeta(const RecordedRequest& request) {
    std::optional<Fault> fault;
    std::string document;
    {
      std::lock_guard lock(mu);
      // Counted before the method and the headers are looked at, so even a request answered 405
      // adds one.
      ++betaRequests;
      if (!betaFaults.empty()) {
        fault = betaFaults.front();
        betaFaults.erase(betaFaults.begin());
      }
      // Copied under the lock, so a setBetaDocument call during the reply cannot change the text
      // being sent.
      document = betaDocument;
    }
    if (request.method != "GET") return ScriptedReply::withStatus(405, "{}");
    const std::string problem = reportsCheckBetaRequest(request);
    if (!problem.empty()) return reject(problem);
    ScriptedReply reply = ScriptedReply::withStatus(200, document);
    reply.header("Content-Type", "application/json");
    return withFault(std::move(reply), fault);
  }

  // Checks run from the outside in: method, cut-off, headers, form, parts. Nothing is stored until
  // all have passed, so a refusal leaves an earlier report of the same id as it was.
  ScriptedReply answer(const RecordedRequest& request) {
    if (request.method != "POST") return ScriptedReply::withStatus(405, "{}");
    // What arrived of an upload its client ended is no report it sent.
    if (request.cutShort) return cutShort(request);
    const std::string headerProblem = reportsCheckHeaders(request);
    if (!headerProblem.empty()) return reject(headerProblem);
    if (!request.multipart) return reject("not multipart");
    if (!request.multipartIntact) return reject("the form does not end at its closing boundary");
    StoredReport report;
    report.headers = request.headers;
    for (const RecordedPart& part : request.parts) {
      // A part without a file name is a plain field. Only two are kept, others are ignored, and a
      // repeated field keeps its last value.
      if (part.fileName.empty()) {
        if (part.name == "report_id") report.reportId = part.body;
        if (part.name == "api_key") report.apiKey = part.body;
        continue;
      }
      StoredReportFile file{part.name, part.fileName, part.contentType, part.body, {}};
      if (part.contentType == "application/x-gzip") {
        auto text = EventsCollectionService::gunzip(part.body);
        if (!text) return reject("part " + part.name + " is not one gzip stream");
        // The unpacked text replaces the body before the record reading below, which needs plain
        // lines.
        file.content = *text;
      }
      const std::string& name = part.name;
      // The suffix is 10 characters long and something must stand before it: "session.clsrecord"
      // has 17, so the comparison starts at 7.
      if (name.size() > 10 && name.compare(name.size() - 10, 10, ".clsrecord") == 0)
        file.reading = readRecordLines(file.content);
      report.files.push_back(std::move(file));
    }
    // Tested after the loop because the field may stand anywhere in the form.
    if (report.reportId.empty()) return reject("missing report_id");

    // Taken only now, so an upload refused above does not use up a fault meant for a checked one.
    auto fault = takeFault();
    // A fault with status 0 that keeps the connection, such as a mere delay, still lets the report
    // be stored.
    const bool refused = fault && (fault->status != 0 || fault->dropConnection);
    if (!refused) {
      std::lock_guard lock(mu);
      auto& stored = reports[report.reportId];
      // The old count must be read before the move below overwrites the entry. A new id starts
      // from 0 and gets 1, its second upload 2.
      report.uploads = stored.uploads + 1;
      stored = std::move(report);
    }
    ScriptedReply reply = ScriptedReply::withStatus(201, "{}");
    reply.header("Content-Type", "application/json");
    return withFault(std::move(reply), fault);
  }
};

ReportsService::ReportsService(HttpStandIn::Options tls)
    : ReportsService(std::make_shared<State>(std::move(tls))) {}

// The base is initialised before s_, so it is handed the pointer first and only then is the
// parameter moved from.
ReportsService::ReportsService(std::shared_ptr<State> state)
    : HttpServiceBase(state), s_(std::move(state)) {}

ReportsService::~ReportsService() = default;

std::string ReportsService::reportsPath(const std::string& app) {
  return "/sdk-api/v1/platforms/ios/apps/" + app + "/reports";
}

void ReportsService::acceptApp(const std::string& app) {
  answerPath(reportsPath(app), s_, &State::answer);
  answerPath(betaUpdateCheckPath(app), s_, &State::answerBeta);
}

std::string ReportsService::betaUpdateCheckPath(const std::string& app) {
  return "/spi/v2/platforms/ios/apps/" + app + "/beta_update_check";
}

void ReportsService::setBetaDocument(std::string document) {
  std::lock_guard lock(s_->mu);
  s_->betaDocument = std::move(document);
}

void ReportsService::injectBetaFault(Fault fault) {
  std::lock_guard lock(s_->mu);
  s_->betaFaults.push_back(std::move(fault));
}

size_t ReportsService::betaRequestCount() const {
  std::lock_guard lock(s_->mu);
  return s_->betaRequests;
}

// Returns a copy made under the lock, so a caller can walk it while uploads go on arriving.
std::map<std::string, StoredReport> ReportsService::reports() const {
  std::lock_guard lock(s_->mu);
  return s_->reports;
}

}  // namespace services
