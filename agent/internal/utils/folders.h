#pragma once

#include <string>

#include "common/result.h"

namespace qanto::utils {

// The data directory: the RuntimeDataDir setting as it is, or ".qanto" in
// the home directory (created 0770 when missing).
Result<std::string> GetDefaultPath();

// The tool folder: the BinDir setting as it is, or "bin" in the data
// directory (created 0770 when missing).
Result<std::string> GetDefaultBinPath();

}  // namespace qanto::utils
