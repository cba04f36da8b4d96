#pragma once

#include <string>

#include "common/result.h"

namespace qanto::installer {

// Makes `dst` a copy of the regular file `src` (links followed): a hard link
// where one can be made, else the contents written to a new or truncated
// `dst` (its folder created, mode 0770, when missing) and flushed to disk.
// Either way `dst` ends with the permission bits of `src`. A `dst` that
// exists must be a regular file; when both name the same file nothing is
// done.
Result<void> CopyFile(const std::string& src, const std::string& dst);

// Moves `src` to `dst` by CopyFile, across file systems too, then removes
// `src` (the error of removing it is returned). When both name the same
// file nothing is done, so the file is never lost.
Result<void> MoveFile(const std::string& src, const std::string& dst);

}  // namespace qanto::installer
