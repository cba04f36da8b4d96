/*
 * Turns JSON text into Boost.JSON values and such values back into compact text. Reading runs
 * through one cursor, text_ and pos_: read_value_at_depth looks at the next character, hands over
 * to the literal, string or number reader, and calls itself for array items and object members.
 * The first error ends the read and is passed up unchanged with the position of the cursor, which
 * is why offending characters are usually consumed before the error is made. Writing recurses in
 * the same way through write_to, which appends to a single string and leaves strings to
 * write_string and doubles to format_f64.
 */
#include "runner/src/lib/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "runner/src/lib/text.h"

namespace qanto::runner::json {
namespace {

// Bounds the recursion of read_value_at_depth, and so its stack use: 128 nested arrays or objects
// are read, the 129th is refused.
constexpr int kMaxDepth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, which read_string turns into an error.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to 0x10FFFF with surrogate pairs already joined, as read_string does.
// The leading byte takes the top bits and each following byte six more: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Error::debug() const {
  return fmt::format("Error({}, line: {}, column: {})", debug_quote(description), line, column);
}

void Reader::skip_whitespace() {
  while (pos_ < text_.size()) {
    // Just the four whitespace characters of JSON; std::isspace would also let through others,
    // such as the form feed.
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++pos_;
  }
}

// Whitespace is consumed although the character is not, so after a non-empty result pos_ stands
// exactly on that character and callers can step over it with ++pos_.
std::optional<char> Reader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

Error Reader::error(std::string description) const {
  // advance() does not check for the end, so pos_ may lie beyond the text.
  std::size_t end = std::min(pos_, text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return Error{std::move(description), line, end - line_start};
}

Result<boost::json::value> Reader::read_value() { return read_value_at_depth(0); }

// A wrong character is consumed before the error, so the column points at it. What follows the
// word is not looked at: "nullx" yields null here, and parse then rejects the x as trailing.
Result<void> Reader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return error("EOF while parsing a value");
    if (text_[pos_] != expected) {
      ++pos_;
      return error("expected ident");
    }
    ++pos_;
  }
  return {};
}

// Copies ordinary bytes as they are and decodes escapes into a string of its own, so the result
// does not refer to the input text.
Result<std::string> Reader::read_string() {
  ++pos_;  // the opening quote
  std::string out;
  for (;;) {
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') break;
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and non-ASCII
    // text would be taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (pos_ >= text_.size()) return error("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto read_hex = [this]() -> std::optional<std::uint32_t> {
          // With fewer than four characters left the cursor moves to the end, which makes the
          // callers report the end of input instead of an invalid escape.
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return std::nullopt;
          }
          std::uint32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            int h = hex_value(text_[pos_++]);
            if (h < 0) return std::nullopt;
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        auto first = read_hex();
        if (!first) return error(pos_ >= text_.size() ? "EOF while parsing a string" : "invalid escape");
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return error("unexpected end of hex escape");
          }
          pos_ += 2;
          auto second = read_hex();
          if (!second) return error(pos_ >= text_.size() ? "EOF while parsing a string" : "invalid escape");
          if (*second < 0xDC00 || *second > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return error("invalid escape");
    }
  }
  // One check at the end covers the raw bytes copied above. Scanning byte by byte is fine until
  // then, because in valid UTF-8 a quote or backslash byte never occurs inside a longer sequence.
  // The error position is just after the closing quote.
  if (!is_valid_utf8(out)) return error("invalid unicode code point");
  return out;
}

