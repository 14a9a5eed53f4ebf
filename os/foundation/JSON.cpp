/*
 * Converts between JSON text and Value trees. For reading, parse() runs the nlohmann SAX parser
 * over the text, and its events drive a Builder that puts each value straight into its final
 * container. For writing, append() walks the tree with a recursive Writer that adds to the
 * caller's string and stops at the first value JSON cannot hold. Both directions limit nesting to
 * kMaxDepth and report failures under one domain and code. The quoting routine at the end serves
 * the writer as well as callers that assemble JSON text themselves.
 */
#include "os/foundation/JSON.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "os/foundation/Strings.h"
#include "os/foundation/detail/JSONEscape.h"

namespace os {
namespace {

// Deeper nesting than this is refused rather than risking the stack in the
// recursive writer and in Value's destructor.
constexpr size_t kMaxDepth = 512;

// The user-facing text is fixed; the parser's own reason goes only into NSDebugDescription.
ErrorPtr jsonError(std::string debugDescription) {
  return makeError(
      kCocoaErrorDomain, kJSONErrorCode,
      Dictionary{
          {kLocalizedDescriptionKey,
           Value("The data couldn\u2019t be read because it isn\u2019t in the correct format.")},
          {"NSDebugDescription", Value(std::move(debugDescription))}});
}

// Here the reason is also the localized description, unlike in jsonError().
ErrorPtr writeError(std::string debugDescription) {
  return makeError(kCocoaErrorDomain, kJSONErrorCode,
                   Dictionary{{kLocalizedDescriptionKey, Value(debugDescription)},
                              {"NSDebugDescription", Value(debugDescription)}});
}

// Builds the Value straight from the parser's events, so integers keep their
// exact type and no intermediate document is made.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(bool allowFragments) : allowFragments_(allowFragments) {}

