// Looks, renames and removals that fail for now (no memory, an I/O error),
// made so by the tests' failing-calls library in the reporter's child
// program (crash_send_child), launch after launch against the loopback
// report service:
//  - a package the service confirmed whose removal fails is never sent
//    again: it waits under its removal name for a later start, or its
//    removal is tried again; one line names it with the system's reason;
//  - a look that fails at any step (claim, move, package, removal) is said
//    with its error, never as a report removed, moved, exchanged or no
//    longer named, and nothing is lost: every report reaches the service
//    once over the launches;
//  - a report whose records could not be read at one launch is packaged
//    whole at the next, its symbolicated record with it;
//  - a listing that fails (of a stage, of a report's folder) is never
//    taken for a shorter one: what it did not show waits, whole, for a
//    later launch, and every report and package reaches the service once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/reports/ReportsService.h"
#include "tests/crash/WaitingChildSupport.h"
#include "tests/support/FailingReads.h"

namespace failed_looks_test {
namespace {

using namespace waiting_test;
using morvi_test::FailingCalls;
using morvi_test::failingReadsEnvironment;

// A loopback service, a container, and the reporter's child run in it.
struct Launches : ReporterLaunches {
  explicit Launches(const std::string& name)
      : ReporterLaunches(name, std::chrono::seconds(120)) {}

  WatchedRun send(const std::vector<std::string>& extra, int cap = 120) {
    std::vector<std::string> all = env;
    all.insert(all.end(), extra.begin(), extra.end());
    all.push_back("CRASH_SEND_CHILD_CAP=" + std::to_string(cap));
    return runWatched({CRASH_SEND_CHILD, services.container}, all, 1024,
                      std::chrono::seconds(cap + 60));
  }

  // Every entry of the stages, hidden ones too, but for the one launch
  // folder a run leaves in active (its own).
  size_t left() const {
    size_t n = 0;
    for (const char* stage : {"active", "processing", "prepared"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(services.stage(stage), ec)) {
        (void)e;
        ++n;
      }
    }
    return n > 0 ? n - 1 : 0;
  }

