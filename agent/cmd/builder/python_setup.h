#pragma once

// What install and generate share: the uv tool of the data directory's tool
// folder and the logging of the Python set-up's statuses.

#include <memory>
#include <string>

#include "agent/internal/installer/python.h"
#include "agent/internal/installer/uv.h"
#include "common/result.h"

namespace qanto::builder {

// The uv installer of the tool folder (GetDefaultBinPath) with `data_folder`
// as its data folder, checked (downloaded when missing and the UV flag is
// on). Errors "cannot get default bin path: ..." and "cannot check uv: ...".
Result<std::shared_ptr<installer::UvInstaller>> CheckedUv(const std::string& data_folder);

// Logs each status as "Python setup" with "status".
installer::PublishStatus LogPythonSetup();

}  // namespace qanto::builder
