/*
 * Converts between Value trees and property-list bytes. Reading picks the form by content: binary
 * input goes to readBinaryPropertyList(), while XML is parsed by libplist into a node tree that
 * toValue() copies into Values. Writing XML goes straight from values to text through XMLWriter;
 * writing binary first builds a node tree with fromValue() and lets libplist encode it.
 * fromValue() and XMLWriter::node() walk the same value types and must refuse the same values, or
 * the two formats and isValid() would disagree. No state is kept between calls, and a failure
 * shows as a null Value, empty Data or false, with the reason in the optional error.
 */
#include "os/foundation/PropertyList.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "os/foundation/Base64.h"
#include "os/foundation/FileManager.h"
#include "os/foundation/JSON.h"
#include "os/foundation/PropertyListBinary.h"
#include "os/foundation/Strings.h"

namespace os {
namespace {

using namespace std::string_view_literals;

// Property-list dates count from 2001-01-01.

struct PlistDeleter {
  // Frees the whole tree below the node, so only a root may be held this way; a child already
  // belongs to its parent.
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The same text goes under both keys, so a caller that shows either one has the reason.
ErrorPtr plistError(int64_t code, const std::string& why) {
  return makeError(
      kCocoaErrorDomain, code,
      Dictionary{{kLocalizedDescriptionKey, Value(why)}, {"NSDebugDescription", Value(why)}});
}

// The text is copied out because libplist allocates it and wants it back through its own free
// function. When nothing was rendered the pointer stays null and the result is empty.
std::string nodeXML(plist_t node) {
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(node, &xml, &len);
  std::string s = xml ? std::string(xml, len) : std::string();
  if (xml) plist_to_xml_free(xml);
  return s;
}

// libplist keeps every integer as 64 bits and remembers only internally
// whether it came as a 128-bit (unsigned) one; its XML rendering tells.
Value integerValue(plist_t node) {
  uint64_t u = 0;
  plist_get_uint_val(node, &u);
  // Up to the int64 maximum signed and unsigned agree, so the costly XML rendering below is needed
  // only for larger bit patterns. For example -5 is held as 2^64 - 5: its rendering has a minus
  // sign, so the cast gives -5 back, while the positive number 18446744073709551611 has the same
  // bits and stays unsigned.
  if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
  if (nodeXML(node).find("<integer>-") != std::string::npos) {
    return Value(static_cast<int64_t>(u));
  }
  return Value(u);
}

// The reverse: a node holding an unsigned above the int64 range, made by
// parsing it, since libplist has no public constructor for it.
plist_t bigUnsignedNode(uint64_t u) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><integer>" +
                    std::to_string(u) + "</integer></plist>";
  // Stays null if the parse yields nothing; fromValue() then passes the null on as a failure
  // without a specific reason. Otherwise the caller owns the node.
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  return node;
}

// Copies a node and everything below it into out, so the tree can be freed afterwards. On failure
// out is left as it was, because each case assigns it only once its value is complete.
bool toValue(plist_t node, Value& out, int depth) {
  // Bounds the recursion, so deeply nested input fails instead of exhausting the stack. The root
  // is depth 0, and a node at depth 512 is still accepted.
  if (depth > 512) return false;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out = Value(b != 0);
      return true;
    }
    case PLIST_UINT:
      out = integerValue(node);
      return true;
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      out = Value(d);
      return true;
    }
    case PLIST_STRING: {
      // An XML document is UTF-8, but libplist keeps other bytes as they
      // are: a file another program wrote in an eight-bit encoding reads as
      // Latin-1 text, so every value is text and reads back the same.
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      out = Value(Strings::textFromBytes(std::string_view(p ? p : "", p ? len : 0)));
      return true;
    }
    case PLIST_KEY: {
      char* k = nullptr;
      plist_get_key_val(node, &k);
      std::string text = Strings::textFromBytes(k ? k : "");
      free(k);
      out = Value(std::move(text));
      return true;
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      out = Value(
          Data(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + len));
      return true;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // The node counts from 2001 and Date from 1970, so the reference date is added; 0 seconds
      // and 500000 microseconds give half a second past the reference date.
      out = Value(Date{kReferenceDateSince1970 + sec + usec / 1e6});
      return true;
    }
    case PLIST_UID: {
      // Only keyed archives use these; expose the number.
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      out = Value(Dictionary{{"CF$UID", Value(u)}});
      return true;
    }
    case PLIST_ARRAY: {
      Array a;
      uint32_t n = plist_array_get_size(node);
      // Sized up front so that each element is filled in place by the recursive call.
      a.resize(n);
      for (uint32_t i = 0; i < n; ++i) {
        if (!toValue(plist_array_get_item(node, i), a[i], depth + 1)) return false;
      }
      out = Value(std::move(a));
      return true;
    }
    case PLIST_DICT: {
      Dictionary d;
      plist_dict_iter it = nullptr;
      // The iterator and each returned key are heap memory that this code must free, on the
      // failure path as well; the item still belongs to the dictionary. A null item marks the end.
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        if (!item) {
          free(key);
          break;
        }
        Value v;
        std::string name = Strings::textFromBytes(key ? key : "");
        bool ok = toValue(item, v, depth + 1);
        // Two keys with different bytes can become the same text, such as "é" once in UTF-8 and
        // once in Latin-1; the entry visited later then replaces the earlier one.
        if (ok) d[std::move(name)] = std::move(v);
        free(key);
        if (!ok) {
          free(it);
          return false;
        }
      }
      free(it);
      out = Value(std::move(d));
      return true;
    }
    default:
      return false;
  }
}

