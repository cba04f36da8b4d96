/*
 * Prepares uv for the commands that need Python and turns set-up statuses into log lines.
 */
#include "agent/cmd/builder/python_setup.h"

#include "agent/internal/core/log.h"
#include "agent/internal/utils/folders.h"

namespace qanto::builder {

Result<std::shared_ptr<installer::UvInstaller>> CheckedUv(const std::string& data_folder) {
  auto bin_dir = utils::GetDefaultBinPath();
  if (!bin_dir) return bin_dir.error().Wrap("cannot get default bin path");
  auto uv = std::make_shared<installer::UvInstaller>(*bin_dir, data_folder);
  // The object is handed out only after this check succeeds, so callers need not repeat it.
  if (auto checked = uv->CheckUV(); !checked) return checked.error().Wrap("cannot check uv");
  return uv;
}

installer::PublishStatus LogPythonSetup() {
  // The callback captures nothing, so it may outlive this call.
  return [](const std::string& status) { log::Info("Python setup", {{"status", status}}); };
}

}  // namespace qanto::builder
