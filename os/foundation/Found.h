// What a look, a read, a listing or a folder's claim in the app's own files
// found: the one answer every such function of the home gives
// (os/foundation/OwnFile.h, os::Container's claims).
//
// It is one of four things, and a caller cannot take one for another:
//   - here: the value (the bytes read, the whole listing, the kind looked
//     at, the folder held);
//   - absent: nothing stands at the name (ENOENT, ENOTDIR on the way);
//   - not ours: something stands there that is not the app's own (its kind:
//     a link, a FIFO, a file with two links ...);
//   - failed: the look, read or listing itself failed (an I/O error, no
//     memory, no descriptor left, no access): nothing is known of what is
//     there, and nothing may be written over it, removed or remade on the
//     strength of it.
// There is no conversion to bool and no value_or(): a caller that wants
// the value asks isHere() and names what it does otherwise; value() of
// anything else throws. EINTR never reaches here: the home retries it.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "os/foundation/Error.h"

namespace os {

// The POSIX code and kind of an error from the home (declared again in
// OwnFile.h with their descriptions).
int posixCode(const ErrorPtr& error);
std::string foundKindWords(const ErrorPtr& error);
[[noreturn]] void foundValueOfNothing(const ErrorPtr& error, const char* is);

template <typename T>
class [[nodiscard]] Found {
 public:
  enum class Is : unsigned char { Here, Absent, NotOurs, Failed };

  static Found here(T value) { return Found(Is::Here, std::move(value), nullptr); }
  static Found absent(ErrorPtr error) { return Found(Is::Absent, std::nullopt, std::move(error)); }
  static Found notOurs(ErrorPtr error) {
    return Found(Is::NotOurs, std::nullopt, std::move(error));
  }
  static Found failed(ErrorPtr error) { return Found(Is::Failed, std::nullopt, std::move(error)); }
  // Sorted by the error a home function gave with no value: a kind named
  // is not ours, ENOENT or ENOTDIR without one is absent, anything else
  // (no error at all included) failed.
  static Found of(std::optional<T> value, ErrorPtr error) {
    if (value) return here(std::move(*value));
    // Sorted before the error moves into the answer: the order in which a
    // call's arguments are made is the compiler's.
    const Is is = classify(error);
    return Found(is, std::nullopt, std::move(error));
  }
  // The same outcome with another value's type, for an answer made of this
  // one: what was not here stays what it was.
  template <typename U>
  Found<U> as() const {
    switch (is_) {
      case Is::Absent: return Found<U>::absent(error_);
      case Is::NotOurs: return Found<U>::notOurs(error_);
      default: return Found<U>::failed(error_);
    }
  }

  Is is() const { return is_; }
  bool isHere() const { return is_ == Is::Here; }
  bool isAbsent() const { return is_ == Is::Absent; }
  bool isNotOurs() const { return is_ == Is::NotOurs; }
  bool hasFailed() const { return is_ == Is::Failed; }

  // The value; only when isHere().
  T& value() & {
    if (!value_) foundValueOfNothing(error_, words());
    return *value_;
  }
  const T& value() const& {
    if (!value_) foundValueOfNothing(error_, words());
    return *value_;
  }
  T&& value() && {
    if (!value_) foundValueOfNothing(error_, words());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // What was not here: the error (its file under "NSFilePath", its reason),
  // the system's code, the kind's words ("" unless not ours).
  const ErrorPtr& error() const { return error_; }
  int code() const { return posixCode(error_); }
  std::string kind() const { return foundKindWords(error_); }
  // The error's description, for a line ("" when here).
  std::string reason() const { return error_ ? error_->localizedDescription() : std::string(); }
  // Gives the error to a caller's ErrorPtr out-parameter (when given).
  void passError(ErrorPtr* out) const {
    if (out) *out = error_;
  }
 private:
  Found(Is is, std::optional<T> value, ErrorPtr error)
      : is_(is), value_(std::move(value)), error_(std::move(error)) {}
  static Is classify(const ErrorPtr& error) {
    if (!foundKindWords(error).empty()) return Is::NotOurs;
    const int code = posixCode(error);
    if (code == ENOENT || code == ENOTDIR) return Is::Absent;
    return Is::Failed;
  }
  const char* words() const {
    switch (is_) {
      case Is::Absent: return "absent";
      case Is::NotOurs: return "not the app's own";
      default: return "not read";
    }
  }

  Is is_;
  std::optional<T> value_;
  ErrorPtr error_;
};

// Whether a call that failed with `code` may get through when it is made
// again: no memory, no descriptor left, an I/O error, an interrupted call,
// one refused for now. What it left unknown is tried again, never taken for
// an answer.
inline bool failsForNow(int code) {
  return code == ENOMEM || code == EMFILE || code == ENFILE || code == EIO || code == EINTR ||
         code == EAGAIN;
}

}  // namespace os
