#include "agent/cmd/builder/cli.h"
#include "agent/cmd/builder/python_setup.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/installer/installer.h"

namespace qanto::builder {

Result<void> InstallCmd::Run(const Context& ctx) {
  auto uv = CheckedUv(ctx.appFolderPath);
  if (!uv) return uv.error();
  // Also starts the local package proxy for the rest of the command; a
  // running agent holding its port is only logged.
  auto made = installer::NewInstaller(ctx.appFolderPath, *uv);
  if (!made.installer) return made.error.error().Wrap("cannot create installer");
  if (!made.error) return made.error.error().Wrap("cannot create installer");
  if (auto python = installer::InstallPython310(ctx.appFolderPath, LogPythonSetup(), **uv); !python) {
    return python.error().Wrap("cannot setup python");
  }
  log::Info("Valid Python install found and/or setup");
  auto installed = made.installer->InstallPackage(cleanup::GetAppContext(), VariantID);
  if (!installed) return installed.error().Wrap("cannot install package");
  log::Info("package installed", {{"variantID", *installed}});
  return Ok();
}

}  // namespace qanto::builder
