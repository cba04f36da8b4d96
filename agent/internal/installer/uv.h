#pragma once

// The uv tool in the tool folder and the application's Python environment.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/internal/command/command.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::installer {

// The uv release the agent downloads when its tool folder has none.
inline constexpr const char* kUvVersion = "0.4.9";

class UvInstaller {
 public:
  UvInstaller(std::string dir_path, std::string data_dir)
      : dirPath(std::move(dir_path)), dataDir(std::move(data_dir)) {}

  // With the UV flag on, downloads uv into the tool folder when uv or uvx
  // is missing there; an existing pair is kept as it is.
  Result<void> CheckUV();
  // Downloads the uv release archive, checks its SHA-256 against the
  // UVReleaseSHA256 setting (no request at all when that is empty), unpacks
  // uv and uvx (mode 0750) into a temporary folder beside the tool folder
  // and moves both in only once both are complete.
  Result<void> Download();
  // The application environment <data dir>/.venv, made by uv on first use.
  Result<std::string> GetAppVenv();
  // A wrapper running <tool folder>/uv with exactly UV_PYTHON_INSTALL_DIR
  // and UV_CACHE_DIR in its environment; not started.
  std::shared_ptr<command::CmdWrapper> CreateUVCommand(const Context& ctx, std::string label,
                                                       std::vector<std::string> args) const;
  // A wrapper running the application environment's python3 with exactly
  // VIRTUAL_ENV and UV_CACHE_DIR (and the agent's HOME, where poetry keeps
  // its configuration) in its environment; not started. Makes the
  // environment first (GetAppVenv) and fails with its error.
  Result<std::shared_ptr<command::CmdWrapper>> CreateVenvPythonCommand(const Context& ctx, std::string label,
                                                                       std::vector<std::string> args);

  std::string GetPythonDir() const;
  std::string GetCacheDir() const;
  std::string GetExePath(const std::string& name) const;

  const std::string dirPath;
  const std::string dataDir;

 private:
  std::mutex venvMu;
  std::string venvDir;
};

}  // namespace qanto::installer
