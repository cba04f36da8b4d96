/*
 * Installs element variants into folders under elements/elements. InstallPackage checks a package
 * against its ID, resolves a child to its parent's folder and lets one caller per install ID
 * unpack it while others wait on that caller's flight. installPath then builds the virtual
 * environment and installs the dependencies; InstallSource enters there directly with a source
 * folder. A .fail file, written before the work and unlinked after it, tells CheckInstallState
 * that an install did not finish. activeInstalls and activeVenv are shared between threads under
 * installMutex and venvMutex, and neither lock is held while waiting for a flight or building an
 * environment.
 */
#include "agent/internal/installer/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/internal/core/log.h"
#include "agent/internal/feature/feature.h"
#include "agent/internal/installer/conda.h"
#include "agent/internal/installer/copy_file.h"
#include "agent/internal/installer/files.h"
#include "agent/internal/installer/package.h"
#include "agent/internal/installer/publish.h"
#include "agent/internal/installer/zip.h"
#include "agent/internal/installer/package_proxy.h"
#include "agent/internal/utils/folders.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/retry.h"

namespace qanto::installer {
namespace fs = std::filesystem;
namespace {
using namespace std::chrono_literals;

constexpr const char* kFailMarker = ".fail";

// Makes `path` and its missing parents with `mode` (less the mask).
Result<void> MkdirAll(const std::string& path, mode_t mode) {
  // Grows by one part a turn: "/a/b" is split into "/", "a" and "b", so /a is made before /a/b.
  // The root and the empty part after a trailing slash name nothing to make.
  std::string current;
  for (const auto& part : fs::path(path)) {
    current = (fs::path(current) / part).string();
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), mode) == 0 || errno == EEXIST) {
      // EEXIST also comes back for a plain file, so the type is checked. stat follows links, which
      // lets a symlink to a directory stand in for one.
      struct stat st {};
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Errorf("mkdir {}: not a directory", current);
    }
    return Errorf("mkdir {}: {}", current, ErrnoText(errno));
  }
  return Ok();
}

Result<void> WritePublish(const std::string& path, const api::model::Publish& publish) {
  // Encoded before the file is opened, so a failed encoding leaves an existing file as it was.
  auto json = utils::json::Encode(publish);
  if (!json) return json.error();
  return WriteFile(path, *json, 0644);
}

// Whether `path` exists and `unless` does not.
Result<bool> OnlyFirstExists(const std::string& path, const std::string& unless) {
  auto first = Exists(path);
  // Hands back both an error and a plain false; `unless` is examined just when `path` is there.
  if (!first || !*first) return first;
  auto second = Exists(unless);
  if (!second) return second.error();
  return !*second;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

const Error& errorElementDoesNotExist() {
  // A function-local static is built once, on first use and also under concurrent calls, so the
  // returned reference stays valid for later callers.
  static const Error error = Error::Sentinel("element does not exist", ErrorCode::kNotFound);
  return error;
}

std::optional<std::string> IsValidVariantID(const std::string& id) {
  std::string_view s = id;
  // The length alone picks the form: 36 is the plain hyphenated one, 45 has "urn:uuid:" in front,
  // 38 has braces around it and 32 has no hyphens. The longer forms are cut down to the plain 36
  // characters and go on to the loop below.
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9: {
      std::string prefix(s.substr(0, 9));
      // The prefix is compared without regard to case, so "URN:UUID:" passes too; the error text
      // quotes it as it was given.
      for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (prefix != "urn:uuid:") return fmt::format("invalid urn prefix: \"{}\"", s.substr(0, 9));
      s.remove_prefix(9);
      break;
    }
    case 36 + 2:
      // The ID names files: only braces may enclose it.
      if (s.front() != '{' || s.back() != '}') return "invalid UUID format";
      s = s.substr(1, 36);
      break;
    // Returns from within the case, because the loop below would demand hyphens that this form
    // does not have.
    case 32:
      for (char c : s) {
        if (!IsHex(c)) return "invalid UUID format";
      }
      return std::nullopt;
    default:
      return fmt::format("invalid UUID length: {}", s.size());
  }
  for (size_t i = 0; i < s.size(); ++i) {
    // Hyphens at 8, 13, 18 and 23 split the text into groups of 8, 4, 4, 4 and 12 digits. Every
    // other position must be a hexadecimal digit of either case, which also keeps slashes and dots
    // out of the file names built from an ID.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !IsHex(s[i])) return "invalid UUID format";
  }
  return std::nullopt;
}