// The cursor must be on a minus sign or a digit, which read_value_at_depth has checked. The
// grammar is scanned first, then the text is converted: to a 64-bit integer if there is no
// fraction or exponent and the value fits, else to a double.
Result<boost::json::value> Reader::read_number() {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digits = [this]() {
    std::size_t n = 0;
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      ++pos_;
      ++n;
    }
    return n;
  };
  if (pos_ >= text_.size()) return error("EOF while parsing a value");
  // A zero may only stand alone before a fraction or exponent: "0" and "0.5" pass, "01" does not.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return error("invalid number");
  } else if (is_digit(text_[pos_])) {
    digits();
  } else {
    ++pos_;
    return error("invalid number");
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    // At least one digit must follow the point, so "1." fails; the exponent below has the same
    // rule.
    if (digits() == 0) return error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (digits() == 0) return error(pos_ >= text_.size() ? "EOF while parsing a value" : "invalid number");
  }
  const std::string_view number = text_.substr(start, pos_ - start);

  if (!is_float) {
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char c : text_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0))) {
      auto d = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying, as the unsigned product would wrap silently. After
      // 1844674407370955161 a digit 5 still fits and gives the largest 64-bit value, while a 6
      // sets overflow and the number is read as a double.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + d;
    }
    if (!overflow) {
      if (!negative) {
        // Signed is preferred, so a value is stored as uint64 only above 9223372036854775807. Code
        // that reads the result has to allow for both kinds.
        if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return boost::json::value(static_cast<std::int64_t>(magnitude));
        }
        return boost::json::value(magnitude);
      }
      // Negative zero and negatives below the 64-bit range become floating
      // point numbers.
      if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        // The subtraction is done unsigned, where wrapping is defined. This also covers a
        // magnitude of 2^63, whose positive value has no signed form.
        return boost::json::value(static_cast<std::int64_t>(0 - magnitude));
      }
    }
  }
  double value = 0;
  // Besides fractions and exponents this takes integers that did not fit and "-0". from_chars
  // ignores the locale, so the decimal separator is always a point.
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Distinguish overflow from underflow by the decimal exponent's sign
    // and size: the mantissa digits alone cannot be out of range.
    std::size_t e = number.find_first_of("eE");
    // "1e999" has no minus after the e and is refused, as is a plain integer too long for a
    // double. "1e-999" becomes zero and keeps the sign of the number.
    bool huge = e == std::string_view::npos || number[e + 1] != '-';
    if (huge) return error("number out of range");
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return error("invalid number");
  }
  if (!std::isfinite(value)) return error("number out of range");
  return boost::json::value(value);
}

// depth is the number of arrays and objects around this value. peek leaves the cursor on the first
// character, where the literal, string and number readers expect it.
Result<boost::json::value> Reader::read_value_at_depth(int depth) {
  auto next = peek();
  if (!next) return error("EOF while parsing a value");
  switch (*next) {
    case 'n': {
      auto r = read_literal("null");
      if (!r) return r.error();
      return boost::json::value(nullptr);
    }
    case 't': {
      auto r = read_literal("true");
      if (!r) return r.error();
      return boost::json::value(true);
    }
    case 'f': {
      auto r = read_literal("false");
      if (!r) return r.error();
      return boost::json::value(false);
    }
    case '"': {
      auto s = read_string();
      if (!s) return s.error();
      return boost::json::value(boost::json::string(*s));
    }
    case '[': {
      if (depth + 1 > kMaxDepth) return error("recursion limit exceeded");
      ++pos_;
      boost::json::array items;
      // The empty array is handled here so that the loop can demand an item each time round. At
      // the end of the text the comparison is false, and reading the first item reports the error.
      if (peek() == ']') {
        ++pos_;
        return boost::json::value(std::move(items));
      }
      for (;;) {
        auto item = read_value_at_depth(depth + 1);
        if (!item) return item.error();
        items.push_back(std::move(*item));
        auto c = peek();
        if (!c) return error("EOF while parsing a list");
        // The separator is consumed before it is judged, so that an error points at it.
        ++pos_;
        if (*c == ']') break;
        if (*c != ',') return error("expected `,` or `]`");
        // Looking ahead after the comma gives "[1,]" its own message; the next round would only
        // say that a value was expected.
        if (peek() == ']') {
          ++pos_;
          return error("trailing comma");
        }
      }
      return boost::json::value(std::move(items));
    }
    case '{': {
      if (depth + 1 > kMaxDepth) return error("recursion limit exceeded");
      ++pos_;
      boost::json::object members;
      if (peek() == '}') {
        ++pos_;
        return boost::json::value(std::move(members));
      }
      for (;;) {
        auto c = peek();
        if (!c) return error("EOF while parsing an object");
        // read_string skips its first character unseen, so the quote has to be confirmed here.
        if (*c != '"') {
          ++pos_;
          return error("key must be a string");
        }
        auto key = read_string();
        if (!key) return key.error();
        c = peek();
        if (!c) return error("EOF while parsing an object");
        ++pos_;
        if (*c != ':') return error("expected `:`");
        auto item = read_value_at_depth(depth + 1);
        if (!item) return item.error();
        // A repeated key overwrites the earlier value: {"a":1,"a":2} gives 2 for "a".
        members.insert_or_assign(*key, std::move(*item));
        c = peek();
        if (!c) return error("EOF while parsing an object");
        ++pos_;
        if (*c == '}') break;
        if (*c != ',') return error("expected `,` or `}`");
        if (peek() == '}') {
          ++pos_;
          return error("trailing comma");
        }
      }
      return boost::json::value(std::move(members));
    }
    default:
      if (*next == '-' || is_digit(*next)) return read_number();
      ++pos_;
      return error("expected value");
  }
}

