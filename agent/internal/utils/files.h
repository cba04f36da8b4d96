#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace qanto::utils {

// The whole content of the file at `path`; a missing file gives a
// not-found error.
Result<std::string> ReadFile(const std::string& path);

// Replaces the file at `path` with `bytes` so that a reader or a crash sees
// either the old content or the new, never a part: the bytes go to a new
// file beside it (created with `mode` less the file-creation mask), reach
// the disk, and then take the old file's place.
Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace qanto::utils
