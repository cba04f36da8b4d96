#include "agent/cmd/builder/cli.h"
#include "agent/internal/core/log.h"
#include "agent/internal/installer/package.h"

namespace qanto::builder {

Result<void> PackageCmd::Run(const Context&) {
  auto variant_id = installer::PackageElement(ElementPath, Path);
  if (!variant_id) {
    if (!variant_id.error().IsNotFound()) return variant_id.error();
    // A folder that is not an element; scripts packing many folders go on.
    log::Warn("file not found, but continuing", {{"path", ElementPath}});
    return Ok();
  }
  log::Info("element packaged successfully", {{"variantID", *variant_id}});
  return Ok();
}

}  // namespace qanto::builder
