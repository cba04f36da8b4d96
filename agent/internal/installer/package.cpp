#include "agent/internal/installer/package.h"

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

// Zips the folder, with `stand_ins` in place of its files of those names,
// into the package folder under the record's variant ID.
Result<std::string> PackageOne(const std::string& element_path, const std::string& package_path,
                               const Publish& publish, const ZipStandIns& stand_ins = {}) {
  auto temp = TempDir::Make("package_");
  if (!temp) return temp.error();
  log::Debug("created temporary directory", {{"path", temp->path()}});

  std::string zip_path = (fs::path(temp->path()) / "pkg.zip").string();
  log::Debug("zipping", {{"elementPath", element_path}, {"zipPath", zip_path}});
  if (auto zipped = ZipFolder(element_path, zip_path, stand_ins); !zipped) return zipped.error();

  std::string variant_id = GenerateVariantUUID(publish.id, publish.version);
  log::Debug("generated variant ID", {{"variantID", variant_id}});

  std::string to_path = (fs::path(package_path) / (variant_id + ".zip")).string();
  log::Debug("moving files", {{"fromPath", zip_path}, {"toPath", to_path}});
  if (auto moved = MoveFile(zip_path, to_path); !moved) return moved.error();
  return variant_id;
}

// The folder is only read: each sub-element's record goes into its archive
// as "publish.json" and the folder's own as "publish-parent.json", so that
// packings of one folder at once, or one cut short, leave it as it was.
Result<std::string> PackageSubElements(const std::string& element_path, const std::string& package_path,
                                       const Publish& publish) {
  const std::string publish_path = (fs::path(element_path) / kPublishFile).string();
  for (const auto& sub : *publish.sub_elements) {
    auto text = utils::json::Encode(sub);
    if (!text) return text.error().Wrap("unable to marshal subElement");
    const ZipStandIns stand_ins = {{std::string(kPublishFile), {.from_file = "", .bytes = *text}},
                                   {std::string(kParentPublishFile), {.from_file = publish_path, .bytes = ""}}};
    if (auto one = PackageOne(element_path, package_path, sub, stand_ins); !one) {
      return one.error().Wrap("unable to package subElement");
    }
  }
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
