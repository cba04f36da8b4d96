#pragma once

// File helpers of the installer's steps: error texts in the installer's own
// words ("open <path>: no such file or directory").

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/result.h"

namespace qanto::installer {

// strerror's text with a lower-case first letter.
std::string ErrnoText(int err);

// Whether `path` exists; an error only when it cannot be examined for
// another reason than its absence.
Result<bool> Exists(const std::string& path);

// A path that can be examined and is not a folder.
bool fileExists(const std::string& path);

// Creates or truncates `path` (`mode` less the mask) and writes `bytes`.
Result<void> WriteFile(const std::string& path, std::string_view bytes, mode_t mode);

// Removes `path` with everything in it; nothing there is no error.
Result<void> RemoveAll(const std::string& path);

// The lower-case hexadecimal SHA-256 of `bytes`, or of the file at `path`.
std::string Sha256Hex(std::string_view bytes);
Result<std::string> FileSha256Hex(const std::string& path);

}  // namespace qanto::installer
