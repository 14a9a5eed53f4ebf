// APMRegularExpression: a regular expression that the measurement server
// sends in an audience string filter, compiled once and searched against the
// user's values.
//
// What a caller may rely on:
//  - The syntax is RE2's (Perl-like: classes, alternation, counted and lazy
//    repetition, anchors, \d \w \s \b, Unicode classes \p{..}, (?i) flags).
//    Back-references and look-around are not part of it: an expression that
//    uses them does not compile.
//  - Matching takes time linear in the length of the text, whatever the
//    expression: nothing backtracks, and the compiled program and its match
//    state are capped in memory (kMaxProgramMemory). An expression whose
//    program would not fit does not compile.
//  - compile() answers null and the error text for an expression that does
//    not compile. search() answers whether a match exists anywhere in the
//    text (not anchored). Texts and expressions are UTF-8.
//  - A compiled expression never changes; any thread may search it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

class APMRegularExpression {
 public:
  // The memory budget of one compiled expression and its matcher.
  static constexpr int64_t kMaxProgramMemory = 1 << 20;

  static std::shared_ptr<const APMRegularExpression> compile(std::string_view pattern,
                                                             bool caseSensitive,
                                                             std::string* error = nullptr);
  // An expression that matches exactly `text` (all characters literal).
  static std::string quote(std::string_view text);

  ~APMRegularExpression();
  bool search(std::string_view text) const;
  // Whether the whole text matches.
  bool fullMatch(std::string_view text) const;
  // Whether a match begins at the start of the text.
  bool matchAtStart(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

  explicit APMRegularExpression(std::unique_ptr<re2::RE2> re, std::string pattern);

 private:
  std::unique_ptr<re2::RE2> re_;
  std::string pattern_;
};
