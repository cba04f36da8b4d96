/*
 * Provides Python 3.10 through Miniconda, or through a python3 already on the machine, and uses it
 * to install Poetry, virtual environments and element dependencies. condaInstallPython310 picks
 * the interpreter and hands it to pythonFound together with condaInstallPoetry as the follow-up
 * step; the later functions get the interpreter back from GetFullPythonPath, so that must resolve
 * before they run. A marker file next to the conda folder records an installation that has begun
 * but not finished, which lets a later start tell a usable folder from a partial one. Progress is
 * stored in PythonStatus and passed to the caller's callback.
 */
#include "agent/internal/installer/conda.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/files.h"
#include "agent/internal/installer/installer.h"
#include "agent/internal/installer/package_proxy.h"
#include "agent/internal/utils/httpclient/http_client.h"
#include "agent/internal/utils/strings.h"

namespace qanto::installer {
namespace fs = std::filesystem;
namespace {
using utils::ReplaceFirst;
using utils::Split;
using utils::TrimSpace;

// Stores before publishing, so the stored status is already the new one when the callback runs.
void storeAndPublish(const PublishStatus& publish_status, const std::string& status) {
  PythonStatus().SetStatus(status);
  publish_status(status);
}

// The version of a "Python 3.10.14" report when it is a 3.10 one. The
// second word, split at "."; fewer than two words or a version without a
// "." is not 3.10.
std::optional<std::string> python310Version(const std::string& output) {
  // Trimming drops the newline that would otherwise end up in the last part. "Python 3.10.14\n"
  // gives the parts 3, 10 and 14 and returns "3.10.14"; "Python 3.9.1" fails on its second part
  // and gives nullopt.
  auto words = Split(TrimSpace(output), ' ');
  if (words.size() < 2) return std::nullopt;
  auto parts = Split(words[1], '.');
  if (parts.size() < 2 || parts[0] != "3" || parts[1] != "10") return std::nullopt;
  return fmt::format("{}", fmt::join(parts, "."));
}

// Runs `python --version` ("Python Check"); its standard output, or the
// command's error.
Result<std::string> pythonVersionOutput(const std::string& python) {
  auto out = std::make_shared<std::string>();
  auto cmd = command::NewCommand("Python Check", python, {"--version"});
  // The capture must be in place before the command starts, and the string is read only after
  // RunAndWait has returned. Both sides share ownership of it.
  cmd->Cmd().stdout_to = command::Output::Capture(out);
  if (auto ran = cmd->RunAndWait(); !ran) return ran.error();
  return *out;
}

}  // namespace

std::string_view ToString(PythonInstallType type) {
  switch (type) {
    case PythonInstallType::kPip:
      return "pip";
    case PythonInstallType::kPoetry:
      return "poetry";
  }
  // Reached only by a value outside the enumerators, which reads as pip.
  return "pip";
}

Result<void> condaInstallPython310(const std::string& base_dir, const PublishStatus& publish_status) {
  // UV is on by default, so this path is open only when QANTO_RUNTIME_FEATURE_UV is exactly
  // "false".
  if (feature::Flags().UV.IsEnabled()) return Error::New("uv feature is enabled, cannot install python with Conda");

  // With automated installation off, nothing is downloaded: the python3 found on the machine must
  // itself be a 3.10, or the call fails.
  if (environment::Current().PythonInstall.IsDisabled()) {
    auto out = pythonVersionOutput("python3");
    std::optional<std::string> version;
    // A command that fails to run leaves version empty, so a missing python3 and one of another
    // version end in the same error.
    if (out) version = python310Version(*out);
    if (!version) return Error::New("no compatible python version found, and automated install is disabled");
    log::Info("Found Compatible Python Version", {{"version", *version}});
    return pythonFound("python3", publish_status, condaInstallPoetry);
  }

  auto conda = ensureCondaInstalled(base_dir, publish_status);
  if (!conda) return conda.error();
  // The interpreter is addressed by its path inside the conda folder, so another python3 on the
  // machine cannot be picked up instead.
  const std::string python = (fs::path(*conda) / "bin" / "python3").string();
  auto out = pythonVersionOutput(python);
  if (!out) return Error::New("unable to install python 3.10");
  auto version = python310Version(*out);
  if (!version) return Errorf("version installed was: {}", *out);
  log::Info("Found Compatible Python Version", {{"version", *version}});
  return pythonFound(python, publish_status, condaInstallPoetry);
}

// Returns the conda folder, installing only when needed. A missing folder leads to a fresh
// installation, a folder with the marker is deleted and installed again, and a folder without the
// marker is used as it is.
Result<std::string> ensureCondaInstalled(const std::string& base_dir, const PublishStatus& publish_status) {
  const fs::path base(base_dir);
  const std::string conda = (base / "conda").string();
  const std::string marker = (base / ".condafail").string();
  const std::string installer_path = (base / "miniconda.sh").string();
  // A folder that cannot be examined counts as there.
  auto exists = Exists(conda);
  bool there = !exists || *exists;
  if (!there) {
    if (auto installed = downloadInstallConda(installer_path, conda, marker, publish_status); !installed) {
      return installed.error();
    }
    return conda;
  }
  // A marker that cannot be examined counts as absent, so a failed check does not lead to deleting
  // the folder.
  auto failed_before = Exists(marker);
  if (failed_before && *failed_before) {
    log::Info("Removing unfinished conda installation", {{"path", conda}});
    // The Miniconda installer refuses a target folder that already exists unless told to update
    // it, so the leftovers must go first.
    if (auto removed = RemoveAll(conda); !removed) return removed.error().Wrap("cannot remove conda");
    if (auto installed = downloadInstallConda(installer_path, conda, marker, publish_status); !installed) {
      return installed.error();
    }
  }
  return conda;
}

Result<void> downloadInstallConda(const std::string& installer_path, const std::string& conda_dir,
                                  const std::string& marker_path, const PublishStatus& publish_status) {
  // The marker is written before any other step and removed only after the installer has
  // succeeded. A crash or an error in between leaves it behind, and ensureCondaInstalled then
  // discards whatever folder it finds.
  if (auto marked = WriteFile(marker_path, "", 0644); !marked) {
    return marked.error().Wrap("failed to create .condafail file");
  }
  storeAndPublish(publish_status, "download-conda");

  const auto& settings = environment::Current();
  // Nothing downloaded runs unless it is the installer we expect; without a
  // checksum to compare with, nothing is even fetched.
  const std::string& want = settings.MinicondaSHA256.Get();
  if (want.empty()) {
    storeAndPublish(publish_status, "failed");
    return Error::New("cannot install conda: no checksum configured for the Miniconda installer");
  }
  const std::string address = fmt::format("{}/{}", settings.MinicondaAddress.Get(), kMinicondaInstaller);
  if (auto downloaded = downloadFile(installer_path, address); !downloaded) {
    ::unlink(installer_path.c_str());
    storeAndPublish(publish_status, "failed");
    return downloaded.error().Wrap("cannot download conda file");
  }
  // Deletes the installer on every return from here on, whether the checksum differs, the
  // installation fails or it succeeds. A failed download returns before this guard exists and so
  // unlinks the file itself.
  struct RemoveInstaller {
    const std::string& path;
    ~RemoveInstaller() { ::unlink(path.c_str()); }
  } remove_installer{installer_path};

  auto got = FileSha256Hex(installer_path);
  // A file that cannot be hashed is handled like a mismatch, with the error text in place of the
  // checksum. The comparison is exact, so the configured value must use the same letter case as
  // FileSha256Hex returns.
  if (!got || *got != want) {
    storeAndPublish(publish_status, "failed");
    return Errorf("cannot install conda: checksum mismatch: got {}, want {}", got ? *got : got.error().message(), want);
  }

  // The script is passed to sh as an argument; -b runs it without prompts and -p sets the target
  // folder.
  storeAndPublish(publish_status, "install-conda");
  auto install = command::NewCommandWithContext(cleanup::GetAppContext(), "Conda Installation", "sh",
                                                {installer_path, "-b", "-p", conda_dir});
  if (auto ran = install->RunAndWait(); !ran) {
    storeAndPublish(publish_status, "failed");
    return ran.error().Wrap("cannot install conda");
  }
  // If the marker cannot be removed the call fails although conda is installed, because the next
  // start would take the folder for a partial one and install it again.
  if (::unlink(marker_path.c_str()) != 0) {
    return Errorf("failed to remove .condafail file: remove {}: {}", marker_path, ErrnoText(errno));
  }
  return Ok();
}

// Streams the address into the file, replacing earlier content. On an error the partly written
// file stays, and removing it is up to the caller, as downloadInstallConda does.
Result<void> downloadFile(const std::string& path, const std::string& address) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("open {}: {}", path, ErrnoText(errno));
  struct CloseFile {
    int fd;
    ~CloseFile() { ::close(fd); }
  } close_file{fd};
  // The mode given to open is reduced by the umask and ignored for an existing file; fchmod sets
  // it exactly in both cases.
  if (::fchmod(fd, 0770) != 0) return Errorf("chmod {}: {}", path, ErrnoText(errno));