constexpr const char* kDateOutOfRange = "Date out of the property-list range.";

// A date as property lists keep it: whole seconds since the reference date
// (floored) and microseconds; false outside the 32-bit range of seconds.
bool dateParts(const Date& date, int64_t& sec, int64_t& usec) {
  double rel = date.secondsSince1970 - kReferenceDateSince1970;
  double floored = std::floor(rel);
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too. It must come before the cast to an integer.
  if (!(floored >= INT32_MIN && floored <= INT32_MAX)) return false;
  sec = static_cast<int64_t>(floored);
  // Flooring keeps the fraction at zero or above: -0.25 becomes second -1 and 750000 microseconds.
  usec = std::llround((rel - floored) * 1e6);
  // Rounding can reach a full second: 1.9999999 gives 1 and 1000000 microseconds, which is carried
  // over to 2 and 0.
  if (usec >= 1000000) {
    usec -= 1000000;
    sec += 1;
  }
  return true;
}

// Builds the node tree for a value; the caller owns the result. Null means failure, with the
// reason in problem, or with problem untouched when there is no specific one, for which write()
// has a general message.
plist_t fromValue(const Value& v, std::string& problem, int depth) {
  if (depth > 512) {
    problem = "Too many nested arrays or dictionaries.";
    return nullptr;
  }
  switch (v.type()) {
    case Value::Type::Null:
      problem = "Null is not a property-list type.";
      return nullptr;
    case Value::Type::Boolean:
      return plist_new_bool(*v.getBool() ? 1 : 0);
    case Value::Type::Integer:
      return plist_new_uint(static_cast<uint64_t>(std::get<int64_t>(v.storage())));
    case Value::Type::Unsigned: {
      uint64_t u = std::get<uint64_t>(v.storage());
      return u <= static_cast<uint64_t>(INT64_MAX) ? plist_new_uint(u) : bigUnsignedNode(u);
    }
    case Value::Type::Double:
      return plist_new_real(std::get<double>(v.storage()));
    case Value::Type::String: {
      const std::string& s = *v.getString();
      // libplist takes the text as a C string, so without this check "a" NUL "b" would be silently
      // stored as "a".
      if (s.find('\0') != std::string::npos) {
        problem = "Strings with NUL characters cannot be written.";
        return nullptr;
      }
      return plist_new_string(s.c_str());
    }
    case Value::Type::Data: {
      const Data& d = *v.getData();
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    case Value::Type::Date: {
      int64_t sec = 0, usec = 0;
      if (!dateParts(*v.getDate(), sec, usec)) {
        problem = kDateOutOfRange;
        return nullptr;
      }
      return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
    }
    case Value::Type::Array: {
      plist_t a = plist_new_array();
      for (const Value& e : *v.getArray()) {
        plist_t n = fromValue(e, problem, depth + 1);
        if (!n) {
          // Freeing the container also frees the elements already appended, since appending hands
          // them over to it. The element that failed left nothing to free.
          plist_free(a);
          return nullptr;
        }
        plist_array_append_item(a, n);
      }
      return a;
    }
    case Value::Type::Dictionary: {
      plist_t d = plist_new_dict();
      for (const auto& [k, e] : *v.getDictionary()) {
        if (k.find('\0') != std::string::npos) {
          problem = "Keys with NUL characters cannot be written.";
          plist_free(d);
          return nullptr;
        }
        plist_t n = fromValue(e, problem, depth + 1);
        if (!n) {
          plist_free(d);
          return nullptr;
        }
        plist_dict_set_item(d, k.c_str(), n);
      }
      return d;
    }
  }
  return nullptr;
}

// Writes XML property lists straight from values, byte for byte as
// libplist's writer renders the same tree (files written before keep their
// bytes), without building libplist's node tree first: archives and
// preferences are rewritten often, and the tree, its XML pass and freeing it
// cost several times the text itself.
class XMLWriter {
 public:
  explicit XMLWriter(std::string& out) : out_(out) {}

  // Appends one element and returns false at the first problem. Output written before the failure
  // stays in out_, so the caller must cut it off or drop the string. The depth serves both as the
  // number of tabs and as the nesting count, so an element started deeper has fewer levels left
  // before the limit.
  bool node(const Value& v, int depth) {
    if (depth > 512) return fail("Too many nested arrays or dictionaries.");
    switch (v.type()) {
      case Value::Type::Null:
        return fail("Null is not a property-list type.");
      case Value::Type::Boolean:
        indent(depth);
        out_ += *v.getBool() ? "<true/>\n"sv : "<false/>\n"sv;
        return true;
      case Value::Type::Integer:
        indent(depth);
        out_ += "<integer>"sv;
        out_ += std::to_string(std::get<int64_t>(v.storage()));
        out_ += "</integer>\n"sv;
        return true;
      case Value::Type::Unsigned:
        indent(depth);
        out_ += "<integer>"sv;
        out_ += std::to_string(std::get<uint64_t>(v.storage()));
        out_ += "</integer>\n"sv;
        return true;
      case Value::Type::Double:
        indent(depth);
        out_ += "<real>"sv;
        real(std::get<double>(v.storage()));
        out_ += "</real>\n"sv;
        return true;
      case Value::Type::String:
        return text(*v.getString(), "<string>"sv, "</string>\n"sv, depth,
                    "Strings with NUL characters cannot be written.");
      case Value::Type::Data:
        data(*v.getData(), depth);
        return true;
      case Value::Type::Date:
        return date(*v.getDate(), depth);
      case Value::Type::Array: {
        const Array& a = *v.getArray();
        indent(depth);
        if (a.empty()) {
          out_ += "<array/>\n"sv;
          return true;
        }
        out_ += "<array>\n"sv;
        for (const Value& e : a) {
          if (!node(e, depth + 1)) return false;
        }
        indent(depth);
        out_ += "</array>\n"sv;
        return true;
      }
      case Value::Type::Dictionary: {
        const Dictionary& d = *v.getDictionary();
        indent(depth);
        if (d.empty()) {
          out_ += "<dict/>\n"sv;
          return true;
        }
        out_ += "<dict>\n"sv;
        for (const auto& [k, e] : d) {
          if (!key(k, depth + 1) || !node(e, depth + 1)) return false;
        }
        indent(depth);
        out_ += "</dict>\n"sv;
        return true;
      }
    }
    return fail("Invalid property list.");
  }

  // A dictionary entry's key line.
  bool key(std::string_view k, int depth) {
    return text(k, "<key>"sv, "</key>\n"sv, depth, "Keys with NUL characters cannot be written.");
  }

  // Set only when a call returns false; the walk stops there, so it holds the first problem met.
  std::string problem;

 private:
  bool fail(const char* why) {
    problem = why;
    return false;
  }

  // Escaped text between its tags; no NUL can stand in it.
  bool text(std::string_view s, std::string_view open, std::string_view close, int depth,
            const char* nulProblem) {
    // Checked before anything is appended, so a refused key leaves the output untouched;
    // appendXMLKey() relies on this.
    if (s.find('\0') != std::string_view::npos) return fail(nulProblem);
    indent(depth);
    out_ += open;
    escaped(s);
    out_ += close;
    return true;
  }

  // The depth must not be negative: converted to size_t it would ask for an enormous number of
  // tabs.
  void indent(int depth) { out_.append(static_cast<size_t>(depth), '\t'); }

  // Copies runs of plain characters between entities, where from marks the first character not yet
  // copied. For "a<b&c" it appends "a", the first entity, "b", the second entity, and finally "c"
  // as the tail. Quotes need no escape, because the text stands between tags and not in an
  // attribute.
  void escaped(std::string_view s) {
    if (s.find_first_of("&<>") == std::string_view::npos) {
      out_ += s;
      return;
    }
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      std::string_view entity;
      switch (s[i]) {
        case '&':
          entity = "&amp;"sv;
          break;
        case '<':
          entity = "&lt;"sv;
          break;
        case '>':
          entity = "&gt;"sv;
          break;
        default:
          continue;
      }
      out_.append(s.substr(from, i - from));
      out_ += entity;
      from = i + 1;
    }
    out_.append(s.substr(from));
  }

  void real(double d) {
    if (std::isnan(d)) {
      out_ += "nan"sv;
    } else if (std::isinf(d)) {
      out_ += d > 0 ? "+infinity" : "-infinity";
    } else if (d == 0) {
      // Negative zero compares equal to 0 and lands here as well, so its sign is not written.
      out_ += "0.0"sv;
    } else {
      char buf[40];
      // Seventeen significant digits are enough to read the same double back: 0.1 is written as
      // 0.10000000000000001. The longest such text, with sign and exponent, fits well within the
      // buffer.
      int n = std::snprintf(buf, sizeof buf, "%.17g", d);
      // Whatever the process's locale says, the decimal mark is a point.
      for (int i = 0; i < n; ++i) {
        if (buf[i] == ',') buf[i] = '.';
      }
      out_.append(buf, static_cast<size_t>(n));
    }
  }

  // Base64 lines shrink with the depth, down to 12 characters under eight
  // tabs, as libplist lays them out.
  void data(const Data& bytes, int depth) {
    indent(depth);
    out_ += "<data>\n"sv;
    int lineDepth = std::min(depth, 8);
    // At depth 1 a line holds 68 characters, so 100 bytes, which encode to 136 characters, take
    // two lines. The cap of 8 also keeps the width positive, without which the loop below could
    // not advance. Only the text lines stop at eight tabs; the tags keep their full depth.
    size_t width = static_cast<size_t>(76 - 8 * lineDepth);
    std::string text = Base64::encode(bytes);
    for (size_t at = 0; at < text.size(); at += width) {
      indent(lineDepth);
      out_.append(text, at, width);
      out_ += '\n';
    }
    indent(depth);
    out_ += "</data>\n"sv;
  }

  // Whole seconds, cut toward the reference date.
  bool date(const Date& date, int depth) {
    int64_t whole = 0, usec = 0;
    if (!dateParts(date, whole, usec)) return fail(kDateOutOfRange);
    // dateParts() floors, so a fraction before the reference date has to be moved up by one: -0.5
    // arrives as -1 and 500000 microseconds and is written as second 0. Exactly -1 has no
    // microseconds and stays.
    if (whole < 0 && usec > 0) whole += 1;
    time_t t = static_cast<time_t>(whole + static_cast<int64_t>(kReferenceDateSince1970));
    struct tm tm {};
    // UTC, to match the "Z" in the format; local time would shift the date by the host's time
    // zone.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    indent(depth);
    out_ += "<date>"sv;
    out_ += buf;
    out_ += "</date>\n"sv;
    return true;
  }

  std::string& out_;
};

