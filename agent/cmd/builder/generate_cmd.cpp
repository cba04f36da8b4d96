// generate: a Python environment of its own with the element SDK (and the
// earlier SDK, for elements written against it), whose "generate" module
// command writes the element folder's publish.json.

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "agent/cmd/builder/cli.h"
#include "agent/cmd/builder/python_setup.h"
#include "agent/internal/command/command.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/installer/python.h"
#include "agent/internal/utils/files.h"

namespace qanto::builder {
namespace {
namespace fs = std::filesystem;

// The two SDKs of the generator environment, in the versions whose publish
// files this builder's agent reads; each is installed once.
struct sdkPackage {
  const char* distribution;
  const char* label;
  const char* requirement;
  const char* failure;
};
constexpr sdkPackage kSdkPackages[] = {
    {"qanto_element_sdk", "qanto element sdk", "qanto_element_sdk==0.9.8", "cannot install qanto element sdk"},
    {"corvane", "corvane", "corvane==0.9.7", "cannot install legacy corvane"},
};

// The maker's package index that holds both SDKs: the simple index of the
// package registry.
std::string sdkIndex() { return environment::Current().PackageRegistryAddress.Get() + "simple"; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The environment's own site-packages folder, lib/python<major>.<minor>/
// site-packages, the version read from its pyvenv.cfg ("version" or
// "version_info"); python3.10, the interpreter the builder asks for, when
// the file names none.
fs::path sitePackages(const fs::path& venv) {
  std::string folder = "python3.10";
  if (auto cfg = utils::ReadFile((venv / "pyvenv.cfg").string())) {
    std::string_view rest = *cfg;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = Trim(line.substr(0, eq));
      if (key != "version" && key != "version_info") continue;
      std::string_view version = Trim(line.substr(eq + 1));
      size_t major_end = version.find('.');
      if (major_end == std::string_view::npos) continue;
      size_t minor_end = version.find('.', major_end + 1);
      folder = fmt::format("python{}", version.substr(0, minor_end));
      break;
    }
  }
  return venv / "lib" / folder / "site-packages";
}

// Whether an entry "<distribution>-*.dist-info" is in `site`; a missing
// folder holds none.
Result<bool> hasDistInfo(const fs::path& site, std::string_view distribution) {
  const std::string prefix = fmt::format("{}-", distribution);
  constexpr std::string_view kSuffix = ".dist-info";
  std::error_code ec;
  fs::directory_iterator it(site, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
  if (ec) return Errorf("read {}: {}", site.string(), ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() >= prefix.size() + kSuffix.size() && name.starts_with(prefix) && name.ends_with(kSuffix)) {
      return true;
    }
  }
  if (ec) return Errorf("read {}: {}", site.string(), ec.message());
  return false;
}

// Runs `python` with `args` under `label`, bound to the application context.
Result<void> runPython(std::string label, const std::string& python, std::vector<std::string> args) {
  return command::NewCommand(std::move(label), python, std::move(args))->RunAndWait();
}

}  // namespace

Result<void> GenerateCmd::Run(const Context& ctx) {
  if (Path.empty()) Path = ctx.appFolderPath;
  auto uv = CheckedUv(Path);
  if (!uv) return uv.error();
  if (auto python = installer::InstallPython310(ctx.appFolderPath, LogPythonSetup(), **uv); !python) {
    return python.error().Wrap("cannot install python");
  }
  auto python310 = installer::GetFullPythonPath();
  if (!python310) return python310.error().Wrap("cannot get python path");

  const fs::path venv = fs::path(Path) / "elements" / "generator" / ".venv";
  const std::string python = (venv / "bin" / "python").string();
  // The environment counts once it was made whole; one that was cut short
  // (an interrupt during its making) is made again.
  const fs::path made_mark = venv / ".made";
  std::error_code ec;
  if (!fs::exists(made_mark, ec)) {
    fs::remove_all(venv, ec);
    if (ec) return Errorf("cannot create generator venv: remove {}: {}", venv.string(), ec.message());
    if (auto made = runPython("generator venv", *python310, {"-m", "venv", venv.string()}); !made) {
      return made.error().Wrap("cannot create generator venv");
    }
    if (!std::ofstream(made_mark)) return Errorf("cannot create generator venv: cannot write {}", made_mark.string());
  }

  const fs::path site = sitePackages(venv);
  for (const sdkPackage& sdk : kSdkPackages) {
    auto present = hasDistInfo(site, sdk.distribution);
    if (!present) return present.error();
    if (*present) continue;
    auto installed =
        runPython(sdk.label, python, {"-m", "pip", "install", sdk.requirement, "--extra-index-url", sdkIndex()});
    if (!installed) return installed.error().Wrap(sdk.failure);
  }

  if (auto generated = runPython("generate", python, {"-m", "qanto_element_sdk", "generate", "--path", ElementPath});
      !generated) {
    return generated.error().Wrap("cannot generate publish.json");
  }
  return Ok();
}

}  // namespace qanto::builder
