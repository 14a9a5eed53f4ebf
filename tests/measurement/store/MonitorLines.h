// Test support: the console lines of the shared measurement monitor, read in
// report order. take() answers the lines reported since the last take(),
// once they have all been printed (a marker report is waited for).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "measurement/runtime/APMMonitor.h"
#include "tests/measurement/runtime/LogCapture.h"

namespace measurement_test {

class MonitorLines {
 public:
  MonitorLines() { take(); }

  std::vector<GULLoggerLine> take() {
    APMMonitor::shared()->logWithLevel(7, kMarker, "marker");
    EXPECT_TRUE(capture_.waitFor(kMarkerCode));
    std::vector<GULLoggerLine> out;
    for (auto& line : capture_.lines()) {
      if (line.code != kMarkerCode) out.push_back(line);
    }
    capture_.clear();
    return out;
  }
  // The codes ("I-ACS013000" as 13000) reported since the last take().
  std::vector<int> codes() {
    std::vector<int> out;
    for (auto& line : take()) out.push_back(std::stoi(line.code.substr(5)));
    return out;
  }

 private:
  static constexpr int kMarker = 999999;
  static constexpr const char* kMarkerCode = "I-ACS999999";
  morvi_test::LogCapture capture_;
};

}  // namespace measurement_test
