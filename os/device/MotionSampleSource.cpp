/*
 * Answers what the motion sensors read, and turns CSV text into recordings that can be replayed.
 * Parsing is separate from the source: it builds a list of rows in time order, which play() stores
 * together with the clock reading at that moment. Each later read picks a row by the time passed
 * since then, or falls back to the live sample. Live sample and replay share one mutex, and
 * setting the live sample leaves a running replay in place.
 */
#include "os/device/MotionSampleSource.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include "os/dispatch/Dispatch.h"
#include "os/foundation/FileManager.h"

namespace os::device {

struct MotionSampleSource::State {
  mutable std::mutex mu;
  MotionSample live;
  std::optional<MotionRecording> replay;
  // Clock reading taken by play(); row times count from here, so it means something only while a
  // replay is set.
  uint64_t replayStart = 0;
};

MotionSampleSource& MotionSampleSource::shared() {
  static MotionSampleSource* s = new MotionSampleSource;
  return *s;
}

MotionSampleSource::State& MotionSampleSource::state() const {
  static State* st = new State;
  return *st;
}

void MotionSampleSource::setLiveSample(const MotionSample& sample) {
  std::lock_guard lock(state().mu);
  state().live = sample;
}

void MotionSampleSource::setLiveAcceleration(double x, double y, double z) {
  std::lock_guard lock(state().mu);
  state().live.acceleration = {x, y, z};
}

MotionSample MotionSampleSource::liveSample() const {
  std::lock_guard lock(state().mu);
  return state().live;
}

void MotionSampleSource::play(MotionRecording recording) {
  std::lock_guard lock(state().mu);
  state().replay = std::move(recording);
  state().replayStart = os::dispatch::uptimeNanos();
}

void MotionSampleSource::stopReplay() {
  std::lock_guard lock(state().mu);
  state().replay.reset();
}

bool MotionSampleSource::isReplaying() const {
  std::lock_guard lock(state().mu);
  return state().replay.has_value();
}

MotionSample MotionSampleSource::currentSample() const {
  const uint64_t now = os::dispatch::uptimeNanos();
  std::lock_guard lock(state().mu);
  const State& st = state();
  // A recording without rows still counts as replaying, yet reads as the live sample; this test
  // also keeps front() below valid.
  if (!st.replay || st.replay->rows.empty()) return st.live;
  const uint64_t elapsed = now - st.replayStart;
  const auto& rows = st.replay->rows;
  // Before the first row the phone still reads what it read live.
  if (elapsed < rows.front().timeNanos) return st.live;
  // Finds the first row later than the elapsed time and steps back one. With rows at 0, 100, 100
  // and 200 ns and 100 elapsed, it finds the row at 200 and returns the second one at 100. Past
  // the last row it finds end(), so the last row holds. The check above guarantees a row to step
  // back to.
  auto it =
      std::upper_bound(rows.begin(), rows.end(), elapsed,
                       [](uint64_t t, const MotionRecording::Row& r) { return t < r.timeNanos; });
  return std::prev(it)->sample;
}

void MotionSampleSource::reset() {
  std::lock_guard lock(state().mu);
  state().live = MotionSample{};
  state().replay.reset();
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The carriage return goes too, so files with CRLF line ends parse the same.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view line) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = line.find(',', start);
    // Empty cells are kept: "1,,2" gives three and a trailing comma adds one, so the columns stay
    // aligned and number() refuses the gap.
    out.push_back(
        trim(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool number(std::string_view s, double& out) {
  if (s.empty()) return false;
  // from_chars takes a minus sign but no plus.
  if (s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole cell must be used up, so "1.5g" fails. from_chars also accepts "inf" and "nan";
  // subtracting either from itself gives NaN, which isn't 0, so both are refused.
  return ec == std::errc() && p == s.data() + s.size() && out - out == 0;
}

// Returns nullopt so that a caller can report and leave in one statement; a null error pointer
// just drops the details.
std::optional<MotionRecording> fail(ErrorPtr* error, int64_t code, const std::string& text) {
  if (error)
    *error =
        makeError(kMotionRecordingErrorDomain, code, {{kLocalizedDescriptionKey, Value(text)}});
  return std::nullopt;
}

}  // namespace

// Each column name maps to a slot from 0 to 9, and layout holds the slot of each cell in file
// order. Since "x" and "ax" share slot 1, a header with both is refused as a repeat.
std::optional<MotionRecording> MotionRecording::parseCSV(std::string_view text, ErrorPtr* error) {
  // "x", "y" and "z" are the acceleration too: the program's help named the
  // columns so before it named them as here.
  static const std::map<std::string_view, int>& kColumns = *new std::map<std::string_view, int>{
      {"time", 0}, {"ax", 1}, {"ay", 2}, {"az", 3}, {"gx", 4}, {"gy", 5}, {"gz", 6},
      {"mx", 7},   {"my", 8}, {"mz", 9}, {"x", 1},  {"y", 2},  {"z", 3}};
  std::vector<int> layout;
  MotionRecording rec;
  size_t lineNo = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = trim(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    // Going one past the size ends the loop after a last line without a newline. Text that does
    // end in one yields a final empty line, which is skipped.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    // Counted before blank and comment lines are skipped, so the numbers in errors match the file.
    ++lineNo;
    if (line.empty() || line.front() == '#') continue;
    auto cells = split(line);
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    if (layout.empty()) {
      double ignored;
      // A first line made up wholly of numbers is taken as data with its header missing, which
      // gives a clearer error than an unknown column "0".
      if (std::all_of(cells.begin(), cells.end(),
                      [&](std::string_view c) { return number(c, ignored); })) {
        return fail(error, 1, where + "no header line (time,ax,ay,az) before the first row");
      }
      bool seen[10] = {};
      for (auto c : cells) {
        auto it = kColumns.find(c);
        if (it == kColumns.end())
          return fail(error, 1, where + "unknown column \"" + std::string(c) + "\"");
        if (seen[it->second])
          return fail(error, 1, where + "column \"" + std::string(c) + "\" twice");
        seen[it->second] = true;
        layout.push_back(it->second);
      }
      if (!seen[0] || !seen[1] || !seen[2] || !seen[3]) {
        return fail(error, 1, where + "the columns time, ax, ay and az are required");
      }
      continue;
    }
    if (cells.size() != layout.size()) {
      return fail(error, 1, where + "expected " + std::to_string(layout.size()) + " values");
    }
    double v[10] = {};
    MotionSample s;
    s.rotationRate = {};
    for (size_t i = 0; i < cells.size(); ++i) {
      if (!number(cells[i], v[layout[i]])) {
        return fail(error, 1, where + "not a number: \"" + std::string(cells[i]) + "\"");
      }
    }
    bool hasMag = false;
    // Without magnetic columns the sample keeps its default field. With any of slots 7 to 9
    // present all three are set, so a header with "mx" alone gives (mx, 0, 0).
    for (int c : layout) hasMag = hasMag || c >= 7;
    if (v[0] < 0) return fail(error, 1, where + "negative time");
    uint64_t t = os::dispatch::secondsToNanos(v[0]);
    // Equal times pass, and replay then reads the later row; the search in currentSample() relies
    // on this order.
    if (!rec.rows.empty() && t < rec.rows.back().timeNanos) {
      return fail(error, 1, where + "time goes backwards");
    }
    s.acceleration = {v[1], v[2], v[3]};
    s.rotationRate = {v[4], v[5], v[6]};
    if (hasMag) s.magneticField = {v[7], v[8], v[9]};
    rec.rows.push_back({t, s});
  }
  // Reached when the text held only blank lines and comments. A header with no rows is accepted
  // and gives an empty recording.
  if (layout.empty()) return fail(error, 1, "line 1: no header");
  return rec;
}

std::optional<MotionRecording> MotionRecording::readCSV(const std::string& path, ErrorPtr* error) {
  ErrorPtr readError;
  auto bytes = FileManager::readFile(path, &readError);
  if (!bytes) {
    // The reason alone: a caller names the file in its own words.
    int64_t err = 0;
    if (readError) {
      if (auto it = readError->userInfo.find(kPOSIXErrorCodeKey); it != readError->userInfo.end())
        err = it->second.asInt64();
    }
    return fail(error, 2, err > 0 ? std::strerror(int(err)) : "the file cannot be read");
  }
  return parseCSV(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                  error);
}

}  // namespace os::device
