#pragma once

// The JSON files of the data directory: indented by two spaces per level,
// no newline at the end.

#include <string>

#include <boost/json/value.hpp>

#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::config {

// The text of `value` with one member or element per line, indented two
// spaces per level; "key": value pairs; empty objects and arrays as {} and [].
std::string IndentJSON(const boost::json::value& value);

template <typename T>
Result<std::string> EncodeIndented(const T& record) {
  auto value = utils::json::ToValue(record);
  if (!value) return value.error();
  return IndentJSON(*value);
}

}  // namespace qanto::config
