#pragma once

// The Python set-up and the element environments without uv (the UV flag
// off): Python 3.10 is the computer's own python3 or a Miniconda in the base
// folder, poetry is installed with that Python's pip, and element
// environments are made with its venv module and filled with pip. Every
// child here inherits the agent's whole environment.
//
// Files in the base folder: "miniconda.sh" (the downloaded installer, gone
// after use), "conda" (the installation; its interpreter is
// conda/bin/python3) and ".condafail" (present while Miniconda is being
// installed, and after that failed: the next set-up installs afresh).

#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/api/model/element.h"
#include "agent/internal/command/command.h"
#include "agent/internal/core/context.h"
#include "agent/internal/installer/python.h"
#include "common/result.h"

namespace qanto::installer {

// The installer downloaded from the MinicondaAddress setting's folder.
inline constexpr const char* kMinicondaInstaller = "Miniconda3-py310_24.4.0-0-MacOSX-arm64.sh";

// How an element is installed into its environment.
enum class PythonInstallType { kPip, kPoetry };
// "pip" or "poetry".
std::string_view ToString(PythonInstallType type);

// With the UV flag on: "uv feature is enabled, cannot install python with
// Conda". With the PythonInstall setting off, takes python3 from the
// agent's search path when it reports 3.10; otherwise makes sure Miniconda
// is installed and takes its interpreter. Then installs poetry. Stores and
// publishes "download-conda", "install-conda", "success" or "failed" on the
// way.
Result<void> condaInstallPython310(const std::string& base_dir, const PublishStatus& publish_status);

// base/"conda", downloaded and installed when it is missing or a marker
// says an earlier install did not finish.
Result<std::string> ensureCondaInstalled(const std::string& base_dir, const PublishStatus& publish_status);

// Downloads the installer to `installer_path`, checks its SHA-256 against
// the MinicondaSHA256 setting and runs it into `conda_dir`; the marker is
// there from the start until the end of a successful install.
Result<void> downloadInstallConda(const std::string& installer_path, const std::string& conda_dir,
                                  const std::string& marker_path, const PublishStatus& publish_status);

// GETs `address` into the file at `path` (mode 0770); an answer other than
// 200 is "bad status: <status text>".
Result<void> downloadFile(const std::string& path, const std::string& address);

// Finds or installs poetry in the set-up's Python and configures it.
Result<void> condaInstallPoetry();
// Makes poetry create in-project environments.
Result<void> condaSetPoetryConfig();

// Makes the element environment `venv` with the set-up's Python and installs
// the runner from `wheels_dir` into it.
Result<void> condaInstallVenv(const std::string& venv, const api::model::Publish& publish,
                              const std::string& wheels_dir);

// Installs the element's requirements (exported from poetry first when the
// element has a pyproject.toml) and then the element itself with pip.
Result<void> condaInstallDependenciesWithPoetry(const Context& ctx, const std::string& venv, const std::string& pkg_dir,
                                                const std::string& name, const std::string& version,
                                                const std::string& variant_id);

// The element's install command of `type` run by `program`; not started.
std::shared_ptr<command::CmdWrapper> createInstallCommand(const Context& ctx, PythonInstallType type,
                                                          const std::string& program, const std::string& name,
                                                          const std::string& version, const std::string& pkg_dir);

}  // namespace qanto::installer
