// A passing error across real processes: a report whose folder cannot be
// listed or read for a while (too many open files) is kept, named in one
// line and sent whole at a later launch, never sent without its records nor
// taken for empty; and the reports waiting in active are taken a few at a
// time, so a launch with thousands of reports and packages waiting keeps to
// about the descriptors a launch with ten uses, under a limit of 1024, and
// a launch under a limit of 64 loses nothing. The children's descriptors are
// read from /proc by this test; the loopback report service keeps what
// arrives, each record of each report read back from the bodies.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/reports/ReportsService.h"
#include "tests/crash/WaitingChildSupport.h"

namespace passing_errors_test {
namespace {

using namespace waiting_test;

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A loopback service, a container and the environment of the reporter's
// children, its stages made by a first run of the reporting controller.
struct Launches : ReporterLaunches {
  explicit Launches(const std::string& name) : ReporterLaunches(name, std::chrono::seconds(60)) {}

  // The reporting controller alone (crash_send_child), with `extra`
  // variables, its descriptors limited to `limit`.
  WatchedRun send(const std::vector<std::string>& extra, rlim_t limit,
                  std::chrono::seconds cap = std::chrono::seconds(150)) {
    std::vector<std::string> all = env;
    all.insert(all.end(), extra.begin(), extra.end());
    return runWatched({CRASH_SEND_CHILD, services.container}, all, limit, cap);
  }

