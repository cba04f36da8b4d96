#include "runner/src/frame/frame_data.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace qanto::runner::frame {
namespace {

void WriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s, run, s.size() - run);
  out.push_back('"');
}

// The shortest digits that read back to `v`, laid out as serde's JSON writer
// does: plain notation with ".0" for integral values up to 16 digits, plain
// fractions down to 1e-5, otherwise exponent notation ("1e16", "1.5e-7").
void WriteDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "-d.ddde+XX"
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // Position of the decimal point counted from the first digit.
  const int point = exponent + 1;

  if (length <= point && point <= 16) {
    out += digits;
    out.append(point - length, '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point);
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out += fmt::format("e{}", point - 1);
  }
}

}  // namespace

std::string FrameData::to_string() const {
  std::string out;
  out.reserve(160 + dtype.size() + color_space.size() + frame_id.size() + other_data.size());
  out += fmt::format(R"({{"height":{},"width":{},"channels":{},"dtype":)", height, width, channels);
  WriteString(out, dtype);
  out += R"(,"rois":[)";
  for (std::size_t i = 0; i < rois.size(); ++i) {
    const RegionOfInterest& roi = rois[i];
    if (i > 0) out.push_back(',');
    out += R"({"start_x":)";
    WriteDouble(out, roi.start_x);
    out += R"(,"start_y":)";
    WriteDouble(out, roi.start_y);
    out += R"(,"end_x":)";
    WriteDouble(out, roi.end_x);
    out += R"(,"end_y":)";
    WriteDouble(out, roi.end_y);
    out += R"(,"classes":[)";
    for (std::size_t j = 0; j < roi.classes.size(); ++j) {
      if (j > 0) out.push_back(',');
      out += R"({"label":)";
      WriteString(out, roi.classes[j].label);
      out += R"(,"confidence":)";
      WriteDouble(out, roi.classes[j].confidence);
      out.push_back('}');
    }
    out += "]}";
  }
  out += R"(],"color_space":)";
  WriteString(out, color_space);
  out += R"(,"frame_id":)";
  WriteString(out, frame_id);
  out += R"(,"headers":{)";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out.push_back(',');
    WriteString(out, headers[i].first);
    out.push_back(':');
    WriteString(out, headers[i].second);
  }
  out += R"(},"other_data":)";
  WriteString(out, other_data);
  out.push_back('}');
  return out;
}

}  // namespace qanto::runner::frame
