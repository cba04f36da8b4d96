#pragma once

// YAML text of a JSON value, in block style, for the YAML forms of the API
// document. Every string is written double-quoted with JSON escapes, which
// YAML reads back unchanged.

#include <string>

#include <boost/json/value.hpp>

namespace qanto::api::server::webservice {

std::string ToYaml(const boost::json::value& value);

}  // namespace qanto::api::server::webservice