  bool null() override { return add(Value()); }
  bool boolean(bool v) override { return add(Value(v)); }
  bool number_integer(number_integer_t v) override { return add(Value(int64_t{v})); }
  // The parser reports non-negative integers here, so small ones are brought back to Integer:
  // 9223372036854775807 is still an Integer, 9223372036854775808 becomes Unsigned.
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<uint64_t>(INT64_MAX)) return add(Value(static_cast<int64_t>(v)));
    return add(Value(uint64_t{v}));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    if (!std::isfinite(v)) return fail("Number " + text + " is out of range.");
    return add(Value(double{v}));
  }
  bool string(string_t& v) override { return add(Value(std::move(v))); }
  bool binary(binary_t&) override { return fail("Unexpected binary value."); }
  bool start_object(std::size_t) override { return open(Value(Dictionary{})); }
  // The key waits in key_ until place() moves it out. When its value is a container, that happens
  // at the start event, before the inner object's keys overwrite key_.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value(Array{})); }
  bool end_array() override { return close(); }
  // The first error recorded stays, and returning false ends the parse.
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (!error_) {
      std::string what = ex.what();
      // Drop the library's "[json.exception.parse_error.101] " tag.
      if (auto p = what.find("] ");
          what.rfind("[json.exception", 0) == 0 && p != std::string::npos) {
        what.erase(0, p + 2);
      }
      error_ = jsonError(what);
    }
    return false;
  }

  Value result() { return std::move(root_); }
  ErrorPtr error() const { return error_; }

 private:
  // Records the first reason; the false it returns is passed on by the event and makes the parser
  // stop.
  bool fail(std::string why) {
    if (!error_) error_ = jsonError(std::move(why));
    return false;
  }

  // Places v in the current container (or as the root) and answers where.
  Value* place(Value v) {
    // No open container means v is the root. A second root is answered with nullptr, which add()
    // and open() turn into a stop.
    if (stack_.empty()) {
      if (started_) return nullptr;
      started_ = true;
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back();
    if (Array* a = top->getArray()) {
      a->push_back(std::move(v));
      return &a->back();
    }
    // open() pushes nothing but arrays and dictionaries, so what is not an array here is a
    // dictionary.
    Dictionary* d = top->getDictionary();
    // Members mostly arrive in key order (as written): hinting at the end
    // makes each insertion constant time then. A repeated key keeps the last
    // value.
    auto it = d->insert_or_assign(d->end(), std::move(key_), std::move(v));
    return &it->second;
  }

  bool add(Value v) {
    // Containers come through open(), so this refuses just a bare top-level scalar such as 42.
    if (stack_.empty() && !allowFragments_) {
      return fail(
          "JSON text did not start with array or object and option to allow fragments "
          "not set.");
    }
    return place(std::move(v)) != nullptr;
  }

  bool open(Value container) {
    // Checked before the container is placed: with 512 containers open, the 513th is refused.
    if (stack_.size() >= kMaxDepth) return fail("Too many nested arrays or dictionaries.");
    Value* v = place(std::move(container));
    if (!v) return false;
    stack_.push_back(v);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool allowFragments_;
  // Tells "no root yet" apart from a root that is itself Null.
  bool started_ = false;
  Value root_;
  // Open containers, outermost first, as pointers into the tree under root_. An array may move its
  // elements when it grows, but only the innermost open container receives values, so the pointers
  // below it on the stack stay valid.
  std::vector<Value*> stack_;
  std::string key_;
  ErrorPtr error_;
};

// The state of one write. It holds references, so the options and the output must outlive it. When
// a method returns false, `problem` says why and `out` keeps what was written so far.
struct Writer {
  const JSONWriteOptions& options;
  std::string& out;
  std::string problem;

  void newline(size_t depth) {
    out += '\n';
    out.append(depth * 2, ' ');
  }

  template <class N>
  void appendNumber(N n) {
    // The longest 64-bit integers, -9223372036854775808 and 18446744073709551615, take 20
    // characters, so to_chars() cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
  }

  bool string(std::string_view s) {
    if (!Strings::isValidUTF8(s)) {
      problem = "Invalid string (not UTF-8) in JSON write.";
      return false;
    }
    detail::appendJSONQuoted(out, s);
    return true;
  }

  // `depth` counts the containers around v: 0 for the root, 1 for its elements. It limits the
  // recursion and sets the indentation.
  bool value(const Value& v, size_t depth) {
    if (depth > kMaxDepth) {
      problem = "Too many nested arrays or dictionaries in JSON write.";
      return false;
    }
    switch (v.type()) {
      case Value::Type::Null:
        out += "null";
        return true;
      case Value::Type::Boolean:
        out += *v.getBool() ? "true" : "false";
        return true;
      case Value::Type::Integer:
        appendNumber(std::get<int64_t>(v.storage()));
        return true;
      case Value::Type::Unsigned:
        appendNumber(std::get<uint64_t>(v.storage()));
        return true;
      case Value::Type::Double: {
        double d = std::get<double>(v.storage());
        if (!std::isfinite(d)) {
          problem = std::isnan(d) ? "Invalid number value (NaN) in JSON write."
                                  : "Invalid number value (infinite) in JSON write.";
          return false;
        }
        // The shortest form of a double needs at most 24 characters. A whole double gets no
        // fraction: 2.0 is written as 2, which parse() reads back as an Integer.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, r.ptr);
        return true;
      }
      case Value::Type::String:
        return string(*v.getString());
      case Value::Type::Data:
        problem = "Invalid type in JSON write (data).";
        return false;
      case Value::Type::Date:
        problem = "Invalid type in JSON write (date).";
        return false;
      case Value::Type::Array: {
        const Array& a = *v.getArray();
        out += '[';
        for (size_t i = 0; i < a.size(); ++i) {
          if (i) out += ',';
          // Elements stand one level deeper than their brackets: [1] at depth 0 becomes "[", a new
          // line with two spaces and 1, then "]" on a line of its own.
          if (options.prettyPrinted) newline(depth + 1);
          if (!value(a[i], depth + 1)) return false;
        }
        // An empty array stays "[]" on one line, even when pretty printing.
        if (options.prettyPrinted && !a.empty()) newline(depth);
        out += ']';
        return true;
      }
      case Value::Type::Dictionary: {
        const Dictionary& d = *v.getDictionary();
        out += '{';
        bool first = true;
        for (const auto& [k, e] : d) {
          if (!first) out += ',';
          first = false;
          if (options.prettyPrinted) newline(depth + 1);
          // Keys pass the same UTF-8 check as values, so one bad key fails the whole write.
          if (!string(k)) return false;
          out += options.prettyPrinted ? " : " : ":";
          if (!value(e, depth + 1)) return false;
        }
        if (options.prettyPrinted && !d.empty()) newline(depth);
        out += '}';
        return true;
      }
    }
    return false;
  }
};

}  // namespace

