/*
 * Wraps RE2: compile() turns a pattern into a shared, constant object or answers null, and the
 * three match methods run it over the whole text, each with a different anchor. They ask for no
 * submatches, so the answer is a plain yes or no.
 */
#include "measurement/store/APMRegularExpression.h"

#include <re2/re2.h>

std::shared_ptr<const APMRegularExpression> APMRegularExpression::compile(std::string_view pattern,
                                                                          bool caseSensitive,
                                                                          std::string* error) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(caseSensitive);
  options.set_log_errors(false);
  // Parentheses only group here, which fits the matchers' request for zero submatches.
  options.set_never_capture(true);
  options.set_max_mem(kMaxProgramMemory);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) {
    if (error) *error = re->error();
    return nullptr;
  }
  return std::make_shared<const APMRegularExpression>(std::move(re), std::string(pattern));
}

std::string APMRegularExpression::quote(std::string_view text) {
  return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

APMRegularExpression::APMRegularExpression(std::unique_ptr<re2::RE2> re, std::string pattern)
    : re_(std::move(re)), pattern_(std::move(pattern)) {}
// Defined here because the header only declares RE2, and unique_ptr needs the complete type to
// delete it.
APMRegularExpression::~APMRegularExpression() = default;

bool APMRegularExpression::search(std::string_view text) const {
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                    nullptr, 0);
}

// For the pattern "ab" and the text "abc", search() and matchAtStart() answer true and this
// answers false.
bool APMRegularExpression::fullMatch(std::string_view text) const {
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH,
                    nullptr, 0);
}

bool APMRegularExpression::matchAtStart(std::string_view text) const {
  return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_START,
                    nullptr, 0);
}