  // The installer is large: it goes to the file as it arrives.
  unsigned status = 0;
  std::optional<Error> write_error;
  utils::httpclient::HttpClient client;
  auto streamed = client.Stream({"GET", address, {}, std::nullopt},
                                {[&](unsigned s, const utils::httpclient::HeaderList&) {
                                   status = s;
                                   return s == 200;
                                 },
                                 [&](std::string_view piece) {
                                   while (!piece.empty()) {
                                     // write may take only part of a piece: if 4 of 10 bytes are
                                     // written, the remaining 6 go round the loop again. An
                                     // interrupted call is repeated with the same bytes.
                                     ssize_t n = ::write(fd, piece.data(), piece.size());
                                     if (n < 0 && errno == EINTR) continue;
                                     if (n < 0) {
                                       write_error = Errorf("write {}: {}", path, ErrnoText(errno));
                                       return false;
                                     }
                                     piece.remove_prefix(static_cast<size_t>(n));
                                   }
                                   return true;
                                 }});
  // The status and the write error are examined before the stream's own result, because they name
  // the cause when a callback has stopped the transfer by returning false.
  if (status != 0 && status != 200) {
    return Errorf(
        "bad status: {} {}", status,
        std::string_view(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status))));
  }
  if (write_error) return *write_error;
  if (!streamed) return streamed.error();
  return Ok();
}