// Skips a UTF-8 byte order mark and leading white space, then wants an opening angle bracket.
// Empty or blank input is not XML.
bool looksLikeXML(const Data& bytes) {
  size_t i = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
  while (i < bytes.size() &&
         (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) {
    ++i;
  }
  return i < bytes.size() && bytes[i] == '<';
}

// libplist's XML reader accepts a document cut short; a property list that
// does not end with its closing tag is a truncated file, not a smaller value.
bool endsWithPlistTag(const Data& bytes) {
  size_t end = bytes.size();
  // Trailing white space and zero bytes do not count as content, so a padded file still passes.
  while (end > 0 && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t' || bytes[end - 1] == '\n' ||
                     bytes[end - 1] == '\r' || bytes[end - 1] == 0)) {
    --end;
  }
  static constexpr char kTag[] = "</plist>";
  constexpr size_t n = sizeof kTag - 1;
  return end >= n && memcmp(bytes.data() + end - n, kTag, n) == 0;
}

}  // namespace

Value PropertyList::read(const Data& bytes, ErrorPtr* error, PropertyListFormat* format) {
  if (error) *error = nullptr;
  // libplist takes the length as 32 bits; without this check the cast below would cut a larger
  // size down. The limit applies to binary input as well.
  if (bytes.size() > UINT32_MAX) {
    if (error) *error = plistError(kJSONErrorCode, "Property list too large.");
    return Value();
  }
  auto len = static_cast<uint32_t>(bytes.size());
  const char* p = reinterpret_cast<const char*>(bytes.data());
  plist_t root = nullptr;
  PropertyListFormat detected;
  if (bytes.size() >= 8 && memcmp(p, "bplist00", 8) == 0) {
    detected = PropertyListFormat::Binary;
    Value v;
    std::string why;
    // The user-facing text stays general, and the parser's own reason goes into the debug entry
    // only.
    if (!readBinaryPropertyList(bytes, v, &why)) {
      if (error) {
        *error = makeError(kCocoaErrorDomain, kJSONErrorCode,
                           Dictionary{{kLocalizedDescriptionKey,
                                       Value("The data couldn\u2019t be read because it "
                                             "isn\u2019t in the correct format.")},
                                      {"NSDebugDescription", Value("Binary property list: " + why)}});
      }
      return Value();
    }
    if (format) *format = detected;
    return v;
  } else if (looksLikeXML(bytes)) {
    detected = PropertyListFormat::XML;
    // For a truncated document root stays null and the common failure below reports it.
    if (endsWithPlistTag(bytes)) plist_from_xml(p, len, &root);
  } else {
    if (error) *error = plistError(kJSONErrorCode, "The data isn\u2019t a property list.");
    return Value();
  }
  // Frees the tree on each way out; a null root is left alone.
  PlistPtr holder(root);
  Value v;
  if (!root || !toValue(root, v, 0)) {
    if (error) {
      *error = plistError(kJSONErrorCode,
                          "The data couldn\u2019t be read because it isn\u2019t "
                          "in the correct format.");
    }
    return Value();
  }
  // Reported only on success, so after a failure the caller's variable keeps its old value.
  if (format) *format = detected;
  return v;
}