  // Each report id's POSTs, and the records (part names) of its last.
  std::map<std::string, size_t> posts() const {
    std::map<std::string, size_t> count;
    for (const auto& id : services.postedIds()) ++count[id];
    return count;
  }
  std::set<std::string> partsOf(const std::string& id) const {
    std::set<std::string> parts;
    const std::string path = services::ReportsService::reportsPath(kBundle);
    for (const auto& request : services.reports->requests()) {
      if (request.method != "POST" || request.path != path) continue;
      std::set<std::string> these;
      std::string posted;
      for (const auto& part : request.parts) {
        if (part.name == "report_id") posted = part.body;
        these.insert(part.name);
      }
      if (posted == id) parts = these;
    }
    return parts;
  }
};

// What a failed look must never be said as.
const std::vector<std::string>& untrueForms() {
  static const auto* forms = new std::vector<std::string>{
      "removed by another launch", "moved or exchanged", "another folder than the report's",
      "no longer names", "Unable to remove packaged submission"};
  return *forms;
}

std::vector<std::string> untrueLines(const std::string& output) {
  std::vector<std::string> found;
  for (const auto& form : untrueForms())
    for (const auto& line : linesWith(output, {form})) found.push_back(line);
  return found;
}

// A case of calls failing for now, by its name.
struct FailingCase {
  const char* name;
  FailingCalls calls;
};

void PrintTo(const FailingCase& c, std::ostream* out) { *out << c.name; }

std::string caseName(const ::testing::TestParamInfo<FailingCase>& info) {
  return info.param.name;
}

// ---- A confirmed package whose removal fails for now ----------------------

class SentPackageRemovalTest : public ::testing::TestWithParam<FailingCase> {};

// Twenty packages in prepared, each confirmed by the service at the first
// launch while its removal fails for now: the look at its removal name,
// its rename out of its name (the first twenty renames fail, so each is
// tried again) or its unlink. Each is named in a line with the system's
// reason, none is sent again at the next launch, and the next start takes
// away what waits under a removal name.
TEST_P(SentPackageRemovalTest, AConfirmedPackageIsNeverSentAgain) {
  const FailingCase& c = GetParam();
  Launches launches(std::string("crash-sent-") + c.name);
  ASSERT_TRUE(launches.ready);
  const std::string prepared = launches.services.stage("prepared");
  std::vector<std::string> boundaries;
  for (size_t i = 0; i < 20; ++i) {
    std::string id;
    plantPackage(prepared, i, &id);
    char boundary[64];
    std::snprintf(boundary, sizeof boundary, "5EED0000-0000-4000-8000-%012zX", i);
    boundaries.push_back(boundary);
  }
  std::vector<std::string> extra = failingReadsEnvironment(c.calls);
  extra.push_back("CRASH_SEND_CHILD_LEAVE_REMOVALS=1");
  const WatchedRun failing = launches.send(extra, 90);
  ASSERT_FALSE(failing.killedByTest) << describe(failing);
  ASSERT_EQ(20u, launches.services.postedIds().size()) << describe(failing);
  // Each package whose removal failed in one line at least, with the
  // system's reason: every package where every such call fails; where only
  // the first twenty fail, a retry may take a failure another package's
  // first try would have met, so at least one package, and every line of
  // the error names one.
  size_t named = 0;
  for (const auto& boundary : boundaries) {
    const bool said = !linesWith(failing.output, {"/" + boundary + ".multipartmime",
                                                  std::strerror(ENOMEM)})
                           .empty();
    named += said ? 1 : 0;
    if (c.calls.times == static_cast<unsigned long>(-1)) {
      EXPECT_TRUE(said) << boundary << "\n" << describe(failing);
    }
  }
  EXPECT_GE(named, 1u) << describe(failing);
  for (const auto& line : linesWith(failing.output, {std::strerror(ENOMEM)})) {
    EXPECT_NE(line.find(".multipartmime"), std::string::npos) << line;
  }
  EXPECT_TRUE(untrueLines(failing.output).empty())
      << ::testing::PrintToString(untrueLines(failing.output));
  // None under the name a launch sends.
  EXPECT_EQ(0u, visibleEntries(prepared)) << describe(failing);

  const WatchedRun next = launches.send({});
  ASSERT_EQ(0, WIFEXITED(next.status) ? WEXITSTATUS(next.status) : -1) << describe(next);
  const auto posts = launches.posts();
  EXPECT_EQ(20u, posts.size());
  for (const auto& [id, count] : posts) EXPECT_EQ(1u, count) << id << "\n" << describe(next);
  EXPECT_EQ(0u, launches.left()) << describe(next);
}

INSTANTIATE_TEST_SUITE_P(
    Removals, SentPackageRemovalTest,
    ::testing::Values(
        FailingCase{"look", FailingCalls{"*.multipartmime.removing.", "fstatat", ENOMEM}},
        FailingCase{"rename", FailingCalls{"v3/prepared/", "rename", ENOMEM, 1, 0, 20}},
        FailingCase{"unlink", FailingCalls{"*.multipartmime.removing.", "unlink", ENOMEM}}),
    caseName);

// ---- Failed looks at every step -----------------------------------------

struct LookCase {
  const char* calls;
  int error;
  unsigned long every;
};

void PrintTo(const LookCase& c, std::ostream* out) {
  *out << c.calls << " " << morvi_test::errnoName(c.error) << " every " << c.every;
}

class FailedLookTest : public ::testing::TestWithParam<LookCase> {};

// Six reports in active and four packages in prepared; one launch in which
// every Nth look (fstat, fstatat) or open of the reporter's files fails
// with ENOMEM or EIO, at whatever step it falls (the claim, the move into
// processing, the package, the removal of the report folder or of a sent
// package), then normal launches until nothing waits. Every failure is said
// with the system's reason, never in one of the untrue forms, and every
// report and package reaches the service exactly once, each report with
// its records. The failing launch, which leaves reports for later, ends at
// its cap of 30 s, long after its last upload (a failed one is tried again
// only ten minutes later).
TEST_P(FailedLookTest, AFailedLookIsSaidWithItsErrorAndNothingIsLost) {
  const LookCase& c = GetParam();
  Launches launches(std::string("crash-looks-") + c.calls + "-" +
                    morvi_test::errnoName(c.error) + "-" + std::to_string(c.every));
  ASSERT_TRUE(launches.ready);
  std::map<std::string, bool> expected;  // id: a report (with records)
  const std::string active = launches.services.stage("active");
  for (size_t i = 0; i < 6; ++i) {
    const std::string id = reportId("100c", i);
    plantReport(active, id, 1700000000 + static_cast<long>(i));
    expected[id] = true;
  }
  for (size_t i = 0; i < 4; ++i) {
    std::string id;
    plantPackage(launches.services.stage("prepared"), i, &id);
    expected[id] = false;
  }
  const WatchedRun failing = launches.send(
      failingReadsEnvironment(FailingCalls{"com.morvi.crash.data/", c.calls, c.error, c.every}),
      30);
  ASSERT_FALSE(failing.killedByTest) << describe(failing);
  std::string all = failing.output;
  std::vector<WatchedRun> later;
  while (launches.left() > 0 && later.size() < 4) {
    later.push_back(launches.send({}));
    ASSERT_FALSE(later.back().killedByTest) << describe(later.back());
    all += later.back().output;
  }
  EXPECT_EQ(0u, launches.left()) << describe(failing);
  // The line each failure gave: with the system's reason and a path.
  const std::vector<std::string> said = linesWith(failing.output, {std::strerror(c.error)});
  for (const auto& line : said) {
    SCOPED_TRACE(line);
    EXPECT_NE(std::string::npos, line.find('/')) << "a failure line that names no file";
  }
  EXPECT_TRUE(untrueLines(all).empty()) << ::testing::PrintToString(untrueLines(all)) << "\n"
                                        << describe(failing);
  const auto posts = launches.posts();
  for (const auto& [id, report] : expected) {
    EXPECT_EQ(1u, posts.count(id) ? posts.at(id) : 0u) << id << "\n" << describe(failing);
    if (!report) continue;
    const std::set<std::string> parts = launches.partsOf(id);
    for (const auto& name : recordNames()) EXPECT_TRUE(parts.count(name)) << id << " " << name;
    EXPECT_TRUE(parts.count("signal.clsrecord.symbolicated")) << id;
  }
  EXPECT_EQ(expected.size(), launches.services.postedIds().size());
  RecordProperty("failure_lines", static_cast<int>(said.size()));
  RecordProperty("later_launches", static_cast<int>(later.size()));
}

std::vector<LookCase> lookCases() {
  std::vector<LookCase> cases;
  for (const char* calls : {"fstat", "fstatat", "open"})
    for (int error : {ENOMEM, EIO})
      for (unsigned long every : {3ul, 7ul, 34ul}) cases.push_back({calls, error, every});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Looks, FailedLookTest, ::testing::ValuesIn(lookCases()),
                         [](const ::testing::TestParamInfo<LookCase>& info) {
                           return std::string(info.param.calls) + "_" +
                                  morvi_test::errnoName(info.param.error) + "_every" +
                                  std::to_string(info.param.every);
                         });

// ---- A report packaged whole ----------------------------------------------

class PackagedWholeTest : public ::testing::TestWithParam<FailingCase> {};

// A report whose signal or binary-images record cannot be read at one
// launch (every read of it, or only the first, failing) is not sent by that
// launch; the next packages it whole, with the symbolicated record that
// launch makes, and sends it once.
TEST_P(PackagedWholeTest, AReportLeftInProcessingIsPackagedWithItsSymbolicatedRecord) {
  const FailingCase& c = GetParam();
  Launches launches(std::string("crash-whole-") + c.name);
  ASSERT_TRUE(launches.ready);
  const std::string id = reportId("3701e", 1);
  plantReport(launches.services.stage("active"), id, 1700000000);
  std::vector<std::string> extra = failingReadsEnvironment(c.calls);
  extra.push_back("CRASH_SEND_CHILD_LEAVE=" + id);
  const WatchedRun failing = launches.send(extra, 60);
  ASSERT_EQ(0, WIFEXITED(failing.status) ? WEXITSTATUS(failing.status) : -1)
      << describe(failing);
  EXPECT_EQ(0u, launches.services.postedIds().size()) << describe(failing);
  EXPECT_TRUE(fs::is_directory(fs::path(launches.services.stage("processing")) / id))
      << describe(failing);
  EXPECT_FALSE(linesWith(failing.output, {"/" + id, std::strerror(c.calls.error)}).empty())
      << describe(failing);

  const WatchedRun next = launches.send({});
  ASSERT_EQ(0, WIFEXITED(next.status) ? WEXITSTATUS(next.status) : -1) << describe(next);
  const auto posts = launches.posts();
  ASSERT_EQ(1u, posts.count(id)) << describe(next);
  EXPECT_EQ(1u, posts.at(id));
  const std::set<std::string> parts = launches.partsOf(id);
  for (const auto& name : recordNames()) EXPECT_TRUE(parts.count(name)) << name;
  EXPECT_TRUE(parts.count("signal.clsrecord.symbolicated"))
      << ::testing::PrintToString(parts) << "\n"
      << describe(next);
  // The symbolicated record as that launch wrote it: its threads, read back.
  const auto stored = launches.services.reports->reports();
  ASSERT_TRUE(stored.count(id));
  for (const auto& file : stored.at(id).files)
    if (file.fieldName == "signal.clsrecord.symbolicated")
      EXPECT_NE(std::string::npos, file.content.find("\"threads\"")) << file.content;
  EXPECT_EQ(0u, launches.left()) << describe(next);
}

INSTANTIATE_TEST_SUITE_P(
    Records, PackagedWholeTest,
    ::testing::Values(
        FailingCase{"signal_EIO", FailingCalls{"/signal.clsrecord", "read", EIO}},
        FailingCase{"signal_ENOMEM", FailingCalls{"/signal.clsrecord", "read", ENOMEM}},
        FailingCase{"images_EIO", FailingCalls{"/binary_images.clsrecord", "read", EIO}},
        FailingCase{"images_ENOMEM", FailingCalls{"/binary_images.clsrecord", "open", ENOMEM}},
        // Only the first read fails: the symbolication's, not the package's.
        FailingCase{"images_once", FailingCalls{"/binary_images.clsrecord", "read", EIO, 1, 0, 1}}),
    caseName);

// ---- Listings that fail for now ------------------------------------------

// Bytes that do not compress.
std::string randomBytes(std::mt19937_64& random, size_t size) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// A crash's records as plantReport() makes them, with the sections a
// crash writes into its metadata and signal records (so no record is
// called damaged) and an SDK log of `log`.
void plantWholeReport(const std::string& folder, const std::string& id, long startedAt,
                      const std::string& log) {
  plantReport(folder, id, startedAt);
  const fs::path at = fs::path(folder) / id;
  std::ofstream(at / "metadata.clsrecord", std::ios::app)
      << "{\"host\":{\"model\":\"phone\"}}\n{\"executable\":{\"path\":\"/app\"}}\n";
  std::ofstream(at / "signal.clsrecord", std::ios::app)
      << "{\"runtime\":{}}\n{\"dispatch_queue_names\":[]}\n{\"thread_names\":[]}\n"
         "{\"process_stats\":{}}\n{\"storage\":{}}\n";
  std::ofstream(at / "sdk.log", std::ios::binary | std::ios::trunc) << log;
}

// A package as the reporter leaves one in prepared, named after its
// boundary, carrying its report id and an SDK log of `log`.
void plantPackageWith(const std::string& prepared, const std::string& boundary,
                      const std::string& id, const std::string& log) {
  std::ofstream(prepared + "/" + boundary + ".multipartmime", std::ios::binary)
      << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"report_id\"\r\n\r\n"
      << id << "\r\n--" << boundary
      << "\r\nContent-Disposition: form-data; name=\"api_key\"\r\n\r\n"
      << waiting_test::kAPIKey << "\r\n--" << boundary
      << "\r\nContent-Disposition: form-data; name=\"sdk.log\"; filename=\"sdk.log\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n"
      << log << "\r\n--" << boundary << "--\r\n";
}

// What a failed listing must never be said as, besides the untrue forms:
// a report taken for one without records, a record or package taken for
// damaged.
const std::vector<std::string>& damageForms() {
  static const auto* forms = new std::vector<std::string>{
      "holds none of the report's records", "damaged", "cut short", "is empty (0 bytes)"};
  return *forms;
}

class FailedListingTest : public ::testing::TestWithParam<int> {};

// Every Nth listing below the reporter's folder failing (a stage's, a
// report folder's; N 1 to 30, one launch each) with no memory or an I/O
// error, whatever the listing was for: the take-away at the start, the
// stages' walks, a report's records for its symbolication, its package or
// its removal. Each launch finds three reports in active, one in processing
// and two packages in prepared, each with 16 KiB of random bytes, beside
// what earlier launches left; it ends once it has done what it could, and
// normal launches send what waits. Every report and package (180 in all)
// reaches the service exactly once, whole: each report with every record,
// its symbolicated one and its bytes, each package with its bytes. No
// failure is said as a report without records, as damage or in one of the
// untrue forms, and every line of the error names a path.
TEST_P(FailedListingTest, AFailedListingIsNeverTakenForAShorterOne) {
  const int error = GetParam();
  Launches launches(std::string("crash-listings-") + morvi_test::errnoName(error));
  ASSERT_TRUE(launches.ready);
  std::mt19937_64 random(static_cast<uint64_t>(error));
  std::map<std::string, std::string> reports, packages;  // id: its SDK log
  std::string failingOutput, all;
  size_t failingLaunches = 0, normalLaunches = 0;
  for (unsigned long every = 1; every <= 30; ++every) {
    SCOPED_TRACE("every " + std::to_string(every) + "th listing failing");
    for (size_t i = 0; i < 4; ++i) {
      const std::string id = reportId(i < 3 ? "11a" : "11b", every * 10 + i);
      reports[id] = randomBytes(random, 16 << 10);
      plantWholeReport(launches.services.stage(i < 3 ? "active" : "processing"), id,
                       1700000000 + static_cast<long>(every * 10 + i), reports[id]);
    }
    for (size_t i = 0; i < 2; ++i) {
      char boundary[64], id[32];
      std::snprintf(boundary, sizeof boundary, "11A57000-%04lX-4000-8000-%012zX", every, i);
      std::snprintf(id, sizeof id, "LISTED-%03lu-%zu", every, i);
      packages[id] = randomBytes(random, 16 << 10);
      plantPackageWith(launches.services.stage("prepared"), boundary, id, packages[id]);
    }
    std::vector<std::string> extra =
        failingReadsEnvironment(FailingCalls{"com.morvi.crash.data/", "listing", error, every});
    extra.push_back("CRASH_SEND_CHILD_SETTLE=1");
    const WatchedRun failing = launches.send(extra);
    ++failingLaunches;
    ASSERT_EQ(0, WIFEXITED(failing.status) ? WEXITSTATUS(failing.status) : -1) << describe(failing);
    failingOutput += failing.output;
    all += failing.output;
    for (int later = 0; launches.left() > 0 && later < 3; ++later) {
      const WatchedRun normal = launches.send({});
      ++normalLaunches;
      ASSERT_EQ(0, WIFEXITED(normal.status) ? WEXITSTATUS(normal.status) : -1) << describe(normal);
      all += normal.output;
    }
    ASSERT_EQ(0u, launches.left()) << describe(failing);
    // As many uploads as were planted so far (each is judged by its id below).
    ASSERT_EQ(reports.size() + packages.size(), launches.services.reports->requestCount())
        << describe(failing);
  }
  // Each once and whole, as planted, read back from the bodies the service
  // took.
  std::map<std::string, size_t> posts;
  std::map<std::string, std::set<std::string>> parts;
  for (const auto& request : launches.services.reports->requests()) {
    EXPECT_EQ("POST", request.method);
    EXPECT_TRUE(request.multipartIntact);
    std::string id;
    std::set<std::string> names;
    for (const auto& part : request.parts) {
      if (part.name == "report_id") id = part.body;
      names.insert(part.name);
    }
    ++posts[id];
    parts[id] = names;
  }
  const auto stored = launches.services.reports->reports();
  auto logOf = [&](const std::string& id) {
    std::string log;
    if (stored.count(id))
      for (const auto& file : stored.at(id).files)
        if (file.fieldName == "sdk.log") log = file.content;
    return log;
  };
  EXPECT_EQ(reports.size() + packages.size(), posts.size());
  for (const auto* planted : {&reports, &packages}) {
    for (const auto& [id, log] : *planted) {
      EXPECT_EQ(1u, posts.count(id) ? posts.at(id) : 0u) << id;
      EXPECT_TRUE(logOf(id) == log) << id << ": its SDK log is not the one planted";
      if (planted != &reports) continue;
      for (const auto& name : recordNames())
        EXPECT_TRUE(parts[id].count(name)) << id << " " << name;
      EXPECT_TRUE(parts[id].count("signal.clsrecord.symbolicated")) << id;
    }
  }
  EXPECT_TRUE(launches.services.reports->rejections().empty())
      << ::testing::PrintToString(launches.services.reports->rejections());
  // What each failure was said as.
  const std::vector<std::string> said = linesWith(failingOutput, {std::strerror(error)});
  EXPECT_FALSE(said.empty()) << "no listing failed";
  for (const auto& line : said) EXPECT_NE(std::string::npos, line.find('/')) << line;
  EXPECT_TRUE(untrueLines(all).empty()) << ::testing::PrintToString(untrueLines(all));
  for (const auto& form : damageForms())
    EXPECT_TRUE(linesWith(all, {form}).empty()) << ::testing::PrintToString(linesWith(all, {form}));
  RecordProperty("failure_lines", static_cast<int>(said.size()));
  RecordProperty("failing_launches", static_cast<int>(failingLaunches));
  RecordProperty("normal_launches", static_cast<int>(normalLaunches));
}

INSTANTIATE_TEST_SUITE_P(Listings, FailedListingTest, ::testing::Values(ENOMEM, EIO),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return morvi_test::errnoName(info.param);
                         });

}  // namespace
}  // namespace failed_looks_test