Value JSON::parse(std::string_view text, const JSONReadOptions& options, ErrorPtr* error) {
  // Cleared first, so an error left from an earlier call is not taken for this one's.
  if (error) *error = nullptr;
  if (text.empty()) {
    if (error) *error = jsonError("Unable to parse empty data.");
    return Value();
  }
  Builder builder(options.allowFragments);
  // The last argument makes the parse strict: text after the first complete value, as in "[1] 2",
  // is an error.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok || builder.error()) {
    if (error) *error = builder.error() ? builder.error() : jsonError("Invalid JSON text.");
    return Value();
  }
  return builder.result();
}

Value JSON::parse(const Data& bytes, const JSONReadOptions& options, ErrorPtr* error) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), options,
               error);
}

bool JSON::append(std::string& out, const Value& value, const JSONWriteOptions& options,
                  ErrorPtr* error) {
  if (error) *error = nullptr;
  // Checked before anything is written, so on this failure `out` is unchanged.
  if (!options.fragmentsAllowed && !value.isArray() && !value.isDictionary()) {
    if (error) *error = writeError("Invalid top-level type in JSON write.");
    return false;
  }
  Writer w{options, out, {}};
  if (!w.value(value, 0)) {
    if (error) *error = writeError(w.problem);
    return false;
  }
  return true;
}

std::string JSON::write(const Value& value, const JSONWriteOptions& options, ErrorPtr* error) {
  std::string out;
  if (!append(out, value, options, error)) return {};
  return out;
}

Data JSON::writeData(const Value& value, const JSONWriteOptions& options, ErrorPtr* error) {
  std::string s = write(value, options, error);
  return Data(s.begin(), s.end());
}

// Finds the answer by really writing the value and dropping the text, so it costs as much as
// write().
bool JSON::isValidJSONObject(const Value& value) {
  ErrorPtr error;
  write(value, JSONWriteOptions{}, &error);
  return !error;
}

}  // namespace os

namespace os::detail {

// Does not check that s is UTF-8; Writer::string() does that before it calls here. Bytes from 0x80
// up are copied as they are.
void appendJSONQuoted(std::string& out, std::string_view s) {
  // Bytes that need an escape: the quote, the backslash and the controls.
  static constexpr auto kNeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = table['\\'] = true;
    return table;
  }();
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  // Runs of characters that need no escape are copied whole.
  size_t run = 0;
  // `run` is where the text not yet copied begins. For a"b, the quote at i = 1 copies a, adds \"
  // and sets run to 2; the b is copied after the loop.
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!kNeedsEscape[static_cast<unsigned char>(c)]) continue;
    const char* escape = nullptr;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20) continue;
    }
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (escape) {
      out += escape;
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace os::detail

namespace os {

// The caller must pass valid UTF-8, as nothing on this way checks it.
void JSON::appendQuoted(std::string& out, std::string_view text) {
  detail::appendJSONQuoted(out, text);
}

}  // namespace os
