#pragma once

// The element installer as the element set-up sees it. Until the installer
// package declares it, the same declaration lives here.

#if __has_include("agent/internal/installer/installer.h")
#include "agent/internal/installer/installer.h"
#else
#include <string>

#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::installer {

struct InstallState {
  bool Installed = false;
  bool PackagePresent = false;
};

class InstallerRunner {
 public:
  virtual ~InstallerRunner() = default;
  virtual Result<InstallState> CheckInstallState(const std::string& package_variant_id,
                                                 const std::string& install_variant_id) = 0;
  virtual Result<std::string> InstallPackage(const Context& ctx, const std::string& variant_id) = 0;
};

}  // namespace qanto::installer
#endif