  // The stages' visible entries but for the one launch folder a run leaves
  // in active (its own).
  size_t waiting() const {
    const size_t active = visibleEntries(services.stage("active"));
    return (active > 0 ? active - 1 : 0) + visibleEntries(services.stage("processing")) +
           visibleEntries(services.stage("prepared"));
  }
};

// What the service got: each id's arrivals, and the ids of the POSTs whose
// bodies lack one of the records `expected` gives for that id.
struct Arrivals {
  std::map<std::string, size_t> count;
  std::vector<std::string> lacking;
  size_t posts = 0;
};

Arrivals arrivals(const Services& services,
                  const std::map<std::string, std::set<std::string>>& expected) {
  Arrivals got;
  const std::string path = services::ReportsService::reportsPath(kBundle);
  for (const auto& request : services.reports->requests()) {
    if (request.method != "POST" || request.path != path) continue;
    ++got.posts;
    std::string id;
    std::set<std::string> parts;
    for (const auto& part : request.parts) {
      if (part.name == "report_id") id = part.body;
      parts.insert(part.name);
    }
    ++got.count[id];
    auto it = expected.find(id);
    if (!request.multipartIntact || it == expected.end()) {
      got.lacking.push_back(id + (request.multipartIntact ? " (not planted)" : " (cut short)"));
      continue;
    }
    for (const auto& name : it->second)
      if (!parts.count(name)) {
        got.lacking.push_back(id + " without " + name);
        break;
      }
  }
  return got;
}

// A report's folder cannot be listed, or none of its files opened, or
// both, for a whole launch (EMFILE, as when the process has no descriptor
// left): the report stays with every record, one line names its folder
// and the system's reason, and the service gets nothing of it, while the
// report beside it goes. The next launch sends it once, whole.
TEST(DozedudezarPassingErrorsTest, AReportThatCannotBeReadForNowIsKeptNamedAndSentWholeLater) {
  for (const char* how : {"list", "read", "both"}) {
    SCOPED_TRACE(how);
    Launches launches(std::string("crash-passing-") + how);
    ASSERT_TRUE(launches.ready);
    const std::string active = launches.services.stage("active");
    const std::string refused = reportId("0a55", 1), beside = reportId("5eed", 2);
    plantReport(active, refused, 1700000000);
    plantReport(active, beside, 1700000060);
    std::map<std::string, std::string> planted;
    for (const auto& name : recordNames())
      planted[name] = readWhole(fs::path(active) / refused / name);
    const std::map<std::string, std::set<std::string>> expected = {
        {refused, {recordNames().begin(), recordNames().end()}},
        {beside, {recordNames().begin(), recordNames().end()}}};

    const WatchedRun refusing = launches.send(
        {std::string("CRASH_SEND_CHILD_FAIL=") + how + ":" + refused,
         "CRASH_SEND_CHILD_LEAVE=" + refused},
        1024);
    ASSERT_EQ(0, WIFEXITED(refusing.status) ? WEXITSTATUS(refusing.status) : -1)
        << describe(refusing);
    // Kept where a later launch finds it, every record as it was.
    std::optional<fs::path> kept;
    for (const char* stage : {"active", "processing"})
      if (fs::is_directory(fs::path(launches.services.stage(stage)) / refused))
        kept = fs::path(launches.services.stage(stage)) / refused;
    ASSERT_TRUE(kept) << describe(refusing);
    for (const auto& [name, bytes] : planted) EXPECT_EQ(bytes, readWhole(*kept / name)) << name;
    // Named once, with the system's reason (the symbolication says for
    // itself that it could not read the report's binary images).
    std::vector<std::string> named;
    for (const auto& line : linesWith(refusing.output, {"/" + refused, std::strerror(EMFILE)}))
      if (line.find("[Dozedudezar:Crash:SymbolResolver]") != 0) named.push_back(line);
    EXPECT_EQ(1u, named.size()) << describe(refusing);
    Arrivals first = arrivals(launches.services, expected);
    EXPECT_EQ(0u, first.count[refused]) << describe(refusing);
    EXPECT_EQ(1u, first.count[beside]) << describe(refusing);
    EXPECT_TRUE(first.lacking.empty()) << ::testing::PrintToString(first.lacking);

    const WatchedRun next = launches.send({}, 1024);
    ASSERT_EQ(0, WIFEXITED(next.status) ? WEXITSTATUS(next.status) : -1) << describe(next);
    Arrivals all = arrivals(launches.services, expected);
    EXPECT_EQ(1u, all.count[refused]) << describe(next);
    EXPECT_EQ(1u, all.count[beside]);
    EXPECT_EQ(2u, all.posts);
    EXPECT_TRUE(all.lacking.empty()) << ::testing::PrintToString(all.lacking);
    // As the launch left them, read back from the body.
    const auto stored = launches.services.reports->reports();
    ASSERT_TRUE(stored.count(refused));
    std::map<std::string, std::string> sent;
    for (const auto& file : stored.at(refused).files) sent[file.fieldName] = file.content;
    for (const auto& [name, bytes] : planted) EXPECT_EQ(bytes, sent[name]) << name;
    EXPECT_EQ(0u, launches.waiting());
    EXPECT_TRUE(launches.services.reports->rejections().empty())
        << ::testing::PrintToString(launches.services.reports->rejections());
  }
}

// Plants `reports` reports in active and `packages` packages in prepared;
// answers the records each id's POST must carry (none but its id for a
// package).
std::map<std::string, std::set<std::string>> plantBacklog(Launches& launches, size_t reports,
                                                          size_t packages) {
  std::map<std::string, std::set<std::string>> expected;
  const std::string active = launches.services.stage("active");
  for (size_t i = 0; i < reports; ++i) {
    const std::string id = reportId("5eed", i);
    plantReport(active, id, 1700000000 + static_cast<long>(i));
    expected[id] = {recordNames().begin(), recordNames().end()};
  }
  const std::string prepared = launches.services.stage("prepared");
  for (size_t i = 0; i < packages; ++i) {
    std::string id;
    plantPackage(prepared, i, &id);
    expected[id] = {"report_id"};
  }
  return expected;
}

// Five hundred reports in active and three hundred packages in prepared,
// the first launch limited to 64 descriptors, then launches without that
// limit until nothing waits: each of the eight hundred reaches the service
// once, every report with each of its records.
TEST(DozedudezarPassingErrorsTest, ALaunchWithSixtyFourDescriptorsLosesNoReport) {
  Launches launches("crash-passing-64");
  ASSERT_TRUE(launches.ready);
  const auto expected = plantBacklog(launches, 500, 300);
  // Each launch is given the time it takes: one ended at its cap while an
  // upload is under way may send that package again at the next (a loaded
  // machine once stretched the limited launch past a cap of two minutes).
  const WatchedRun limited =
      launches.send({"CRASH_SEND_CHILD_CAP=600"}, 64, std::chrono::seconds(700));
  ASSERT_FALSE(limited.killedByTest) << describe(limited);
  std::vector<WatchedRun> later;
  while (launches.waiting() > 0 && later.size() < 4) {
    later.push_back(launches.send({"CRASH_SEND_CHILD_CAP=600"}, 1024, std::chrono::seconds(700)));
    ASSERT_FALSE(later.back().killedByTest) << describe(later.back());
  }
  EXPECT_EQ(0u, launches.waiting()) << describe(limited);
  const Arrivals got = arrivals(launches.services, expected);
  size_t missing = 0, twice = 0;
  for (const auto& [id, records] : expected) {
    missing += got.count.count(id) ? 0 : 1;
    twice += got.count.count(id) && got.count.at(id) > 1 ? 1 : 0;
  }
  EXPECT_EQ(0u, missing) << describe(limited);
  EXPECT_EQ(0u, twice) << describe(limited);
  EXPECT_EQ(expected.size(), got.posts);
  EXPECT_TRUE(got.lacking.empty()) << got.lacking.size() << " lacking, the first "
                                   << got.lacking.front() << "\n"
                                   << describe(limited);
  EXPECT_TRUE(launches.services.reports->rejections().empty())
      << ::testing::PrintToString(launches.services.reports->rejections());
  RecordProperty("launches_after_the_limited_one", static_cast<int>(later.size()));
  RecordProperty("peak_descriptors_limited", static_cast<int>(limited.peakDescriptors));
}

// A backlog sent by the whole program (crash_road_child, started through
// the kit with the event analytics kit), its descriptors limited to 1024,
// launch after launch until nothing waits.
struct Backlog {
  std::vector<WatchedRun> runs;
  size_t peakDescriptors = 0;
  double seconds = 0;
  size_t planted = 0;
};

Backlog sendBacklog(const std::string& name, size_t reports, size_t packages) {
  Backlog backlog;
  Launches launches(name);
  if (!launches.ready) return backlog;
  const auto expected = plantBacklog(launches, reports, packages);
  backlog.planted = expected.size();
  while (launches.waiting() > 0 && backlog.runs.size() < 6) {
    // A launch is given the time it takes: one ended at its cap while an
    // upload is under way may send that package again at the next.
    backlog.runs.push_back(
        launches.send({"CRASH_SEND_CHILD_CAP=1500"}, 1024, std::chrono::seconds(1600)));
    const WatchedRun& run = backlog.runs.back();
    backlog.peakDescriptors = std::max(backlog.peakDescriptors, run.peakDescriptors);
    backlog.seconds += run.seconds;
    EXPECT_FALSE(run.killedByTest) << describe(run);
    if (run.killedByTest) break;
  }
  EXPECT_EQ(0u, launches.waiting()) << describe(backlog.runs.back());
  const Arrivals got = arrivals(launches.services, expected);
  size_t missing = 0, twice = 0;
  for (const auto& [id, records] : expected) {
    missing += got.count.count(id) ? 0 : 1;
    twice += got.count.count(id) && got.count.at(id) > 1 ? 1 : 0;
  }
  EXPECT_EQ(0u, missing) << describe(backlog.runs.front());
  EXPECT_EQ(0u, twice);
  EXPECT_EQ(expected.size(), got.posts);
  EXPECT_TRUE(got.lacking.empty()) << got.lacking.size() << " lacking, the first "
                                   << got.lacking.front();
  EXPECT_TRUE(launches.services.reports->rejections().empty())
      << ::testing::PrintToString(launches.services.reports->rejections());
  // No component of the program ran out of descriptors.
  for (const auto& run : backlog.runs) {
    const std::vector<std::string> refused = tooManyOpenFiles(run.output);
    EXPECT_TRUE(refused.empty()) << refused.size() << " lines, the first: " << refused.front();
  }
  return backlog;
}

// Three thousand reports in active and three thousand packages in prepared,
// the program limited to 1024 descriptors: each of the six thousand reaches
// the service once over the launches it takes, every report with each of
// its records; no line of any component says a descriptor could not be
// had; and the peak of open descriptors stays within a few of what the same
// launches use with ten of each waiting.
TEST(DozedudezarPassingErrorsTest, ThreeThousandReportsAndPackagesKeepToTheDescriptorsOfTen) {
  const Backlog ten = sendBacklog("crash-bound-10", 10, 10);
  ASSERT_EQ(20u, ten.planted);
  const Backlog many = sendBacklog("crash-bound-3000", 3000, 3000);
  ASSERT_EQ(6000u, many.planted);
  EXPECT_LE(many.peakDescriptors, ten.peakDescriptors + 8)
      << "ten of each: " << describe(ten.runs.front())
      << "\nthree thousand of each: " << describe(many.runs.front());
  RecordProperty("peak_descriptors_10", static_cast<int>(ten.peakDescriptors));
  RecordProperty("peak_descriptors_3000", static_cast<int>(many.peakDescriptors));
  RecordProperty("launches_3000", static_cast<int>(many.runs.size()));
  RecordProperty("seconds_3000", static_cast<int>(many.seconds));
}

}  // namespace
}  // namespace passing_errors_test
