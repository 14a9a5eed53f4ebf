// The report service's checks of a beta update check request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/reports/ReportsService.h"

namespace {

using services::RecordedRequest;
using services::ReportsService;

// A request that passes all the checks; the cases below each spoil one thing in a copy of it, so
// the problem reported can be traced to that change.
RecordedRequest goodBetaRequest() {
  RecordedRequest r;
  r.method = "GET";
  r.path = ReportsService::betaUpdateCheckPath("net.morvi.alarm");
  r.query = "build_version=42&display_version=1.3&instance=abc&source=3";
  r.headers = {{"User-Agent", "Dozedudezar iOS SDK/3.13.1"},
               {"Accept", "application/json"},
               {"X-Dozedudezar-Developer-Token", "9b2e6f04c1d7a85e3f90b6c2d4a17e58f03c9b61"},
               {"X-Dozedudezar-API-Client-Id", "com.dozedudezar.crash.ios"},
               {"X-Dozedudezar-API-Client-Display-Version", "3.13.1"},
               {"X-Dozedudezar-API-Client-Build-Version", "140"},
               {"X-Dozedudezar-API-Key", "key"},
               {"X-Dozedudezar-Beta-Token", "2:token"}};
  return r;
}

TEST(ReportsServiceBetaTest, EveryHeaderAndQueryParameterIsChecked) {
  // An empty answer means no problem was found. Without this check, a flaw in the base request
  // could be mistaken for the one a case introduces.
  EXPECT_EQ(ReportsService::checkBetaRequest(goodBetaRequest()), "");
  struct Case {
    const char* removedHeader;  // nullptr: none
    std::string query;          // "" keeps the good one
    std::string problem;
  };
  // In the last row the value abc is still there but its name is empty, so it must not count as
  // the instance parameter.
  const std::vector<Case> cases = {
      {"X-Dozedudezar-Beta-Token", "", "missing beta token"},
      {"Accept", "", "bad header Accept"},
      {"X-Dozedudezar-API-Key", "", "missing API key"},
      {"X-Dozedudezar-Developer-Token", "", "bad developer token"},
      {"User-Agent", "", "bad header User-Agent"},
      {nullptr, "build_version=42&display_version=1.3&instance=abc",
       "missing query parameter source"},
      {nullptr, "display_version=1.3&instance=abc&source=3",
       "missing query parameter build_version"},
      {nullptr, "build_version=42&display_version=1.3&source=3&=abc",
       "missing query parameter instance"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that a header erased for one is back for the next.
    RecordedRequest r = goodBetaRequest();
    if (c.removedHeader) r.headers.erase(c.removedHeader);
    if (!c.query.empty()) r.query = c.query;
    // The whole text is compared, so the answer must name exactly the header or parameter spoiled.
    EXPECT_EQ(ReportsService::checkBetaRequest(r), c.problem)
        << (c.removedHeader ? c.removedHeader : c.query);
  }
}

}  // namespace
