#pragma once

// The process's command-line arguments as the operating system holds them
// (not Python's sys.argv, which the interpreter rewrites for -m).

#include <string>
#include <vector>

#include "common/result.h"

namespace qanto::runner {

Result<std::vector<std::string>> process_args();

}  // namespace qanto::runner
