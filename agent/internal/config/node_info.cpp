/*
 * Loads the node's identity from its JSON file, or makes and saves one on first run. A load closes
 * the file to other users, reads and decodes it, fills in a missing key pair, checks both IDs and
 * writes the record back in its normal form. The result can carry a record, an error or both; a
 * first run returns both, so callers must look at the error even when there is a record.
 */
#include "agent/internal/config/node_info.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "agent/internal/config/state_file.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/files.h"
#include "agent/internal/utils/folders.h"
#include "agent/internal/utils/uuid.h"

namespace qanto::config {
namespace fs = std::filesystem;
namespace {

// The file holds the private key.
constexpr mode_t kNodeInfoMode = 0600;

std::string FilePath(const std::string& data_dir) { return (fs::path(data_dir) / kNodeInfoFile).string(); }

Result<KeyPair> NewKeyPair() {
  auto keys = GenerateNewKeyPair();
  if (!keys) return keys.error();
  KeyPair pair;
  pair.public_key = keys->first;
  pair.private_key = keys->second;
  return pair;
}

// Takes away any access of others to the file, which holds the private key.
void TightenMode(const std::string& path) {
  struct stat st {};
  // Only a regular file is touched, and the owner's own bits stay: 0644 becomes 0600.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), st.st_mode & 0700);
  }
}

}  // namespace

const Error& ErrStateFileInitialized() {
  // One shared instance, which callers compare against with Is.
  static const Error err = Error::Sentinel("state file initialize, need to setup");
  return err;
}

// `data_dir` must be set first, since the path is built from it and it is not part of the JSON.
Result<void> NodeInformation::Save() const {
  auto text = EncodeIndented(*this);
  if (!text) return text.error().Wrap("cannot marshal empty state");
  if (auto written = utils::WriteFileAtomic(FilePath(data_dir), *text, kNodeInfoMode); !written) {
    return written.error().Wrap("cannot write empty state file");
  }
  return Ok();
}

NodeInfoLoad LoadNodeInfo() {
  auto data_dir = utils::GetDefaultPath();
  if (!data_dir) return {std::nullopt, data_dir.error()};
  return LoadNodeInfoIn(*data_dir);
}

NodeInfoLoad LoadNodeInfoIn(const std::string& data_dir) {
  std::string path = FilePath(data_dir);
  log::Info("loading node info", {{"filePath", path}});

  struct stat st {};
  // Only a file that is truly absent leads to a new identity. Other stat failures go on to the
  // read below, which reports them, so an existing identity is not replaced.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Info("state file does not exist, creating new state file");
    auto keypair = NewKeyPair();
    if (!keypair) return {std::nullopt, keypair.error()};
    NodeInformation info;
    info.data_dir = data_dir;
    info.node_id = utils::NewUUID();
    info.organization_id = kDefaultOrganizationID;
    info.keypair = std::move(*keypair);
    if (auto saved = info.Save(); !saved) return {std::nullopt, saved.error()};
    return {std::move(info), ErrStateFileInitialized()};
  }

  // Comes before the read, so a file that then fails to decode is closed to others too.
  TightenMode(path);
  auto text = utils::ReadFile(path);
  if (!text) return {std::nullopt, text.error().Wrap("cannot open state file")};
  NodeInformation info;
  if (auto decoded = utils::json::DecodeInto(*text, info); !decoded) {
    return {std::nullopt, decoded.error().Wrap("cannot decode state file")};
  }
  // Covers a missing or null member. A pair whose two texts are empty counts as present and stays
  // without keys.
  if (!info.keypair) {
    auto keypair = NewKeyPair();
    if (!keypair) return {std::nullopt, keypair.error()};
    info.keypair = std::move(*keypair);
  }
  if (info.organization_id.empty()) {
    log::Error("Organization ID is empty");
    return {std::nullopt, Error::New("organizationID is empty", ErrorCode::kInvalid)};
  }
  if (info.node_id.empty()) {
    log::Error("Node ID is empty");
    return {std::nullopt, Error::New("nodeID is empty", ErrorCode::kInvalid)};
  }
  info.data_dir = data_dir;
  // Writes the normalised form, with a key pair made above; the loaded
  // record is good either way.
  (void)info.Save();
  return {std::move(info), std::nullopt};
}

}  // namespace qanto::config
