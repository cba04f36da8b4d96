#include "agent/internal/installer/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/internal/core/log.h"
#include "agent/internal/installer/copy_file.h"
#include "agent/internal/installer/publish.h"
#include "agent/internal/installer/temp_dir.h"
#include "agent/internal/installer/zip.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::installer {
namespace fs = std::filesystem;
using api::model::Publish;
namespace {

constexpr std::string_view kParentPublishFile = "publish-parent.json";

// Writes `bytes` to a new or truncated file; a new one gets `mode` less the
// file-creation mask.
Result<void> WriteFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open {}: {}", path.string(), std::strerror(errno));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Errorf("write {}: {}", path.string(), std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Errorf("close {}: {}", path.string(), std::strerror(errno));
  return Ok();
}

// Zips the folder into the package folder under the record's variant ID.
Result<std::string> PackageOne(const std::string& element_path, const std::string& package_path,
                               const Publish& publish) {
  auto temp = TempDir::Make("package_");
  if (!temp) return temp.error();
  log::Debug("created temporary directory", {{"path", temp->path()}});

  std::string zip_path = (fs::path(temp->path()) / "pkg.zip").string();
  log::Debug("zipping", {{"elementPath", element_path}, {"zipPath", zip_path}});
  if (auto zipped = ZipFolder(element_path, zip_path); !zipped) return zipped.error();

  std::string variant_id = GenerateVariantUUID(publish.id, publish.version);
  log::Debug("generated variant ID", {{"variantID", variant_id}});

  std::string to_path = (fs::path(package_path) / (variant_id + ".zip")).string();
  log::Debug("moving files", {{"fromPath", zip_path}, {"toPath", to_path}});
  if (auto moved = MoveFile(zip_path, to_path); !moved) return moved.error();
  return variant_id;
}

Result<std::string> PackageSubElements(const std::string& element_path, const std::string& package_path,
                                       const Publish& publish) {
  std::string publish_path = (fs::path(element_path) / kPublishFile).string();
  std::string parent_path = (fs::path(element_path) / kParentPublishFile).string();
  if (auto moved = MoveFile(publish_path, parent_path); !moved) return moved.error();

  Result<void> packed = [&]() -> Result<void> {
    for (const auto& sub : *publish.sub_elements) {
      auto text = utils::json::Encode(sub);
      if (!text) return text.error().Wrap("unable to marshal subElement");
      if (auto written = WriteFile(publish_path, *text, 0644); !written) {
        return written.error().Wrap("unable to write subElement publish.json");
      }
      if (auto one = PackageOne(element_path, package_path, sub); !one) {
        return one.error().Wrap("unable to package subElement");
      }
    }
    return Ok();
  }();
  // The element's own publish file goes back whatever happened.
  auto restored = MoveFile(parent_path, publish_path);
  if (!packed) return packed.error();
  if (!restored) return restored.error().Wrap("unable to restore publish.json");
  return GenerateVariantUUID(publish.id, publish.version);
}

}  // namespace

Result<std::string> PackageElement(const std::string& element_path, const std::string& package_path) {
  auto publish = ReadPublishFile(element_path);
  if (!publish) return publish.error().Wrap("unable to read publish.json in element path");
  if (publish->sub_elements && !publish->sub_elements->empty()) {
    return PackageSubElements(element_path, package_path, *publish);
  }
  return PackageOne(element_path, package_path, *publish);
}

}  // namespace qanto::installer
