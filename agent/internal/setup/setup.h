#pragma once

// First-run setup: turns a data directory without a database into a
// registered one-node installation (this node the manager of a new swarm of
// the default organisation, the agent's own API recorded as the local
// connection, the wheels and flows of the setup folder in place), then
// replaces the process with a fresh start of the agent.
//
// A setup that fails is rolled back, so that the next start runs it afresh.
// One that ends abruptly leaves the mark of an unfinished setup in the data
// directory; `Unfinished` tells start-up so, and the next setup removes what
// the unfinished one stored before it starts.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/api/services/flow/flow.h"
#include "agent/internal/api/services/swarm/swarm.h"
#include "agent/internal/config/agent_info.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::setup {

// The user every first run acts as, seeded by the database.
inline constexpr const char* kDefaultUserID = config::kDefaultUserID;

// What a first run leaves while it is under way.
inline constexpr const char* kUnfinishedFile = "setup.unfinished";

class Setup {
 public:
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;

  // Performs the whole first run. With post-setup on (the PostSetup
  // setting) it does not return when the process is replaced; with it off
  // it prints "Setup Complete. Agent is now available to run with config
  // from <data dir>" and returns no error. A failing step is returned, after
  // what the run stored has been removed again.
  Result<void> Run();

 private:
  friend Result<std::unique_ptr<Setup>> NewSetup(std::string setup_folder, std::string data_dir,
                                                 bool node_info_made_now);
  friend class SetupTestPeer;

  Setup(config::NodeInformation node_info, std::shared_ptr<config::AgentInformation> agent_info,
        std::string setup_folder, std::string data_dir, std::optional<std::string> node_info_before,
        std::optional<std::string> agent_info_before);

  // Everything the first run stores, in order; both database handles are
  // closed on every way out.
  Result<void> store();
  Result<std::string> registerNode(const Context& ctx);
  // The folders the storage catalogue lists at every start.
  Result<void> createFolders();
  Result<void> createWheels(const std::string& setup_folder, const std::string& data_dir);
  Result<void> createFlows(const Context& ctx, const std::string& setup_folder, const std::string& swarm_id);
  Result<void> postSetup();
  // Takes away what this run stored, the mark of the unfinished run last.
  void rollback();

  config::NodeInformation node_info_;
  std::shared_ptr<config::AgentInformation> agent_info_;
  const std::string organization_id_;
  const std::string user_id_;
  std::unique_ptr<api::services::swarm::Service> swarm_service_;
  std::unique_ptr<api::services::flow::Service> flow_service_;
  const std::string setup_folder_;
  const std::string data_dir_;

  // For the roll back: nodeInfo.json and agentInfo.json as they were
  // before this setup (none: there was no such file), and the files and
  // folders this run made, in the order they were made.
  std::optional<std::string> node_info_before_;
  std::optional<std::string> agent_info_before_;
  std::vector<std::filesystem::path> created_;
  // Whether this run made the database (a database it did not make is
  // left to whoever did).
  bool database_created_ = false;
};

// Checks that `data_dir` holds no database yet ("skipping as already
// installed"; the database of an unfinished setup is removed instead),
// loads and saves the node and agent information files and returns the
// setup of the first run. `setup_folder` holds the folders "wheels" and
// "flows". A run that fails puts back the nodeInfo.json it found, unless
// `node_info_made_now` says that this very start made it (its load reported
// ErrStateFileInitialized): then it is removed.
Result<std::unique_ptr<Setup>> NewSetup(std::string setup_folder, std::string data_dir,
                                        bool node_info_made_now = false);

// The fresh start after setup runs this program again through
// /proc/self/exe, which the kernel names "exe"; this gives the process
// back the name it was started under (the last part of its first
// argument), so that `ps` and `pgrep` find it. A process started otherwise
// keeps its name. Call it first thing in main.
void RestoreProcessName();

// Whether `data_dir` holds what a first run left when it ended abruptly;
// start-up then runs the setup again, although the node information loads.
bool Unfinished(const std::string& data_dir);

// The hold of one start on the first run of a data directory: an exclusive
// lock on "setup.lock" in it, taken before the start looks whether the
// directory is installed and kept until its setup is done, so that a second
// start waits and then finds the installation. Released when dropped, when
// the process ends and when setup replaces the process.
class SetupLock {
 public:
  SetupLock(SetupLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SetupLock& operator=(SetupLock&&) = delete;
  SetupLock(const SetupLock&) = delete;
  ~SetupLock();

 private:
  friend Result<SetupLock> LockSetup(const std::string& data_dir);
  explicit SetupLock(int fd) : fd_(fd) {}
  int fd_;
};

// Takes the lock, waiting while another start holds it.
Result<SetupLock> LockSetup(const std::string& data_dir);

}  // namespace qanto::setup
