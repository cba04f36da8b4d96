#pragma once

// The name rules of the text format, shared by the parser and the metric
// builders.

#include <string_view>

namespace qanto::runtime::runner::metrics {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool IsValidMetricName(std::string_view name);
// [a-zA-Z_][a-zA-Z0-9_]*
bool IsValidLabelName(std::string_view name);
// Names that begin with "__" are kept for the scraper's own use.
bool IsReservedLabelName(std::string_view name);
bool IsValidUTF8(std::string_view text);

}  // namespace qanto::runtime::runner::metrics
