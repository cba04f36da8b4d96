#pragma once

#include <string>

#include "common/result.h"

namespace qanto::installer {

// Makes `dst` a copy of the regular file `src` (links followed): a hard link
// where one can be made, else the contents written to a new file and
// flushed to disk (the folder of `dst` created, mode 0770, when missing).
// Either way `dst` ends with the permission bits of `src`. A `dst` that
// exists must be a regular file; when both name the same file nothing is
// done. An existing `dst` is replaced, never written into: the new file is
// made under a hidden name beside it and renamed over it, so other names of
// the old file keep their bytes and a failure leaves the old file whole.
Result<void> CopyFile(const std::string& src, const std::string& dst);

// Moves `src` to `dst` by CopyFile, across file systems too, then removes
// `src` (the error of removing it is returned). When both name the same
// file nothing is done, so the file is never lost.
Result<void> MoveFile(const std::string& src, const std::string& dst);

}  // namespace qanto::installer