// A version check that fails to run is taken to mean that Poetry is absent, and pip installs it.
// Both routes end in condaSetPoetryConfig, so the options are also set for a Poetry that was
// already there.
Result<void> condaInstallPoetry() {
  auto python = GetFullPythonPath();
  if (!python) return python.error();
  auto out = std::make_shared<std::string>();
  auto check = command::NewCommand("Poetry Check", *python, {"-m", "poetry", "--version"});
  check->Cmd().stdout_to = command::Output::Capture(out);
  if (auto ran = check->RunAndWait(); !ran) {
    std::vector<std::string> args = {"-m", "pip", "install", "--upgrade", "-qq", "poetry"};
    if (feature::Flags().PypiProxy.IsEnabled()) {
      args.insert(args.end(), {"--index-url", kProxyIndexAddress});
    }
    auto install = command::NewCommand("Poetry Installation", *python, std::move(args));
    if (auto installed = install->RunAndWait(); !installed) return installed.error().Wrap("cannot install poetry");
    return condaSetPoetryConfig();
  }
  if (!out->starts_with("Poetry (version")) return Errorf("unexpected output from poetry version check: {}", *out);
  // Both ends of the report are cut off: "Poetry (version 1.8.2)\n" is logged as "1.8.2".
  log::Info("Found installed Poetry",
            {{"version", ReplaceFirst(ReplaceFirst(*out, "Poetry (version ", ""), ")\n", "")}});
  return condaSetPoetryConfig();
}

// Makes Poetry create a virtual environment for a project and keep it inside the project's folder.
// Each option takes its own command, and the first failure ends the loop.
Result<void> condaSetPoetryConfig() {
  auto python = GetFullPythonPath();
  if (!python) return python.error().Wrap("failed to get full python path");
  for (const char* option : {"virtualenvs.create", "virtualenvs.in-project"}) {
    auto cmd = command::NewCommandWithContext(cleanup::GetAppContext(), "enable auto virtualenv creation / poetry",
                                              *python, {"-m", "poetry", "config", option, "true"});
    if (auto ran = cmd->RunAndWait(); !ran) return ran;
  }
  return Ok();
}

