/*
 * Builds the paths of shared files under the data directory and refuses IDs that are not a plain
 * file name. The path functions check nothing themselves, so an ID from another node must pass
 * ValidateID first.
 */
#include "agent/internal/storage/identifier.h"

#include <filesystem>

namespace qanto::storage {
namespace fs = std::filesystem;

Result<void> ValidateID(std::string_view type, std::string_view id) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before that
  // character. ".." is refused anywhere, so "a..b" fails too.
  bool bad = id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
             id.find("..") != std::string_view::npos || id.starts_with('.');
  if (bad) {
    return Errorf(ErrorCode::kInvalid,
                  "invalid {} id \"{}\": an id cannot contain a path separator or \"..\" nor begin with \".\"", type,
                  id);
  }
  return Ok();
}

std::string PackagesFolder(const std::string& data_dir) { return (fs::path(data_dir) / "elements" / "packages").string(); }

std::string ArtifactsFolder(const std::string& data_dir) { return (fs::path(data_dir) / "artifacts").string(); }

std::string PackagePath(const std::string& data_dir, std::string_view id) {
  return (fs::path(PackagesFolder(data_dir)) / fmt::format("{}.zip", id)).string();
}

std::string ArtifactPath(const std::string& data_dir, std::string_view id) {
  return (fs::path(ArtifactsFolder(data_dir)) / fmt::format("artifact-{}.zip", id)).string();
}

}  // namespace qanto::storage
