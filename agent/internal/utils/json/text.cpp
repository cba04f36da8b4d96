#include "agent/internal/utils/json/text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <iterator>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <fmt/format.h>

namespace qanto::utils::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t Utf8Length(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = ((c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

// Printable ASCII that a string literal carries as it is.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of plain characters goes in at once.
    size_t run = i;
    while (run < s.size() && static_cast<unsigned char>(s[run]) < 0x80 && kPlain[static_cast<unsigned char>(s[run])]) {
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = Utf8Length(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendSerialized(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case boost::json::kind::double_:
      if (std::isfinite(v.get_double())) {
        out += FormatNumber(v.get_double());
      } else {
        out += "null";
      }
      break;
    case boost::json::kind::string: AppendQuoted(out, v.get_string()); break;
    case boost::json::kind::array: AppendSerialized(out, v.get_array()); break;
    case boost::json::kind::object: AppendSerialized(out, v.get_object()); break;
  }
}

void AppendSerialized(std::string& out, const boost::json::array& array) {
  out += '[';
  bool first = true;
  for (const auto& item : array) {
    if (!first) out += ',';
    first = false;
    AppendSerialized(out, item);
  }
  out += ']';
}

void AppendSerialized(std::string& out, const boost::json::object& object) {
  out += '{';
  bool first = true;
  for (const auto& member : object) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, member.key());
    out += ':';
    AppendSerialized(out, member.value());
  }
  out += '}';
}

namespace {

namespace bj = boost::json;

// Builds the value as boost::json::parser does, except that a number with a
// fraction or an exponent is read exactly from its text: the library's own
// conversion may miss the nearest double by one unit in the last place.
struct ExactNumbers {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;
  // The text of a number split across writes, up to its last part.
  std::string number;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(s.data(), s.size());
      text = number;
    }
    // Out of range, the library's value (an infinity or zero) stands.
    double exact = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (ec == std::errc() && end == text.data() + text.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// The first JSON text of `text` into `out`; with `whole`, nothing but white
// space may follow it. Gives how much of the text was read.
size_t ParseInto(std::string_view text, bool whole, const bj::parse_options& options, bj::error_code& ec,
                 bj::value& out) {
  bj::basic_parser<ExactNumbers> parser(options);
  parser.handler().st.reset();
  ec = {};
  // Stops after the first complete value; one that ends with the text (a
  // bare number) is finished there.
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && whole && used < text.size()) ec = bj::error::extra_data;
  if (!ec && !parser.done()) ec = bj::error::incomplete;
  if (!ec) out = parser.handler().st.release();
  return used;
}

// The first JSON text of `text`; with `whole`, nothing but white space may
// follow it.
Result<boost::json::value> ParseText(std::string_view text, bool whole) {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  // Strings with invalid UTF-8 are taken as they are; Serialize writes the
  // bad bytes as U+FFFD.
  options.allow_invalid_utf8 = true;
  bj::error_code ec;
  bj::value out;
  size_t used = ParseInto(text, whole, options, ec, out);
  if (ec) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error::New("unexpected end of JSON input", ErrorCode::kInvalid);
    }
    return Errorf(ErrorCode::kInvalid, "invalid JSON at offset {}: {}", used, ec.message());
  }
  return out;
}

}  // namespace

boost::json::value ParseExact(std::string_view text, boost::system::error_code& ec,
                              const boost::json::parse_options& options) {
  bj::value out;
  ParseInto(text, true, options, ec, out);
  return out;
}

Result<boost::json::value> Parse(std::string_view text) { return ParseText(text, true); }

Result<boost::json::value> ParseFirst(std::string_view text) { return ParseText(text, false); }

std::string Serialize(const boost::json::value& value) {
  std::string out;
  AppendSerialized(out, value);
  return out;
}

std::string QuoteString(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

std::string FormatNumber(double value) {
  char buf[64];
  double a = std::fabs(value);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // A two-digit negative exponent loses its leading zero: 1e-07 -> 1e-7.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace qanto::utils::json
