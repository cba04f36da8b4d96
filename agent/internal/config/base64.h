#pragma once

// Standard base64 (RFC 4648, with padding), as the agent's key and
// signature texts use it.

#include <string>
#include <string_view>

#include "common/result.h"

namespace qanto::config {

std::string Base64Encode(std::string_view bytes);

// Strict about the alphabet and the padding; line breaks are skipped.
// Error: "illegal base64 data at input byte <n>".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace qanto::config
