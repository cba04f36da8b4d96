#pragma once

// Element packages as zip archives: packing a folder and unpacking one.

#include <map>
#include <string>

#include "common/result.h"

namespace qanto::installer {

// An entry put in place of a file at the root of the folder being packed
// (or added beside its files when there is none of that name), the folder
// itself staying as it is: the bytes, permission bits and time of the file
// `from_file`, or when that is empty `bytes` with mode 0644 and the time of
// packing.
struct ZipStandIn {
  std::string from_file;
  std::string bytes;
};
// Stand-ins by their name at the archive's root.
using ZipStandIns = std::map<std::string, ZipStandIn>;

// Writes every file below `folder` into a new zip archive at `zip_path`
// (created or truncated, mode 0666 less the file-creation mask): folders in
// name order, one entry per file named by its path relative to `folder`
// with "/" between parts, Deflate-compressed, with the file's permission
// bits and modification time. Hidden files are packed too; folders get no
// entries of their own. A symbolic link is stored as the file it points to;
// one that resolves outside `folder` is refused with an error naming it,
// and one to a folder fails with the error of reading it. The archive
// itself is never packed into itself. `stand_ins` take their names' places
// among the root's entries. On any failure, finishing the archive
// included, the partial archive is removed.
Result<void> ZipFolder(const std::string& folder, const std::string& zip_path, const ZipStandIns& stand_ins = {});

// Unpacks the package at `zip_path` below `dest`, entry by entry in archive
// order, each file with its permission bits less the file-creation mask and
// never with setuid, setgid or sticky bits. An entry that would land outside
// `dest`, and any symbolic link or special file, stops the unpacking with
// "<target>: illegal file path"; the entries before it stay written.
Result<void> Unzip(const std::string& zip_path, const std::string& dest);

}  // namespace qanto::installer
