/*
 * Builds the JSON text of a FrameData by appending to one string in a single pass. Names and
 * punctuation are fixed literals, while string values go through json::write_string, which quotes
 * and escapes them, and doubles through WriteDouble.
 */
#include "runner/src/frame/frame_data.h"

#include <fmt/format.h>

#include "runner/src/lib/json.h"

namespace qanto::runner::frame {
namespace {

void WriteDouble(std::string& out, double v) { out += json::format_f64(v); }

}  // namespace

std::string FrameData::to_string() const {
  std::string out;
  out.reserve(160 + dtype.size() + color_space.size() + frame_id.size() + other_data.size());
  // This piece goes through fmt, so the opening brace is doubled to print one; the later pieces
  // are appended directly and use single braces.
  out += fmt::format(R"({{"height":{},"width":{},"channels":{},"dtype":)", height, width, channels);
  json::write_string(out, dtype);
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
      json::write_string(out, roi.classes[j].label);
      out += R"(,"confidence":)";
      WriteDouble(out, roi.classes[j].confidence);
      out.push_back('}');
    }
    out += "]}";
  }
  out += R"(],"color_space":)";
  json::write_string(out, color_space);
  out += R"(,"frame_id":)";
  json::write_string(out, frame_id);
  out += R"(,"headers":{)";
  // Headers become one object in vector order. Equal keys would not be merged here, so their
  // distinctness has to hold before this call.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_string(out, headers[i].first);
    out.push_back(':');
    json::write_string(out, headers[i].second);
  }
  out += R"(},"other_data":)";
  json::write_string(out, other_data);
  out.push_back('}');
  return out;
}

}  // namespace qanto::runner::frame