Value PropertyList::readFile(const std::string& path, ErrorPtr* error, PropertyListFormat* format) {
  auto bytes = FileManager::readFile(path, error);
  if (!bytes) return Value();
  // read() clears the error first, which loses nothing, since a file that could not be read has
  // already returned with its own error.
  return read(*bytes, error, format);
}

Data PropertyList::write(const Value& value, PropertyListFormat format, ErrorPtr* error) {
  if (error) *error = nullptr;
  std::string problem;
  if (format == PropertyListFormat::XML) {
    std::string element;
    element.reserve(4096);
    // appendXMLElement() has already filled in the error when it fails.
    if (!appendXMLElement(value, 0, element, error)) return {};
    return xmlDocument(element);
  }
  PlistPtr root(fromValue(value, problem, 0));
  if (!root) {
    if (error) *error = plistError(3851, problem.empty() ? "Invalid property list." : problem);
    return {};
  }
  char* out = nullptr;
  uint32_t len = 0;
  Data bytes;
  plist_to_bin(root.get(), &out, &len);
  if (out) bytes.assign(out, out + len);
  if (out) plist_to_bin_free(out);
  // An empty result is how failure is told, here and in writeFile(). A successful XML write is not
  // empty either, as it has at least the document's head and tail.
  if (bytes.empty()) {
    if (error) *error = plistError(3851, "The property list could not be encoded.");
  }
  return bytes;
}

