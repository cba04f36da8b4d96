#pragma once

// The element installer: a node's element packages and installed variants
// under <base>/elements, and the installation of a variant from its package
// into a Python environment of its own.
//
// Folders under <base>/elements:
//   wheels/    the runner's wheels, from which every environment installs it
//   packages/  element packages, <variant ID>.zip
//   elements/  one folder per installed variant, <variant ID>/: the unpacked
//              package and its .venv; ".fail" while an install runs or after
//              one failed. A sub-element's folder holds only its
//              publish.json (and dev-pkg); its files and environment are
//              those of its parent's folder. A development install's folder
//              holds .venv and dev-pkg, the source folder's path.

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "agent/internal/api/model/element.h"
#include "agent/internal/core/context.h"
#include "common/result.h"
#include "agent/internal/installer/flight.h"
#include "agent/internal/installer/uv.h"

namespace qanto::installer {

struct InstallState {
  // The install variant's folder exists and holds no ".fail".
  bool Installed = false;
  // The package variant's package file exists.
  bool PackagePresent = false;
};

// "element does not exist": neither the package nor an installation is there.
const Error& errorElementDoesNotExist();

// The text of a variant ID's UUID parse error, or nothing for a valid ID.
std::optional<std::string> IsValidVariantID(const std::string& id);

// The installer as the domain services see it.
class Installer {
 public:
  virtual ~Installer() = default;
  // Stops the local package proxy.
  virtual void CloseProxy() = 0;
  // <packages>/<variant ID>.zip, unchecked.
  virtual std::string GetPackagePath(const std::string& variant_id) const = 0;
  // Copies a package file into the package folder under its variant ID.
  virtual Result<std::string> ImportPackage(const std::string& path) = 0;
  // A development install of a source folder, which stays where it is.
  virtual Result<std::string> InstallSource(const Context& ctx, const std::string& source) = 0;
  // Packs an element folder into the package folder.
  virtual Result<std::string> Package(const std::string& element_path) = 0;
  // Removes an installed variant's folder; the package stays.
  virtual Result<void> Uninstall(const std::string& variant_id) = 0;
};

// The installer as the element runtime sees it.
class InstallerRunner {
 public:
  virtual ~InstallerRunner() = default;
  virtual Result<InstallState> CheckInstallState(const std::string& package_variant_id,
                                                 const std::string& install_variant_id) = 0;
  // Installs a variant from its package; the install variant ID (the
  // parent's for a sub-element). A call for an install already under way
  // waits for it and returns its result; the wait ends when the caller's own
  // context does, and an install stopped by its own caller's context is
  // done again by one still waiting.
  virtual Result<std::string> InstallPackage(const Context& ctx, const std::string& variant_id) = 0;
};

class installEnvironment final : public Installer, public InstallerRunner {
 public:
  installEnvironment(std::string base_dir, std::function<void()> close_package_proxy, std::shared_ptr<UvInstaller> uvi);
  ~installEnvironment() override;

  // Makes the three folders (mode 0770) unless <base>/elements/elements
  // exists already.
  Result<void> Setup();

  void CloseProxy() override;
  std::string GetPackagePath(const std::string& variant_id) const override;
  Result<std::string> ImportPackage(const std::string& path) override;
  Result<std::string> InstallSource(const Context& ctx, const std::string& source) override;
  Result<std::string> Package(const std::string& element_path) override;
  Result<void> Uninstall(const std::string& variant_id) override;

  Result<InstallState> CheckInstallState(const std::string& package_variant_id,
                                         const std::string& install_variant_id) override;
  Result<std::string> InstallPackage(const Context& ctx, const std::string& variant_id) override;

  const std::string wheelsDir;
  const std::string packageDir;
  const std::string elementsDir;
  const std::string baseDir;

 private:
  // An install in flight by its install variant ID, an environment build
  // by its folder: later callers wait for them.
  using InstallFlight = Flight<Result<std::string>>;
  using VenvFlight = Flight<Result<void>>;

  std::string variantDir(const std::string& variant_id) const;
  Result<std::string> handleParentID(const Context& ctx, const std::string& child_variant_id,
                                     const api::model::Publish& publish);
  Result<std::string> installPackageAsOwner(const Context& ctx, const std::string& variant_id,
                                            const std::string& install_id, const api::model::Publish& publish);
  Result<std::string> installPath(const Context& ctx, const std::string& variant_id, const std::string& element_path,
                                  bool packaged);
  Result<void> buildVenv(const Context& ctx, const std::string& variant_id, const std::string& venv,
                         const api::model::Publish& publish);

  std::shared_mutex installMutex;
  std::map<std::string, std::shared_ptr<InstallFlight>> activeInstalls;
  std::mutex venvMutex;
  std::map<std::string, std::shared_ptr<VenvFlight>> activeVenv;
  std::function<void()> closePackageProxy;
  std::shared_ptr<UvInstaller> uvi;
};

// Makes the installer under `base_dir` (the data directory when empty) and
// starts the local package proxy. The installer comes back also when only
// its set-up failed.
struct NewInstallerResult {
  std::shared_ptr<installEnvironment> installer;
  Result<void> error;
};
NewInstallerResult NewInstaller(const std::string& base_dir, std::shared_ptr<UvInstaller> uvi);

// The environment build of one element (the venv, the runner wheel, the
// dependencies and the element itself).
Result<void> installVenv(const Context& ctx, const std::string& venv, const api::model::Publish& publish,
                         const std::string& wheels_dir, const UvInstaller& uvi);
// The requirements file of the element in `pkg_dir`: with a pyproject.toml,
// the export of `make_export`'s command (run in `pkg_dir`, its standard
// output written to "poetry-requirements.txt") after which pyproject.toml
// becomes "old-pyproject.toml"; else that earlier export when there was
// one; else "requirements.txt".
using ExportCommand = std::function<Result<std::shared_ptr<command::CmdWrapper>>()>;
Result<std::string> elementRequirements(const std::string& pkg_dir, const std::string& name,
                                        const std::string& version, const ExportCommand& make_export);
Result<void> installDependenciesWithPoetry(const Context& ctx, const std::string& venv, const std::string& pkg_dir,
                                           const std::string& name, const std::string& version,
                                           const std::string& variant_id, UvInstaller& uvi);

}  // namespace qanto::installer