// Members are initialized in the order the class declares them, not the order written here. The
// three folder paths are declared before baseDir and so read base_dir before it is moved away;
// declaring baseDir first would build them from a moved-from string.
installEnvironment::installEnvironment(std::string base_dir, std::function<void()> close_package_proxy,
                                       std::shared_ptr<UvInstaller> uv)
    : wheelsDir((fs::path(base_dir) / "elements" / "wheels").string()),
      packageDir((fs::path(base_dir) / "elements" / "packages").string()),
      elementsDir((fs::path(base_dir) / "elements" / "elements").string()),
      baseDir(std::move(base_dir)),
      closePackageProxy(std::move(close_package_proxy)),
      uvi(std::move(uv)) {}

installEnvironment::~installEnvironment() = default;

NewInstallerResult NewInstaller(const std::string& base_dir, std::shared_ptr<UvInstaller> uvi) {
  std::string base = base_dir;
  if (base.empty()) {
    auto data = utils::GetDefaultPath();
    if (!data) return {nullptr, data.error()};
    base = *data;
  }
  std::error_code ec;
  // A relative base is resolved against the working directory once, here, so a later change of
  // directory does not move the installer's folders.
  fs::path absolute = fs::absolute(base, ec);
  if (ec) return {nullptr, Errorf("abs {}: {}", base, ec.message())};
  auto stop = NewPackageProxy();
  if (!stop) return {nullptr, stop.error()};
  auto installer = std::make_shared<installEnvironment>(absolute.lexically_normal().string(), *stop, std::move(uvi));
  auto setup = installer->Setup();
  // From here on the caller gets an installer even if Setup failed, and must look at the error as
  // well as the pointer. The earlier returns give a null installer.
  return {installer, setup};
}

Result<void> installEnvironment::Setup() {
  auto exists = Exists(elementsDir);
  if (!exists) return exists.error();
  if (*exists) return Ok();
  // elementsDir comes last because its existence is what the check above takes as proof of a
  // finished set-up. If making packageDir fails, the next Setup still finds no elementsDir and
  // goes through all three again.
  for (const auto* dir : {&wheelsDir, &packageDir, &elementsDir}) {
    if (auto made = MkdirAll(*dir, 0770); !made) return made;
  }
  return Ok();
}

void installEnvironment::CloseProxy() {
  // Calling an empty std::function would throw, so an installer built without a stop function does
  // nothing here.
  if (closePackageProxy) closePackageProxy();
}

std::string installEnvironment::GetPackagePath(const std::string& variant_id) const {
  return (fs::path(packageDir) / (variant_id + ".zip")).string();
}

std::string installEnvironment::variantDir(const std::string& variant_id) const {
  return (fs::path(elementsDir) / variant_id).string();
}