bool PropertyList::writeFile(const Value& value, const std::string& path, PropertyListFormat format,
                             ErrorPtr* error, std::optional<unsigned> mode) {
  Data bytes = write(value, format, error);
  if (bytes.empty()) return false;
  return FileManager::writeAtomically(path, bytes, error, mode);
}

bool PropertyList::appendXMLElement(const Value& value, int depth, std::string& out,
                                    ErrorPtr* error) {
  if (error) *error = nullptr;
  size_t before = out.size();
  XMLWriter writer(out);
  if (writer.node(value, depth)) return true;
  // A container can fail after its opening tag and some elements have been written, so the text
  // goes back to its former length and the caller's earlier content is kept.
  out.resize(before);
  if (error) *error = plistError(3851, writer.problem);
  return false;
}

bool PropertyList::appendXMLKey(std::string_view key, int depth, std::string& out,
                                ErrorPtr* error) {
  if (error) *error = nullptr;
  XMLWriter writer(out);
  if (writer.key(key, depth)) return true;
  if (error) *error = plistError(3851, writer.problem);
  return false;
}

// Only joins the pieces: rootElement must already be rendered and escaped, at depth 0 and ending
// in a line break, for the result to match write().
Data PropertyList::xmlDocument(std::string_view rootElement) {
  static constexpr std::string_view kHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n";
  static constexpr std::string_view kTail = "</plist>\n";
  // Allocated at its exact final size, so the three copies below fill it without growing it.
  Data bytes(kHead.size() + rootElement.size() + kTail.size());
  auto* out = bytes.data();
  out = std::copy(kHead.begin(), kHead.end(), out);
  out = std::copy(rootElement.begin(), rootElement.end(), out);
  std::copy(kTail.begin(), kTail.end(), out);
  return bytes;
}

bool PropertyList::isValid(const Value& value) {
  std::string problem;
  // Builds the complete node tree just to see whether that succeeds, so the cost grows with the
  // value. It asks fromValue() and not XMLWriter, so a new refusal in one has to be added to the
  // other.
  PlistPtr root(fromValue(value, problem, 0));
  return root != nullptr;
}

}  // namespace os
