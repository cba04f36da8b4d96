#pragma once

// The web front-end package `vistrel`: installed with uv into the agent's
// application environment, kept on a version (the newest patch of the
// installed minor version, or the one pinned by the VistrelVersion
// setting), started as "python -m vistrel" and watched until its server on
// local port 8004 answers "/docs". The runtime's set-up calls `Install`;
// the front-end bridge routes call `Endpoint`, `GetVersionData` and
// `UpdateVistrel`.
//
// `Install`, `UpdateVistrel`, `GetVersionData` and `StopServer` run one at a
// time (each runs uv and may take long); `Endpoint` and
// `WithStatusPublisher` never wait for them.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/internal/command/command.h"
#include "agent/internal/core/context.h"
#include "agent/internal/installer/uv.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::services::vistrel {

// The front-end's server, and its documentation page.
inline constexpr const char* kServerBase = "http://localhost:8004";
inline constexpr const char* kDocsPath = "/docs";

// The installed and the newest version; `locked` when VistrelVersion pins
// the version.
struct VersionData {
  std::string Installed;
  std::string Latest;
  bool Locked = false;
};
QANTO_JSON_RECORD(VersionData, (), (Installed, "installed"), (Latest, "latest"), (Locked, "locked"))

// One entry of uv's package list.
struct UvPipListResult {
  std::string Name;
  std::string Version;
};
QANTO_JSON_RECORD(UvPipListResult, (), (Name, "name"), (Version, "version"))

// Called with each set-up status: "init", "success", "failed".
using PublishStatus = std::function<void(const std::string& status)>;

class VistrelService {
 public:
  virtual ~VistrelService() = default;
  // The documentation page for an empty path; else the server base
  // followed directly by `path` (no separator added).
  virtual std::string Endpoint(const std::string& path) const = 0;
  // The versions, queried afresh.
  virtual Result<VersionData> GetVersionData() = 0;
  // Publishes "init"; takes a server already answering on the docs page as
  // the front-end ("success"); otherwise installs (the pinned version, the
  // newest patch of the installed one, or the newest) and launches it. The
  // watch publishes "success" once the docs page answers; a failure
  // publishes "failed" and is returned.
  virtual Result<void> Install() = 0;
  // Stops the server when one was launched.
  virtual void StopServer() = 0;
  // Stops the server, installs exactly `version` and launches it again.
  // Refused while the version is pinned and when it is installed already.
  virtual Result<void> UpdateVistrel(const std::string& version) = 0;
  // Replaces the status publisher (initially one that does nothing).
  virtual VistrelService& WithStatusPublisher(PublishStatus publish) = 0;
};

class Service final : public VistrelService {
 public:
  Service(std::shared_ptr<installer::UvInstaller> uvi, std::string venv_dir);
  // Stops the watch; the server itself is the clean-up job's to stop.
  ~Service() override;

  std::string Endpoint(const std::string& path) const override;
  Result<VersionData> GetVersionData() override;
  Result<void> Install() override;
  void StopServer() override;
  Result<void> UpdateVistrel(const std::string& version) override;
  VistrelService& WithStatusPublisher(PublishStatus publish) override;

  // Reads the newest version from a dry run of the install and the
  // installed one from the package list.
  Result<void> deriveVersions();

 private:
  // Installs the requirement "vistrel<constraint>".
  Result<void> install(const std::string& constraint);
  // Starts "python -m vistrel" in the environment and the watch of its
  // docs page.
  Result<void> launch();
  void stopServer();
  void publish(const std::string& status);
  // Ends the watch task, if any, and waits for it.
  void stopWatch();

  const std::shared_ptr<installer::UvInstaller> uvi;
  const std::string venvDir;
  const std::string VistrelURL;

  // Held by every operation that runs uv or changes the fields below.
  std::mutex mu_;
  VersionData versionData;
  bool IsInstalled = false;
  bool IsRunning = false;
  std::shared_ptr<command::CmdWrapper> serverProcess;

  mutable std::mutex publish_mu_;
  PublishStatus PublishStatus_ = [](const std::string&) {};

  // The watch of the docs page after a launch.
  CancelFunc cancel_watch_;
  std::thread watch_;
};

// The service over `uvi` installing into the environment `venv_dir`; does
// nothing until it is called.
std::shared_ptr<Service> NewService(std::shared_ptr<installer::UvInstaller> uvi, std::string venv_dir);

}  // namespace qanto::api::services::vistrel
