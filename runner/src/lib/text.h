#pragma once

// Small text helpers shared by the runner's modules.

#include <string>
#include <string_view>

namespace qanto::runner {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` in double quotes with the escapes of a debug dump: \" \\ \n \r \t
// \0, other control characters as \u{hex}; everything else as it is.
std::string debug_quote(std::string_view text);

}  // namespace qanto::runner