Result<boost::json::value> parse(std::string_view text) {
  Reader reader(text);
  auto value = reader.read_value();
  if (!value) return value.error();
  reader.skip_whitespace();
  if (!reader.at_end()) {
    // Steps over the first surplus character so that the column points at it: for "1 x" it is 3.
    reader.advance();
    return reader.error("trailing characters");
  }
  return value;
}

void write_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Takes the shortest digits that read back to the same double from std::to_chars, then places the
// decimal point itself. Finite results contain a point or an exponent, so read_number gives a
// double again and not an integer.
std::string format_f64(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The longest shortest form of a double in scientific notation has 24 characters, so the buffer
  // always suffices.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus, which to_chars writes for exponents of zero
  // and above.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  // For 123.45 the digits are 12345 and the exponent is 2, so k is -2 and kk, the count of digits
  // before the point, is 3.
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = length + k;              // 10^(kk-1) <= value < 10^kk
  std::string out = sign;
  // Whole numbers of up to 16 digits are written out: 1e15 gives "1000000000000000.0", while 1e16
  // has a kk of 17 and stays "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values get -kk zeros after the point: 0.00012 has digits 12 and a kk of -3. The limit
    // lies between 0.00001, still written out, and 1e-6.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    // kk - 1 equals the exponent read above, now without a plus sign or padding: "1.5e+300"
    // becomes "1.5e300".
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Appends to out and never clears it, so nested values share one buffer and callers can put their
// own text before it.
void write_to(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += fmt::format("{}", value.get_int64()); break;
    case boost::json::kind::uint64: out += fmt::format("{}", value.get_uint64()); break;
    // Infinities and NaN have no JSON form and come out as null, so they do not survive being read
    // back.
    case boost::json::kind::double_: out += format_f64(value.get_double()); break;
    case boost::json::kind::string: write_string(out, value.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, item);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      // Sorting pointers leaves the value untouched and copies no members. The output then does
      // not depend on insertion order: {"b":1,"a":2} is written as {"a":2,"b":1}.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(value.get_object().size());
      for (const auto& member : value.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* member : members) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, member->key());
        out.push_back(':');
        write_to(out, member->value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string write(const boost::json::value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

std::string describe(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return fmt::format("boolean `{}`", value.get_bool());
    case boost::json::kind::int64: return fmt::format("integer `{}`", value.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", value.get_uint64());
    // Goes through format_f64 so that a double of 1 reads as `1.0` and can be told from the
    // integer `1`.
    case boost::json::kind::double_: return fmt::format("floating point `{}`", format_f64(value.get_double()));
    case boost::json::kind::string: return "string " + debug_quote(value.get_string());
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "value";
}

}  // namespace qanto::runner::json
