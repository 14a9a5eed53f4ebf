// services::ReportsService: the loopback stand-in of the crash report
// service. It never links the crash reporter it serves.
//
// What a caller may rely on:
//  - POST <base>/sdk-api/v1/platforms/ios/apps/<app>/reports (for each app
//    added with acceptApp) takes a multipart/form-data body.
//  - Headers are checked: the multipart content type with a boundary,
//    "User-Agent" "Dozedudezar iOS SDK/3.13.1", a developer token of 40
//    lower-case hex digits, a non-empty client identifier, display version
//    "3.13.1", build version "140", a non-empty API key, and a
//    "Content-Length" that is decimal.
//  - The body is a form that ends at its closing boundary and must hold a
//    "report_id" field; every file part whose type is
//    "application/x-gzip" must be one gzip stream. A file whose name ends in
//    ".clsrecord" is read as the crash reporter reads its records: one JSON
//    object per line, a line that does not parse skipped (a last line the
//    crash cut short, a damaged line). Skipped lines are counted on the
//    stored file, never refused: a record cut by the crash is delivered.
//  - A request that fails a check is answered 400 with the reason; otherwise
//    the report is stored under its "report_id" (a later upload of the same
//    id is counted, and replaces it) and the answer is 201 "{}". A request
//    cut short (its client ended the connection before its body's end:
//    killed, or giving up the upload) is not checked: nothing of it is
//    stored, and it is counted in cutRequests(), not refused.
//  - GET <base>/spi/v2/platforms/ios/apps/<app>/beta_update_check (for the
//    same apps) is the beta update check: it needs the client headers above,
//    "Accept" "application/json", a non-empty "X-Dozedudezar-Beta-Token" and
//    the query parameters "build_version", "display_version", "instance" and
//    "source"; it answers 200 with the scripted document (setBetaDocument,
//    "{}" until set), as it stands. Its faults are queued apart
//    (injectBetaFault) and work as those below.
//  - Faults (HttpServiceBase), used by checked reports only: a delay, a
//    status (5xx or 429, with or without "Retry-After": the report is not
//    stored), a dropped connection (not stored), or a malformed answer body
//    (stored).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/http/HttpServiceBase.h"
#include "services/http/HttpStandIn.h"

namespace services {

// How a record file read: sections that parsed, complete lines skipped, and
// whether the last line was cut (no line feed, does not parse).
struct RecordReading {
  size_t sections = 0;
  size_t skippedLines = 0;
  bool cutLastLine = false;
};

struct StoredReportFile {
  std::string fieldName;
  std::string fileName;
  std::string contentType;
  std::string content;    // gunzipped when sent compressed
  RecordReading reading;  // ".clsrecord" files only
};

struct StoredReport {
  std::string reportId;
  std::string apiKey;
  std::vector<StoredReportFile> files;
  HeaderMap headers;
  std::string rawMultipartBoundary;
  uint64_t uploads = 0;  // how many times this id arrived
};

class ReportsService : public HttpServiceBase {
 public:
  explicit ReportsService(HttpStandIn::Options tls = {});
  ~ReportsService() override;

  // The shared faults and refusals (HttpServiceBase).
  using HttpServiceBase::cutRequests;
  using HttpServiceBase::injectFault;
  using HttpServiceBase::rejections;
  using HttpServiceBase::setPermanentFault;

  static std::string reportsPath(const std::string& app);
  void acceptApp(const std::string& app);
  static std::string betaUpdateCheckPath(const std::string& app);
  void setBetaDocument(std::string document);
  void injectBetaFault(Fault fault);
  // Beta update checks that arrived (refused ones included).
  size_t betaRequestCount() const;

  std::map<std::string, StoredReport> reports() const;

  // A record file's text read as the crash reporter reads it.
  static RecordReading readRecordLines(const std::string& text);
  // The beta update check's headers and query; "" when they hold, else the
  // reason.
  static std::string checkBetaRequest(const RecordedRequest& request);

 private:
  struct State;
  explicit ReportsService(std::shared_ptr<State> state);
  std::shared_ptr<State> s_;
};

}  // namespace services