// Not a pure query: a folder in an older layout is deleted on the way and reported as not
// installed. The two IDs are equal for an element of its own; for a child, the first is the
// child's and the second its parent's.
Result<InstallState> installEnvironment::CheckInstallState(const std::string& package_variant_id,
                                                           const std::string& install_variant_id) {
  // Both IDs are checked before any path is built from them, since paths below may be removed
  // recursively.
  for (const auto* id : {&package_variant_id, &install_variant_id}) {
    if (auto bad = IsValidVariantID(*id)) return Errorf("not a valid variantID: {}", *bad);
  }
  InstallState state;
  auto present = Exists(GetPackagePath(package_variant_id));
  if (!present) return present.error();
  state.PackagePresent = *present;

  const std::string install_dir = variantDir(install_variant_id);
  auto failed = Exists((fs::path(install_dir) / kFailMarker).string());
  if (!failed) return failed.error();
  // A missing folder has no marker either, so this alone would call it installed; the folder check
  // below corrects that.
  state.Installed = !*failed;
  auto folder = Exists(install_dir);
  if (!folder) return folder.error();
  if (!*folder) state.Installed = false;

  // The older layouts are told from today's by what today's always has: an
  // unpacked package's publish.json, a parent's .venv. An element of its own
  // may well hold a "pkg" or "venv" folder.
  const log::Attrs attrs = {{"packageVariantID", package_variant_id}, {"path", install_dir}};
  if (package_variant_id == install_variant_id) {
    auto legacy = OnlyFirstExists((fs::path(install_dir) / "pkg").string(),
                                  (fs::path(install_dir) / kPublishFile).string());
    if (!legacy) return legacy.error();
    if (*legacy) {
      log::Info("Removing legacy pkg installation", attrs);
      if (auto removed = RemoveAll(install_dir); !removed) return removed.error();
      state.Installed = false;
    }
    return state;
  }
  // For a child, the "pkg" folder is looked for in the child's own folder and removed alone, while
  // an old "venv" in the parent's folder costs that whole folder. Either one makes the caller
  // install again.
  const std::string child_pkg = (fs::path(variantDir(package_variant_id)) / "pkg").string();
  auto legacy = Exists(child_pkg);
  if (!legacy) return legacy.error();
  if (*legacy) {
    log::Info("Removing legacy pkg from child installation", attrs);
    if (auto removed = RemoveAll(child_pkg); !removed) return removed.error();
    state.Installed = false;
  }
  auto parent_venv =
      OnlyFirstExists((fs::path(install_dir) / "venv").string(), (fs::path(install_dir) / ".venv").string());
  if (!parent_venv) return parent_venv.error();
  if (*parent_venv) {
    log::Info("Removing parent installation", attrs);
    if (auto removed = RemoveAll(install_dir); !removed) return removed.error();
    state.Installed = false;
  }
  return state;
}

Result<std::string> installEnvironment::InstallPackage(const Context& ctx, const std::string& variant_id) {
  // The ID names files and folders: nothing is touched for one that is not
  // a variant ID.
  if (auto bad = IsValidVariantID(variant_id)) return Errorf("not a valid variantID: {}", *bad);
  auto present = Exists(GetPackagePath(variant_id));
  if (!present) return present.error();
  if (!*present) return errorElementDoesNotExist();
  auto publish = ReadPublishFileFromZIP(GetPackagePath(variant_id));
  if (!publish) return publish.error();
  // The ID is derived again from the ID and version in the package's publish.json, so a zip stored
  // under another variant's name is refused before anything is unpacked.
  std::string expected = GenerateVariantUUID(publish->id, publish->version);
  if (variant_id != expected) return Errorf("variantID {} doesnt match expected id of: {}", variant_id, expected);

  // For a child, handleParentID records the child's publish.json and returns the parent's ID. From
  // then on variant_id names the package to unpack and install_id the folder to fill, which is
  // also the key callers meet on.
  std::string install_id = variant_id;
  if (!publish->parent_element_id.empty()) {
    log::Info("Parent / Child Element Detected", {{"childVariantID", variant_id}});
    auto parent = handleParentID(ctx, variant_id, *publish);
    if (!parent) return parent.error();
    install_id = *parent;
  }

  // A second turn is taken just when the awaited owner gave up because its own context ended; this
  // caller then becomes the owner or waits for another.
  for (;;) {
    auto flight = std::make_shared<InstallFlight>();
    {
      // The lookup and the emplace below happen under one lock, so two callers cannot both find
      // the ID free and become its owner.
      std::unique_lock lock(installMutex);
      if (auto it = activeInstalls.find(install_id); it != activeInstalls.end()) {
        auto owner = it->second;
        // Released before waiting: the owner needs installMutex to finish its flight, so holding
        // it here would block both for good.
        lock.unlock();
        log::Info("Element already being installed", {{"variantID", install_id}});
        auto outcome = InstallFlight::Wait(owner, ctx);
        // Wait returns nothing just when this caller's context has ended, so outcome is set past
        // this line. A result that was not abandoned is still returned even if the context ended
        // in the meantime.
        if (ctx.Done() && (!outcome || outcome->abandoned)) return *ctx.Err();
        // An owner stopped from outside leaves the install to a caller that
        // still wants it; else its result, its error included.
        if (outcome->abandoned) continue;
        return outcome->result;
      }
      log::Info("Starting install", {{"variantID", install_id}});
      activeInstalls.emplace(install_id, flight);
    }
    auto result = installPackageAsOwner(ctx, variant_id, install_id, *publish);
    log::Info("Install completed", {{"variantID", install_id}});
    // Finish and erase share one lock. A waiter woken by an abandoned flight must take
    // installMutex to look again, and by then the entry is gone; otherwise it could find the same
    // finished flight and loop on it.
    std::unique_lock lock(installMutex);
    // Abandoned needs both a failure and an ended context. A success is shared even if the context
    // has ended since, and a failure under a running context goes to the waiters as it is.
    flight->Finish(result, !result && ctx.Done());
    activeInstalls.erase(install_id);
    return result;
  }
}

