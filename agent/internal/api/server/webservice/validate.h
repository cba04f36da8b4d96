#pragma once

// Reading and checking request bodies against the schemas of schema.h.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "agent/internal/api/server/webservice/problem.h"
#include "agent/internal/api/server/webservice/schema.h"
#include "common/result.h"

namespace qanto::api::server::webservice {

// The deepest nesting of arrays and objects a request body may have.
inline constexpr std::size_t kBodyMaxDepth = 64;

// Parses a request body: one JSON text, at most kBodyMaxDepth deep, whose
// objects spell no member twice and whose numbers all fit a double.
Result<boost::json::value> ParseBody(std::string_view text);

// Checks `value` against `schema` (components resolved in `registry`) and
// appends one entry per problem; `location` names the value ("body").
void Validate(const boost::json::value& value, const boost::json::object& schema, const SchemaRegistry& registry,
              const std::string& location, std::vector<ErrorDetail>& errors);

}  // namespace qanto::api::server::webservice
