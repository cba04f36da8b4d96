/*
 * Sets up a Python 3.10 interpreter and poetry for the process, and separately waits for the macOS
 * developer tools. InstallPython310 hands over to conda when the UV flag is off; otherwise it asks
 * uv for an interpreter, has uv install one if allowed, and asks again. The path found goes to
 * pythonFound, which stores and announces it and then runs InstallPoetry, whose steps build on the
 * application environment from UvInstaller. The path and the status are process-wide, so other
 * threads may read them during set-up. Commands run under the application context from cleanup.
 */
#include "agent/internal/installer/python.h"

#include <atomic>
#include <cctype>

#include <fmt/core.h>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/conda.h"
#include "agent/internal/installer/package_proxy.h"
#include "agent/internal/utils/strings.h"

namespace qanto::installer {
namespace {

// The interpreter's path, stored before the flag is set.
struct pythonPathState {
  std::mutex mu;
  std::string path;
  // Lets GetFullPythonPath refuse early, without taking the lock, while no path has been stored.
  std::atomic<bool> ready{false};
};

pythonPathState& PythonPath() {
  static pythonPathState state;
  return state;
}

void SetPythonPath(const std::string& path) {
  auto& state = PythonPath();
  {
    // The lock ends before the flag is set, so a reader that sees true finds a whole path. A later
    // call swaps the path under the same lock.
    std::lock_guard lock(state.mu);
    state.path = path;
  }
  state.ready.store(true);
}

// The Python 3.10 that uv finds, or the empty text.
std::string checkPythonPath(const UvInstaller& uv) {
  auto out = std::make_shared<std::string>();
  auto cmd = uv.CreateUVCommand(cleanup::GetAppContext(), "Check Python Installed", {"python", "find", "3.10"});
  cmd->Cmd().stdout_to = command::Output::Capture(out);
  // Goes to a buffer nobody reads: the path is taken from stdout alone.
  cmd->Cmd().stderr_to = command::Output::Capture(std::make_shared<std::string>());
  // A run that fails counts as "no Python", whatever the reason, and sends the caller on to the
  // install step.
  if (!cmd->RunAndWait()) return "";
  // uv ends the path with a newline: "/usr/bin/python3\n" becomes "/usr/bin/python3".
  return utils::TrimSpace(*out);
}

// Runs poetry as a module of the environment's python3, so poetry must already be installed there.
// One run per option; the first failure ends the loop.
Result<void> setPoetryConfig(UvInstaller& uv) {
  for (const char* option : {"virtualenvs.create", "virtualenvs.in-project"}) {
    auto cmd = uv.CreateVenvPythonCommand(cleanup::GetAppContext(), "enable auto virtualenv creation / poetry",
                                          {"-m", "poetry", "config", option, "true"});
    if (!cmd) return cmd.error();
    if (auto ran = (*cmd)->RunAndWait(); !ran) return ran;
  }
  return Ok();
}

}  // namespace

pythonStatus& PythonStatus() {
  static pythonStatus status;
  return status;
}

Result<void> pythonFound(const std::string& path, const PublishStatus& publish_status,
                         const std::function<Result<void>()>& install_poetry) {
  // Stored before the announcement, so a listener that reacts to "success" can already call
  // GetFullPythonPath.
  SetPythonPath(path);
  PythonStatus().SetStatus("success");
  publish_status("success");
  auto poetry = install_poetry();
  if (!poetry) {
    // The retained "success" must not outlive a set-up that failed after it.
    PythonStatus().SetStatus("failed");
    publish_status("failed");
  }
  return poetry;
}

Result<std::string> GetFullPythonPath() {
  auto& state = PythonPath();
  if (!state.ready.load()) return Error::New("python not initialised");
  std::lock_guard lock(state.mu);
  return state.path;
}

Result<void> InstallPython310(const std::string& base_dir, const PublishStatus& publish_status, UvInstaller& uv) {
  PythonStatus().SetStatus("init");
  publish_status("init");
  if (!feature::Flags().UV.IsEnabled()) {
    log::Info("UV is disabled, using conda to install python/poetry");
    return condaInstallPython310(base_dir, publish_status);
  }

  log::Info("uv is enabled, installing python/poetry with UV");
  auto install_poetry = [&] { return InstallPoetry(uv.dataDir, uv); };
  // An interpreter that is already there is used even when PythonInstall is disabled; the setting
  // only bars installing a new one.
  if (std::string path = checkPythonPath(uv); !path.empty()) return pythonFound(path, publish_status, install_poetry);
  if (environment::Current().PythonInstall.IsDisabled()) return Error::New("unable to install python 3.10");

  auto install = uv.CreateUVCommand(cleanup::GetAppContext(), "Python Install", {"python", "install", "3.10"});
  if (auto ran = install->RunAndWait(); !ran) {
    publish_status("failed");
    return ran;
  }
  // The install run's result carries no path, so uv is asked again; an install that leaves nothing
  // to find is a failure too.
  std::string path = checkPythonPath(uv);
  if (path.empty()) {
    publish_status("failed");
    return Error::New("failed to install python 3.10");
  }
  return pythonFound(path, publish_status, install_poetry);
}

Result<void> InstallPoetry(const std::string& data_dir, UvInstaller& uv) {
  (void)data_dir;
  auto venv = uv.GetAppVenv();
  if (!venv) return venv.error().Wrap("cannot create venv");

  auto cmd = uv.CreateUVCommand(cleanup::GetAppContext(), "Poetry Installation",
                                {"pip", "install", "-p", "3.10", "--upgrade", "poetry"});
  // Adds to the two variables CreateUVCommand has set, so that pip installs into the application
  // environment.
  cmd->Cmd().env->push_back(fmt::format("VIRTUAL_ENV={}", *venv));
  if (feature::Flags().PypiProxy.IsEnabled()) {
    cmd->Cmd().env->push_back(fmt::format("UV_DEFAULT_INDEX={}", kProxyIndexAddress));
  }
  cmd->Silent();
  if (auto ran = cmd->RunAndWait(); !ran) return ran.error().Wrap("cannot install poetry");
  return setPoetryConfig(uv);
}

Result<void> InstallXCodeCommandLineTools(const PublishStatus& publish_status) {
  auto tools = platform::SystemDeveloperTools();
  return InstallXCodeCommandLineTools(publish_status, *tools);
}

Result<void> InstallXCodeCommandLineTools(const PublishStatus& publish_status, platform::DeveloperTools& tools,
                                          std::chrono::milliseconds poll) {
  publish_status("init");
  if (auto path = tools.InstalledPath()) {
    publish_status("success");
    log::Info("Xcode Command Line Tools are already installed", {{"path", *path}});
    return Ok();
  }
  log::Info("Xcode Command Line Tools are not installed. Installing...");
  std::string output;
  if (auto started = tools.StartInstall(output); !started) {
    return started.error().Rewrap(
        fmt::format("error installing xcode command line tools: output: {}, error: {}", output, started.error()));
  }
  log::Info("Installation command executed. Please follow the GUI prompts to complete the installation.");
  Context app = cleanup::GetAppContext();
  // A started installation is not a finished one. Each round waits first and then looks, so
  // completion is noticed up to one `poll` late, 5 seconds by default.
  while (true) {
    // The installation is the user's to finish; only the agent's shutdown
    // ends the wait.
    if (app.WaitFor(poll)) return *app.Err();
    if (tools.InstalledPath()) break;
    fmt::print("Waiting for Xcode Command Line Tools installation to complete...\n");
    std::fflush(stdout);
  }
  publish_status("success");
  fmt::print("Xcode Command Line Tools installation completed.\n");
  std::fflush(stdout);
  return Ok();
}

}  // namespace qanto::installer