Result<std::string> installEnvironment::installPackageAsOwner(const Context& ctx, const std::string& variant_id,
                                                              const std::string& install_id,
                                                              const api::model::Publish& publish) {
  // Checked by the owner, after its flight is registered: a caller that arrives just after another
  // install has finished becomes owner itself and returns here without unpacking again.
  auto state = CheckInstallState(variant_id, install_id);
  if (!state) return state.error();
  if (state->Installed) return install_id;
  if (!state->PackagePresent) return errorElementDoesNotExist();

  const std::string dir = variantDir(install_id);
  // Clears what a failed attempt left, its .venv included, so files of an older unpacking do not
  // mix with the new ones. For a child this is the parent's folder.
  if (auto removed = RemoveAll(dir); !removed) return removed.error();
  // Marked before anything is unpacked: an unpacking that fails part-way
  // must not leave a folder that counts as installed.
  if (auto made = MkdirAll(dir, 0777); !made) return made.error();
  if (auto marked = WriteFile((fs::path(dir) / kFailMarker).string(), "", 0644); !marked) {
    return marked.error().Wrap("failed to create .fail file");
  }
  log::Info("Unzipping Element", {{"ElementID", publish.id},
                                  {"Version", publish.version},
                                  {"Name", publish.display_name},
                                  {"To", dir}});
  if (auto unpacked = Unzip(GetPackagePath(variant_id), dir); !unpacked) return unpacked.error();
  return installPath(ctx, variant_id, dir, true);
}

Result<std::string> installEnvironment::handleParentID(const Context& ctx, const std::string& child_variant_id,
                                                       const api::model::Publish& publish) {
  // Parent and child share a version: a child at 1.2 belongs to the parent variant made from
  // parent_element_id and 1.2.
  std::string parent = GenerateVariantUUID(publish.parent_element_id, publish.version);
  std::unique_lock lock(installMutex);
  if (auto it = activeInstalls.find(child_variant_id); it != activeInstalls.end()) {
    auto owner = it->second;
    lock.unlock();
    log::Info("Child Element already being installed", {{"variantID", parent}});
    auto outcome = InstallFlight::Wait(owner, ctx);
    // Nothing comes back just when this caller's own context has ended, so there is an error to
    // return.
    if (!outcome) return *ctx.Err();
    if (!outcome->result) return outcome->result.error();
    return parent;
  }
  // Written under the lock: nobody else can see the entry, so it is put in
  // and taken out around the write as the other installs expect.
  auto flight = std::make_shared<InstallFlight>();
  activeInstalls.emplace(child_variant_id, flight);
  const std::string dir = variantDir(child_variant_id);
  Result<void> written = MkdirAll(dir, 0755);
  if (written) written = WritePublish((fs::path(dir) / "publish.json").string(), publish);
  // Waiters get this same value, the parent's ID or the write error, through the flight.
  Result<std::string> result = parent;
  if (!written) result = written.error();
  flight->Finish(result, false);
  activeInstalls.erase(child_variant_id);
  return result;
}

Result<void> installEnvironment::Uninstall(const std::string& variant_id) {
  // Passing the same ID twice selects the checks for an element of its own, so a folder in the
  // older "pkg" layout is already gone after this call.
  auto state = CheckInstallState(variant_id, variant_id);
  if (!state) return state.error();
  // A folder that still holds .fail counts as not installed and stays; the next InstallPackage for
  // that ID clears it.
  if (!state->Installed) return Ok();
  return RemoveAll(variantDir(variant_id));
}

