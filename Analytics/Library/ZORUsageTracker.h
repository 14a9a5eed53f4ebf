// ZORUsageTracker: records which interface operations the application called
// and encodes them as the short string a hit carries under "&_u".
//
//  - trackAction() appends the operation's one-character code (the table of
//    selectors below, e.g. "send:" "L"); a selector not in the table adds
//    nothing.
//  - getUsageSequence() takes the codes recorded since the previous call:
//    "." followed by them in call order, or "" when there were none.
//  - Process-wide and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class ZORUsageTracker {
 public:
  static void trackAction(std::string_view selector);
  static std::string getUsageSequence();
  // The code of a selector, if it has one.
  static std::optional<char> codeForSelector(std::string_view selector);
  // The instance form (the tracker keeps one); same process-wide sequence.
  void track(std::string_view selector) const { trackAction(selector); }
};
