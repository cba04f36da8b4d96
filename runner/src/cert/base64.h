#pragma once

// Standard base64 (RFC 4648 alphabet with "+" and "/") in its canonical form:
// "=" padding required, no white space, unused bits zero.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qanto::runner::cert {

std::string base64_encode(std::span<const std::uint8_t> bytes);

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace qanto::runner::cert
