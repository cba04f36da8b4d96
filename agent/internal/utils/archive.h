#pragma once

// Reading zip and gzip-compressed tar archives.

#include <sys/types.h>

#include <string>

#include "common/result.h"

namespace qanto::utils {

// Writes the first entry of the gzip-compressed tar archive at `src` whose
// last path element is `filename` to `dest_path`, then gives it `mode`.
// Nothing is created when the archive holds no such entry.
Result<void> ExtractFileFromTarGz(const std::string& src, const std::string& filename,
                                  const std::string& dest_path, mode_t mode);

// Unpacks every entry of the zip or tar(.gz) archive at `src` below
// `dest_dir` (created when missing), in archive order. An entry that would
// land outside `dest_dir` (an absolute name, a name climbing out with "..",
// a link pointing outside, a path through a link) stops the extraction with
// "<target>: illegal file path"; entries before it stay written and nothing
// is ever written outside `dest_dir`.
Result<void> ExtractArchive(const std::string& src, const std::string& dest_dir);

}  // namespace qanto::utils