Result<std::string> installEnvironment::ImportPackage(const std::string& path) {
  auto publish = ReadPublishFileFromZIP(path);
  if (!publish) return publish.error();
  // The target name comes from the package's contents, not from the given file name, so it matches
  // the ID that InstallPackage derives later.
  std::string variant_id = GenerateVariantUUID(publish->id, publish->version);
  if (auto copied = CopyFile(path, GetPackagePath(variant_id)); !copied) return copied.error();
  return variant_id;
}

Result<std::string> installEnvironment::Package(const std::string& element_path) {
  return PackageElement(element_path, packageDir);
}

Result<std::string> installEnvironment::InstallSource(const Context& ctx, const std::string& source) {
  // The empty ID makes installPath derive it from publish.json, and false makes it write the
  // dev-pkg files. activeInstalls is not consulted on this path.
  return installPath(ctx, "", source, false);
}

// Shared end of both kinds of install: element_path is the unpacked folder for a package and the
// source folder for a development install. Returns the ID of the folder that holds the
// environment, the parent's for a child.
Result<std::string> installEnvironment::installPath(const Context& ctx, const std::string& given_variant_id,
                                                    const std::string& element_path, bool packaged) {
  auto publish = ReadPublishFile(element_path);
  if (!publish) return publish.error();
  std::string variant_id =
      given_variant_id.empty() ? GenerateVariantUUID(publish->id, publish->version) : given_variant_id;
  log::Info("Installing Element Variant", {{"variantID", variant_id},
                                           {"elementID", publish->id},
                                           {"parentID", publish->parent_element_id},
                                           {"pkgDir", element_path}});
  std::string install_id = variant_id;
  if (!publish->parent_element_id.empty()) {
    install_id = GenerateVariantUUID(publish->parent_element_id, publish->version);
    log::Info("Parent / Child Element Detected", {{"childVariantID", variant_id}, {"parentVariantID", install_id}});
  }

  const std::string dir = variantDir(install_id);
  (void)MkdirAll(dir, 0777);
  // A packaged install has its marker already and this rewrites it; for a source install this is
  // the first one. Every error return below leaves it in place, so the folder does not count as
  // installed.
  const std::string fail = (fs::path(dir) / kFailMarker).string();
  if (auto marked = WriteFile(fail, "", 0644); !marked) return marked.error().Wrap("failed to create .fail file");

  const std::string venv = (fs::path(dir) / ".venv").string();
  // Goes through activeVenv because source installs take no part in activeInstalls, so two
  // installs can reach the same folder at once.
  if (auto made = buildVenv(ctx, variant_id, venv, *publish); !made) return made.error();

  log::Info("Attempting to install element dependencies with poetry",
            {{"variantID", variant_id}, {"name", publish->name}, {"version", publish->version}});
  // Each attempt repeats the whole dependency step, requirements export included. That works after
  // a first export has renamed pyproject.toml, because elementRequirements then returns the file
  // already exported.
  auto deps = utils::WithRetry(ctx, 3, 1s, [&]() -> Result<void> {
    if (!feature::Flags().UV.IsEnabled()) {
      return condaInstallDependenciesWithPoetry(ctx, venv, element_path, publish->name, publish->version, variant_id);
    }
    return installDependenciesWithPoetry(ctx, venv, element_path, publish->name, publish->version, variant_id, *uvi);
  });
  // The finished .venv stays on this error. A later source install finds and reuses it, while a
  // packaged one starts by removing the whole folder.
  if (!deps) return deps.error();

  if (!packaged) {
    if (auto written = WriteFile((fs::path(dir) / "dev-pkg").string(), element_path, 0644); !written) {
      return written.error();
    }
    // Each sub-element gets a folder with the path of the shared source and its own publish.json,
    // but no environment. An absent list is treated as an empty one.
    for (const auto& sub : publish->sub_elements.value_or(std::vector<api::model::Publish>{})) {
      const std::string sub_dir = variantDir(GenerateVariantUUID(sub.id, sub.version));
      (void)MkdirAll(sub_dir, 0777);
      if (auto written = WriteFile((fs::path(sub_dir) / "dev-pkg").string(), element_path, 0644); !written) {
        return written.error();
      }
      if (auto written = WritePublish((fs::path(sub_dir) / "publish.json").string(), sub); !written) {
        return written.error();
      }
    }
  }

  // Unlinked as the last step: from here on CheckInstallState reports the folder as installed, so
  // any new step that can fail belongs above this line.
  if (::unlink(fail.c_str()) != 0) return Errorf("failed to remove .fail file: remove {}: {}", fail, ErrnoText(errno));
  return install_id;
}

