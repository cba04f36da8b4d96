#pragma once

// The command-line developer tools that building Python packages needs. On
// macOS they are Xcode's, found and installed with xcode-select; elsewhere a
// C compiler on the agent's PATH stands in for them, and nothing can be
// installed from here.

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace qanto::platform {

class DeveloperTools {
 public:
  virtual ~DeveloperTools() = default;
  // The tools' folder when they are installed (what "xcode-select -p"
  // prints when it exits 0), or nothing.
  virtual std::optional<std::string> InstalledPath() = 0;
  // Starts their installation ("xcode-select --install"), which the user
  // completes in the system's dialogue. On failure, `output` holds what the
  // installer printed on both its streams.
  virtual Result<void> StartInstall(std::string& output) = 0;
};

// The tools of this machine.
std::shared_ptr<DeveloperTools> SystemDeveloperTools();

}  // namespace qanto::platform
