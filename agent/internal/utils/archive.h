#pragma once

// Reading zip and gzip-compressed tar archives.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/result.h"

namespace qanto::utils {

// Writes the first entry of the gzip-compressed tar archive at `src` whose
// last path element is `filename` to `dest_path`, then gives it `mode`.
// Nothing is created when the archive holds no such entry.
Result<void> ExtractFileFromTarGz(const std::string& src, const std::string& filename,
                                  const std::string& dest_path, mode_t mode);

// What ExtractArchive lets the entries of one archive hold together: far
// above any element package or artifact, well below what fills a disk.
inline constexpr std::uint64_t kMaxExtractedBytes = std::uint64_t{16} << 30;  // 16 GiB

struct ExtractOptions {
  // The most bytes the entries' contents may total (their declared sizes,
  // and what is actually written).
  std::uint64_t max_total_bytes = kMaxExtractedBytes;
  // Only folders, regular files and hard links to them: a symbolic link or
  // a special file (device, FIFO, socket) is refused like an escape, where
  // otherwise links that stay inside `dest_dir` are kept.
  bool files_only = false;
};

// Unpacks every entry of the zip or tar(.gz) archive at `src` below
// `dest_dir` (created when missing), in archive order. An entry that would
// land outside `dest_dir` (an absolute name, a name climbing out with "..",
// a link pointing outside, a path through a link, a hard link to a link
// that points outside from where the hard link is) stops the extraction
// with "<target>: illegal file path"; entries before it stay written and
// nothing is ever written outside `dest_dir`.
// Contents that total more than `max_total_bytes` stop it with "<src>:
// archive contents pass <n> bytes", and every file and folder the
// extraction made is removed again (files it overwrote stay overwritten).
Result<void> ExtractArchive(const std::string& src, const std::string& dest_dir, const ExtractOptions& options = {});

}  // namespace qanto::utils
