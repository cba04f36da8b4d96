#pragma once

// Python 3.10 through uv, poetry in the application environment, the
// process-wide Python set-up status, and the developer tools that building
// Python packages needs.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "agent/internal/installer/uv.h"
#include "agent/internal/platform/developer_tools.h"
#include "common/result.h"

namespace qanto::installer {

// Called with each set-up status ("init", "success", "failed", ...).
using PublishStatus = std::function<void(const std::string& status)>;

// The Python set-up status of the process; "init" from the start. Read by
// the connection handlers while the set-up writes it.
class pythonStatus {
 public:
  void SetStatus(std::string status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  std::string GetStatus() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  mutable std::mutex mu_;
  std::string status_ = "init";
};

// The process's one status.
pythonStatus& PythonStatus();

// Finds Python 3.10 through uv, installing it when it is missing and the
// PythonInstall setting allows it, then installs poetry. Publishes "init",
// then "success" once Python is there, or "failed". With the UV flag off
// the set-up belongs to the conda path (condaInstallPython310).
Result<void> InstallPython310(const std::string& base_dir, const PublishStatus& publish_status, UvInstaller& uv);

// Installs or upgrades poetry in the application environment and makes it
// create in-project environments. `data_dir` is not used.
Result<void> InstallPoetry(const std::string& data_dir, UvInstaller& uv);

// The Python 3.10 interpreter found by InstallPython310; "python not
// initialised" before that.
Result<std::string> GetFullPythonPath();

// For the set-up paths: stores `path` as the interpreter, stores and
// publishes "success" and installs poetry with `install_poetry`; a poetry
// install that fails stores and publishes "failed", so that no retained
// "success" outlives it.
Result<void> pythonFound(const std::string& path, const PublishStatus& publish_status,
                         const std::function<Result<void>()>& install_poetry);

// How often an installation of the developer tools is checked for.
inline constexpr std::chrono::milliseconds kDeveloperToolsPoll{5000};

// Checks for the developer tools and, when they are missing, starts their
// installation and blocks until it has completed. Publishes "init", then
// "success".
Result<void> InstallXCodeCommandLineTools(const PublishStatus& publish_status);
Result<void> InstallXCodeCommandLineTools(const PublishStatus& publish_status, platform::DeveloperTools& tools,
                                          std::chrono::milliseconds poll = kDeveloperToolsPoll);

}  // namespace qanto::installer
