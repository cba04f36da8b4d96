/*
 * Decodes publish.json from a folder or a zip archive and derives variant IDs. Both readers end in
 * Unmarshal, so a record is decoded the same way wherever it came from. The zip reader walks the
 * entries once, returns a root file as soon as it meets one, and falls back on the first nested
 * one at the end.
 */
#include "agent/internal/installer/publish.h"

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "agent/internal/utils/archive_handles.h"
#include "agent/internal/utils/files.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::installer {
namespace fs = std::filesystem;
namespace {

// The last part of an entry name.
std::string_view LastPart(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The data belongs to the entry whose header was read last, so this must run before the next
// archive_read_next_header. An empty entry gives an empty string.
Result<std::string> ReadEntry(archive* a) {
  std::string bytes;
  char buf[utils::kArchiveBlockSize];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) return bytes;
    if (n < 0) return Errorf("cannot open zip: {}", utils::ArchiveErrorText(a));
    bytes.append(buf, static_cast<size_t>(n));
  }
}

Result<api::model::Publish> Unmarshal(std::string_view bytes) { return utils::json::Decode<api::model::Publish>(bytes); }

}  // namespace

Result<api::model::Publish> ReadPublishFile(const std::string& folder) {
  auto bytes = utils::ReadFile((fs::path(folder) / kPublishFile).string());
  if (!bytes) return bytes.error();
  return Unmarshal(*bytes);
}

Result<api::model::Publish> ReadPublishFileFromZIP(const std::string& zip_path) {
  utils::ArchiveReader zip(archive_read_new());
  archive_read_support_format_zip_seekable(zip.get());
  if (archive_read_open_filename(zip.get(), zip_path.c_str(), utils::kArchiveBlockSize) != ARCHIVE_OK) {
    return Errorf("open zip {}: {}", zip_path, utils::ArchiveErrorText(zip.get()));
  }
  // The root file wins wherever it stands; until it shows up, the first
  // one in a folder is kept.
  std::optional<std::string> nested;
  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(zip.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still leaves a usable header, so only lower codes end the walk.
    if (r < ARCHIVE_WARN) return Errorf("read zip {}: {}", zip_path, utils::ArchiveErrorText(zip.get()));
    const char* raw = archive_entry_pathname(entry);
    std::string_view name = raw != nullptr ? raw : "";
    if (name.find("__MACOSX/") != std::string_view::npos) continue;
    if (LastPart(name) != kPublishFile || archive_entry_filetype(entry) == AE_IFDIR) continue;
    if (name == kPublishFile) {
      auto bytes = ReadEntry(zip.get());
      if (!bytes) return bytes.error();
      return Unmarshal(*bytes);
    }
    // The bytes are taken now because the walk does not come back to this entry. Decoding waits,
    // so a malformed nested file does not matter when a root file follows.
    if (!nested) {
      auto bytes = ReadEntry(zip.get());
      if (!bytes) return bytes.error();
      nested = std::move(*bytes);
    }
  }
  if (!nested) return Errorf(ErrorCode::kNotFound, "file {} not found in the zip archive", kPublishFile);
  return Unmarshal(*nested);
}

std::string GenerateVariantUUID(std::string_view element_id, std::string_view version) {
  boost::uuids::name_generator_sha1 generator(boost::uuids::ns::dns());
  std::string name;
  name.reserve(element_id.size() + 1 + version.size());
  // "p" and "2.0.0" hash as "p:2.0.0". The text goes in unchanged, so "1.0.0" and "v1.0.0" give
  // different IDs.
  name.append(element_id).append(":").append(version);
  return boost::uuids::to_string(generator(name));
}

}  // namespace qanto::installer
