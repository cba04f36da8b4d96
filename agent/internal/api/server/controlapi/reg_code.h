#pragma once

// Registration codes: three distinct words of the EFF large word list,
// joined by "-" (four of the list's words hold a "-" themselves, so a code
// is compared whole and never split). Each word is picked by five throws of
// a six-sided die from the system's cryptographically secure random source;
// a word already picked is thrown again.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qanto::api::server::controlapi {

inline constexpr std::size_t kEffWordCount = 7776;  // 6^5

// The list in the order of its throws ("11111" abacus ... "66666" zoom);
// generated at build time from Debian's diceware word list
// (cmake/eff_wordlist.cmake).
extern const std::array<std::string_view, kEffWordCount> kEffLargeWordList;

// "cannot read random bytes" when the random source fails.
Result<std::string> generateRegCode();

// One throw of a die: 1 to 6.
using DieRoll = std::function<Result<int>()>;
// generateRegCode with its own die.
Result<std::string> generateRegCodeWith(const DieRoll& roll);

}  // namespace qanto::api::server::controlapi
