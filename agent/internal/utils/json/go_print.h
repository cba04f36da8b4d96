#pragma once

// Decoded JSON values as Go's fmt prints them with %v (and %+v, the same
// for these values), for error texts that carry a peer's answer:
// map[key:value ...] with sorted keys for an object, [a b] for a list,
// <nil> for null, strings bare.
//
// Numbers follow the one rule of a Go float64 under %v (Go decodes every
// JSON number into one): the shortest digits that read back the same value,
// with an exponent when the decimal exponent is below -4 or at least 6
// (500, 123456.5, 1.5e+06, 1e-05), and +Inf, -Inf, NaN. This is not the
// rule the agent writes JSON numbers with (FormatNumber in text.h).

#include <string>

#include <boost/json/value.hpp>

namespace qanto::utils::json {

std::string FormatGoValue(const boost::json::value& value);

}  // namespace qanto::utils::json