Result<void> installEnvironment::buildVenv(const Context& ctx, const std::string& variant_id, const std::string& venv,
                                           const api::model::Publish& publish) {
  const log::Attrs attrs = {{"variantID", variant_id}, {"venv", venv}};
  // Works like the loop in InstallPackage, keyed by the environment's path: the first caller
  // builds, the others share its result, and one of them takes over if the builder's context
  // ended.
  for (;;) {
    auto flight = std::make_shared<VenvFlight>();
    {
      std::unique_lock lock(venvMutex);
      if (auto it = activeVenv.find(venv); it != activeVenv.end()) {
        auto maker = it->second;
        lock.unlock();
        log::Info("Waiting for existing venv install", attrs);
        auto outcome = VenvFlight::Wait(maker, ctx);
        // As in InstallPackage, outcome is set once this test is passed.
        if (ctx.Done() && (!outcome || outcome->abandoned)) return *ctx.Err();
        // A maker stopped from outside leaves the environment to a caller
        // that still wants it; else its result, its error included.
        if (outcome->abandoned) continue;
        return outcome->result;
      }
      log::Info("Installing venv", attrs);
      activeVenv.emplace(venv, flight);
    }
    auto made = installVenv(ctx, venv, publish, wheelsDir, *uvi);
    // A half-made environment would be taken as complete by the next build.
    if (!made) (void)RemoveAll(venv);
    // Taken after the removal above, so a waiter that takes over starts from a cleared folder and
    // does not mistake the remains for a finished environment.
    std::unique_lock lock(venvMutex);
    flight->Finish(made, !made && ctx.Done());
    activeVenv.erase(venv);
    return made;
  }
}

Result<void> installVenv(const Context& ctx, const std::string& venv, const api::model::Publish& publish,
                         const std::string& wheels_dir, const UvInstaller& uvi) {
  // Any existing folder is taken as a complete environment and nothing in it is looked at. This
  // relies on buildVenv removing the folder after a failed build.
  auto exists = Exists(venv);
  if (!exists) return exists.error();
  if (*exists) return Ok();
  if (!feature::Flags().UV.IsEnabled()) {
    log::Info("UV disabled so installing venv with conda python");
    return condaInstallVenv(venv, publish, wheels_dir);
  }
  log::Info("UV enabled so installing venv with uv");
  const std::string label = fmt::format("[{}-{} / venv]", publish.name, publish.version);
  auto create = uvi.CreateUVCommand(ctx, label, {"venv", "-p", "3.10", "--seed", venv, "--allow-existing"});
  if (auto ran = create->RunAndWait(); !ran) return ran;
  // --no-index with --find-links makes uv look in wheels_dir alone, so the runner installs without
  // a package index and must be there as a wheel.
  auto runner = uvi.CreateUVCommand(ctx, label,
                                    {"pip", "install", "-p", "3.10", "--no-index", "--find-links", wheels_dir, "runner"});
  // The assignment replaces any list the command already had; installDependenciesWithPoetry
  // appends to the list instead. VIRTUAL_ENV tells uv which environment to install into.
  runner->Cmd().env = std::vector<std::string>{fmt::format("VIRTUAL_ENV={}", venv)};
  return runner->RunAndWait();
}

