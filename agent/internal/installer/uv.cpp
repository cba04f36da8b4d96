#include "agent/internal/installer/uv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/files.h"
#include "agent/internal/installer/temp_dir.h"
#include "agent/internal/utils/archive.h"
#include "agent/internal/utils/httpclient/http_client.h"

namespace qanto::installer {
namespace fs = std::filesystem;
namespace {

// The folder that holds the tool folder: downloads are unpacked there, on
// the tool folder's own file system, so that moving them in is one rename.
fs::path BesideFolder(const std::string& dir_path) {
  fs::path tools = fs::path(dir_path).lexically_normal();
  if (!tools.has_filename()) tools = tools.parent_path();
  fs::path parent = tools.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// The programs of the uv release, in the order they are unpacked.
constexpr const char* kUvPrograms[] = {"uv", "uvx"};

}  // namespace

std::string UvInstaller::GetPythonDir() const { return (fs::path(dataDir) / "python").string(); }
std::string UvInstaller::GetCacheDir() const { return (fs::path(dataDir) / ".uvcache").string(); }
std::string UvInstaller::GetExePath(const std::string& name) const { return (fs::path(dirPath) / name).string(); }

Result<void> UvInstaller::CheckUV() {
  if (!feature::Flags().UV.IsEnabled()) {
    log::Info("UV feature is disabled, skipping uv check");
    return Ok();
  }
  log::Info("Checking to see if uv is installed");
  // Both programs or none: a tool folder with one of them is from a
  // download that did not finish.
  for (const char* name : kUvPrograms) {
    std::error_code ec;
    if (!fs::exists(GetExePath(name), ec) && !ec) {
      log::Info("uv is not installed, downloading now");
      return Download();
    }
  }
  log::Info("uv is already installed");
  return Ok();
}

Result<void> UvInstaller::Download() {
  const auto& settings = environment::Current();
  // Nothing downloaded runs unless it is the release we expect; without a
  // checksum to compare with, nothing is even fetched.
  const std::string& want = settings.UVReleaseSHA256.Get();
  if (want.empty()) return Error::New("download uv: no checksum configured for the uv release");

  auto temp = TempDir::MakeIn(BesideFolder(dirPath), "uv-installer");
  if (!temp) return temp.error().Wrap("temp path");
  std::string archive = fmt::format("uv-{}-{}.tar.gz", "aarch64", "apple-darwin");
  std::string url = fmt::format("{}/{}/{}", settings.UVReleaseURL.Get(), kUvVersion, archive);

  utils::httpclient::HttpClient client;
  auto res = client.Do({"GET", url, {}, std::nullopt});
  if (!res) return res.error().Wrap("download uv");
  if (res->status != 200) return Error::New("non-200 status code received");
  if (res->body_error) return res->body_error->Wrap("read response body");
  std::string got = Sha256Hex(res->body);
  if (got != want) return Errorf("download uv: checksum mismatch: got {}, want {}", got, want);

  std::string path = (fs::path(temp->path()) / archive).string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(res->body.data(), static_cast<std::streamsize>(res->body.size()));
    if (!out) return Errorf("write file: cannot write {}", path);
  }
  ::chmod(path.c_str(), 0644);
  // Both programs are unpacked whole before either goes into the tool
  // folder, so a failure or a crash on the way leaves no half tool there.
  for (const char* name : kUvPrograms) {
    std::string unpacked = (fs::path(temp->path()) / name).string();
    if (auto ok = utils::ExtractFileFromTarGz(path, name, unpacked, 0750); !ok) return ok.error().Wrap("decompress");
  }
  std::vector<std::string> moved;
  for (const char* name : kUvPrograms) {
    std::string unpacked = (fs::path(temp->path()) / name).string();
    if (::rename(unpacked.c_str(), GetExePath(name).c_str()) != 0) {
      Error err = Errorf("install uv: rename {} {}: {}", unpacked, GetExePath(name), std::strerror(errno));
      for (const auto& done : moved) ::unlink(done.c_str());
      return err;
    }
    moved.push_back(GetExePath(name));
  }
  log::Info("uv download complete");
  return Ok();
}

Result<std::string> UvInstaller::GetAppVenv() {
  std::lock_guard lock(venvMu);
  if (!venvDir.empty()) return venvDir;
  std::string dir = (fs::path(dataDir) / ".venv").string();
  auto cmd = CreateUVCommand(cleanup::GetAppContext(), "Create VENV",
                             {"venv", "-p", "3.10", "--seed", dir, "--allow-existing"});
  if (auto ran = cmd->RunAndWait(); !ran) return ran.error().Wrap("cannot create venv");
  venvDir = dir;
  return venvDir;
}

std::shared_ptr<command::CmdWrapper> UvInstaller::CreateUVCommand(const Context& ctx, std::string label,
                                                                  std::vector<std::string> args) const {
  auto cmd = command::NewCommandWithContext(ctx, std::move(label), GetExePath("uv"), std::move(args));
  cmd->Cmd().env = std::vector<std::string>{fmt::format("UV_PYTHON_INSTALL_DIR={}", GetPythonDir()),
                                            fmt::format("UV_CACHE_DIR={}", GetCacheDir())};
  return cmd;
}

Result<std::shared_ptr<command::CmdWrapper>> UvInstaller::CreateVenvPythonCommand(const Context& ctx,
                                                                                  std::string label,
                                                                                  std::vector<std::string> args) {
  auto venv = GetAppVenv();
  if (!venv) return venv.error();
  auto cmd = command::NewCommandWithContext(ctx, std::move(label), (fs::path(*venv) / "bin" / "python3").string(),
                                            std::move(args));
  cmd->Cmd().env = std::vector<std::string>{fmt::format("VIRTUAL_ENV={}", *venv),
                                            fmt::format("UV_CACHE_DIR={}", GetCacheDir())};
  // Poetry keeps its user configuration under HOME; without it, it takes
  // the password database's home, one file shared by every agent of the
  // user, which agents starting together would write at once.
  if (const char* home = std::getenv("HOME"); home != nullptr) cmd->Cmd().env->push_back(fmt::format("HOME={}", home));
  return cmd;
}

}  // namespace qanto::installer