Result<void> condaInstallVenv(const std::string& venv, const api::model::Publish& publish,
                              const std::string& wheels_dir) {
  auto python = GetFullPythonPath();
  if (!python) return python.error();
  const Context app = cleanup::GetAppContext();
  auto create = command::NewCommandWithContext(app, fmt::format("[{}-{} / venv]", publish.name, publish.version),
                                               *python, {"-m", "venv", venv});
  if (auto ran = create->RunAndWait(); !ran) return ran;
  // Runs the new environment's own python3, so the package lands there and the venv command must
  // have succeeded first. With --no-index, pip looks only in wheels_dir and asks no package index.
  auto runner =
      command::NewCommandWithContext(app, fmt::format("[{}-{} / runner]", publish.name, publish.version),
                                     (fs::path(venv) / "bin" / "python3").string(),
                                     {"-m", "pip", "install", "--no-index", "--find-links", wheels_dir, "runner"});
  return runner->RunAndWait();
}

// Installs in two steps: first the packages from the requirements file that elementRequirements
// yields, then the element itself. The export uses the shared interpreter, where Poetry lives,
// while both installations use the pip inside venv.
Result<void> condaInstallDependenciesWithPoetry(const Context& ctx, const std::string& venv, const std::string& pkg_dir,
                                                const std::string& name, const std::string& version,
                                                const std::string& variant_id) {
  auto python = GetFullPythonPath();
  if (!python) return python.error();
  const std::string label = fmt::format("[{}-{} / deps]", name, version);
  auto requirements =
      elementRequirements(pkg_dir, name, version, [&]() -> Result<std::shared_ptr<command::CmdWrapper>> {
        return command::NewCommandWithContext(
            ctx, label, *python, {"-m", "poetry", "export", "--without-hashes", "--format=requirements.txt"});
      });
  if (!requirements) return requirements.error();

  std::error_code ec;
  // Makes the path independent of the working directory: with the current directory /srv, a venv
  // of "e/.venv" gives /srv/e/.venv/bin/pip. The file does not have to exist for this.
  fs::path pip = fs::absolute(fs::path(venv) / "bin" / "pip", ec);
  if (ec) return Errorf("abs {}: {}", (fs::path(venv) / "bin" / "pip").string(), ec.message());

  const log::Attrs attrs = {{"variantID", variant_id}, {"name", name}, {"version", version}};
  log::Info("Using pip to install element dependencies", attrs);
  std::vector<std::string> args = {"install", "-r", *requirements};
  if (feature::Flags().PypiProxy.IsEnabled()) args.insert(args.end(), {"--index-url", kProxyIndexAddress});
  auto deps = command::NewCommandWithContext(ctx, label, pip.string(), std::move(args));
  if (auto ran = deps->RunAndWait(); !ran) return ran;

  log::Info("Using pip to install element", attrs);
  return createInstallCommand(ctx, PythonInstallType::kPip, pip.string(), name, version, pkg_dir)->RunAndWait();
}

// Only builds the command; the caller runs it. What program must be depends on type: a Python
// interpreter for kPoetry, whose arguments begin with -m, and a pip executable otherwise.
std::shared_ptr<command::CmdWrapper> createInstallCommand(const Context& ctx, PythonInstallType type,
                                                          const std::string& program, const std::string& name,
                                                          const std::string& version, const std::string& pkg_dir) {
  const std::string label = fmt::format("[{}-{} / {}]", name, version, ToString(type));
  if (type == PythonInstallType::kPoetry) {
    return command::NewCommandWithContext(ctx, label, program, {"-m", "poetry", "install", "-C", pkg_dir});
  }
  // An editable installation refers to pkg_dir instead of copying the sources, so that folder must
  // stay in place afterwards.
  return command::NewCommandWithContext(ctx, label, program, {"install", "--editable", pkg_dir});
}

}  // namespace qanto::installer