Result<std::string> elementRequirements(const std::string& pkg_dir, const std::string& name,
                                        const std::string& version, const ExportCommand& make_export) {
  const fs::path pkg(pkg_dir);
  const std::string pyproject = (pkg / "pyproject.toml").string();
  const std::string exported = (pkg / "poetry-requirements.txt").string();
  if (fileExists(pyproject)) {
    log::Info("Found poetry install. Exporting requirements for pip", {{"pkg", pkg_dir}});
    // A missing lock file leads to a warning alone; the export below runs all the same.
    if (!fileExists((pkg / "poetry.lock").string())) {
      log::Warn(
          "pyproject.toml found but not a poetry.lock file. This is insecure and may lead to unexpected or unwanted "
          "behaviour. In the future this may be considered an error. For the sake of security please ensure you have "
          "an existing poetry.lock file. Using pip to install",
          {{"element", name}, {"version", version}});
    }
    auto cmd = make_export();
    if (!cmd) return cmd.error();
    // O_TRUNC empties what a failed earlier export may have written, so its lines do not end up in
    // the new file.
    int fd = ::open(exported.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Errorf("open {}: {}", exported, ErrnoText(errno));
    (*cmd)->Cmd().dir = pkg_dir;
    (*cmd)->Cmd().stdout_to = command::Output::File(fd);
    // The result is held rather than returned at once, so that the descriptor is closed on success
    // and failure alike.
    auto ran = (*cmd)->RunAndWait();
    ::close(fd);
    if (!ran) return ran.error();
    std::error_code ec;
    // Renamed only after a successful export: a failed one leaves pyproject.toml in place and the
    // next attempt exports again. The old name together with the exported file is what the check
    // below recognizes.
    fs::rename(pyproject, pkg / "old-pyproject.toml", ec);
    if (ec) return Errorf("rename {} {}: {}", pyproject, (pkg / "old-pyproject.toml").string(), ec.message());
    return exported;
  }
  // An earlier attempt exported and renamed already.
  if (fileExists((pkg / "old-pyproject.toml").string()) && fileExists(exported)) return exported;
  // Returned without checking that the file exists; if it is missing, the error comes from the
  // install command that reads it.
  return (pkg / "requirements.txt").string();
}

Result<void> installDependenciesWithPoetry(const Context& ctx, const std::string& venv, const std::string& pkg_dir,
                                           const std::string& name, const std::string& version,
                                           const std::string& variant_id, UvInstaller& uvi) {
  // The export command is passed as a function and so is built just when there is a pyproject.toml
  // to export.
  auto requirements = elementRequirements(pkg_dir, name, version, [&] {
    return uvi.CreateVenvPythonCommand(ctx, fmt::format("Poetry Export For: {}:{}", name, version),
                                       {"-m", "poetry", "export", "--without-hashes", "--format=requirements.txt"});
  });
  if (!requirements) return requirements.error();

  const log::Attrs attrs = {{"variantID", variant_id}, {"name", name}, {"version", version}};
  const std::string label = fmt::format("[{}-{} / deps]", name, version);
  log::Info("Using uv pip to install element dependencies", attrs);
  auto deps = uvi.CreateUVCommand(ctx, label, {"pip", "install", "-p", "3.10", "-r", *requirements});
  // The command must come with an environment list, since the optional is dereferenced without a
  // check. The process's variables are added first and the installer's own settings after them.
  auto& env = *deps->Cmd().env;
  for (auto& e : command::ProcessEnvironment()) env.push_back(std::move(e));
  env.push_back(fmt::format("VIRTUAL_ENV={}", venv));
  env.push_back("UV_INDEX_STRATEGY=unsafe-best-match");
  // With the flag on, uv's default index becomes the local package proxy; with it off, no default
  // index is set here.
  if (feature::Flags().PypiProxy.IsEnabled()) env.push_back(fmt::format("UV_DEFAULT_INDEX={}", kProxyIndexAddress));
  if (auto ran = deps->RunAndWait(); !ran) return ran;

  log::Info("Using uv pip to install element", attrs);
  // Runs after the dependencies are in. An editable install refers to pkg_dir instead of copying
  // the code, so that folder must stay where it is for as long as the environment is used.
  auto element = uvi.CreateUVCommand(ctx, label, {"pip", "install", "-p", "3.10", "--editable", pkg_dir});
  element->Cmd().env->push_back(fmt::format("VIRTUAL_ENV={}", venv));
  element->Cmd().env->push_back("UV_INDEX_STRATEGY=unsafe-best-match");
  return element->RunAndWait();
}

}  // namespace qanto::installer
