/*
 * Sets up a data directory on first run and puts it back as it was when a step fails. A caller
 * takes LockSetup, creates the Setup with NewSetup and calls Run. NewSetup keeps the old bytes of
 * the identity files and writes the unfinished mark; Run stores the database, node, swarm,
 * connection, wheels and flows, then removes the mark and may replace the process by a fresh
 * start. On the way the steps note what they made, and rollback works from those notes. If the
 * process dies midway, the mark stays and the next setup starts over.
 */
#include "agent/internal/setup/setup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/internal/api/model/flow.h"
#include "agent/internal/api/services/connection_service_getter.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/shared_services.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/installer/copy_file.h"
#include "agent/internal/storage/identifier.h"
#include "agent/internal/utils/files.h"
#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/uuid.h"
#include "common/scope_guard.h"

// POSIX leaves this declaration to the program. It hands the current environment on to the fresh
// start.
extern char** environ;

namespace qanto::setup {
namespace fs = std::filesystem;
namespace db = api::services::db;
namespace model = api::model;
namespace {

constexpr const char* kDatabaseFile = "control.sqlite";
// Nothing here deletes this file: the lock lies on the open file, not in the file's existence.
constexpr const char* kLockFile = "setup.lock";
constexpr mode_t kLockFileMode = 0600;
// The files SQLite may keep beside the database.
constexpr const char* kDatabaseSideFiles[] = {"-journal", "-wal", "-shm"};
// The agent's own program, whatever name or path it was started under.
constexpr const char* kOwnExecutable = "/proc/self/exe";
// The name the kernel gives a process started through kOwnExecutable.
constexpr std::string_view kOwnExecutableName = "exe";
// The most a process name holds (without its final NUL).
constexpr size_t kProcessNameMax = 15;
// Used when rollback writes the old agent information back.
constexpr mode_t kAgentInfoMode = 0644;
// The mode of the element folders, as the element installer makes them.
constexpr mode_t kElementFolderMode = 0770;
// nodeInfo.json holds the private key.
constexpr mode_t kNodeInfoMode = 0600;

// A setup flow file: one flow. Its "swarmId" is replaced by the swarm that
// setup creates.
struct setupFlow {
  std::string id;
  std::string swarm_id;
  std::string name;
  std::vector<model::FlowNode> nodes;
  std::vector<model::FlowEdge> edges;
};
QANTO_JSON_RECORD(setupFlow, (),
                  (id, "id"),
                  (swarm_id, "swarmId", kOmitEmpty),
                  (name, "name"),
                  (nodes, "nodes"),
                  (edges, "edges"))

Error PathError(std::string_view op, const fs::path& path, int err) {
  // A missing path gets its own code, so that createWheels and createFlows can tell an absent
  // folder, which is fine, from one they can't read.
  return Errorf(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kFailed, "{} {}: {}", op, path.string(),
                std::strerror(err));
}

struct FolderEntry {
  std::string name;
  fs::path path;
  bool is_directory = false;
};

// The entries of `folder` in name order; a missing folder is a not-found
// error.
Result<std::vector<FolderEntry>> ListFolder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return PathError("open", folder, ec.value());
  std::vector<FolderEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return PathError("readdir", folder, ec.value());
    // Kept apart from the iteration's own error: an entry whose type can't be read is listed as no
    // directory and doesn't end the listing.
    std::error_code type_ec;
    entries.push_back({it->path().filename().string(), it->path(), it->is_directory(type_ec)});
  }
  // A failed increment makes the iterator equal to the end, so the loop stops as if it were done.
  // Without this check a half-read folder would pass for a whole one.
  if (ec) return PathError("readdir", folder, ec.value());
  // The file system promises no order. Sorting by bytes makes each run install in the same order,
  // with "10.json" before "2.json".
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

// Looks at the link itself, so a symbolic link counts even when its target is gone.
bool Exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The bytes of `path` when it exists (none: no such file).
Result<std::optional<std::string>> ReadIfExists(const fs::path& path) {
  if (!Exists(path)) return std::optional<std::string>();
  auto text = utils::ReadFile(path.string());
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

// A file that is already missing counts as removed, so rollback can call this for things that were
// never made.
Result<void> Remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return Ok();
}

// Removes the database file with the files SQLite keeps beside it.
Result<void> RemoveDatabase(const fs::path& data_dir) {
  // The database itself goes last. If a side file can't be removed, the database is still there,
  // and the next setup finds it beside the mark and tries again.
  fs::path file = data_dir / kDatabaseFile;
  for (const char* side : kDatabaseSideFiles) {
    if (auto removed = Remove(file.string() + side); !removed) return removed;
  }
  return Remove(file);
}

}  // namespace

// Acts only on a process named "exe", the result of the restart in postSetup. That restart passes
// the old invocation name as first argument, and the C library takes the short name from it: with
// "/opt/x/agent" the process is called "agent" again.
void RestoreProcessName() {
  char name[kProcessNameMax + 1] = {};
  if (::prctl(PR_GET_NAME, name) != 0 || std::string_view(name) != kOwnExecutableName) return;
  std::string wanted(std::string_view(program_invocation_short_name).substr(0, kProcessNameMax));
  if (!wanted.empty()) ::prctl(PR_SET_NAME, wanted.c_str());
}

bool Unfinished(const std::string& data_dir) { return Exists(fs::path(data_dir) / kUnfinishedFile); }

// Closing the descriptor also gives up the lock.
SetupLock::~SetupLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SetupLock> LockSetup(const std::string& data_dir) {
  fs::path path = fs::path(data_dir) / kLockFile;
  // Close-on-exec matters for the restart in postSetup: a descriptor that outlived it would still
  // hold the lock, and the fresh start would wait for itself.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  if (fd < 0) return PathError("open", path, errno);
  // Takes over the descriptor at once, so the error returns below close it.
  SetupLock lock(fd);
  // Tried without waiting first, so that a start which has to wait says so in the log.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) return PathError("lock", path, errno);
  log::Info("waiting for the setup of another start", {{"agentDir", data_dir}});
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal may interrupt the wait; that is no failure, so it asks again.
    if (errno != EINTR) return PathError("lock", path, errno);
  }
  return lock;
}

// Needs the setup lock held by the caller, since it may delete a database and writes the mark.
// When node_info_made_now is true, the node file is not kept as an earlier one, and rollback will
// delete it.
Result<std::unique_ptr<Setup>> NewSetup(std::string setup_folder, std::string data_dir, bool node_info_made_now) {
  fs::path dir(data_dir);
  fs::path database = dir / kDatabaseFile;
  bool unfinished = Unfinished(data_dir);
  struct stat st {};
  if (::stat(database.c_str(), &st) == 0) {
    // A database without the mark belongs to a finished setup. It is refused before anything is
    // touched.
    if (!unfinished) return Error::New("skipping as already installed", ErrorCode::kExists);
    // What an unfinished setup stored is redone from the start.
    log::Warn("removing the database of an unfinished setup", {{"agentDir", data_dir}});
    if (auto removed = RemoveDatabase(dir); !removed) return removed.error();
  } else if (errno != ENOENT) {
    // Any other failure leaves open whether a database exists, so setup doesn't go on.
    return PathError("stat", database, errno);
  }

  // Kept to be put back should the run fail: a node information file that
  // was there before this start holds the node's private key.
  Result<std::optional<std::string>> node_info_before = std::optional<std::string>();
  if (!node_info_made_now) node_info_before = ReadIfExists(dir / config::kNodeInfoFile);
  if (!node_info_before) return node_info_before.error().Wrap("cannot read nodeInfo");
  // Both files are read before the Save calls below, which would overwrite the bytes that rollback
  // has to bring back.
  auto agent_info_before = ReadIfExists(dir / config::kAgentInfoFile);
  if (!agent_info_before) return agent_info_before.error().Wrap("cannot read agentInfo");

  auto node = config::LoadNodeInfoIn(data_dir);
  // Decided by the information, not by the error: a load may report an error and still deliver
  // usable information.
  if (!node.info) {
    return Errorf("cannot load nodeInfo: {}", node.error ? node.error->message() : "no node information");
  }
  auto agent = config::LoadAgentInfo(*node.info, true);
  if (!agent.info) {
    return Errorf("cannot load agentInfo: {}", agent.error ? agent.error->message() : "no agent information");
  }

  // From here on the data directory holds the identity files, so a start
  // that finds them needs the mark to know that setup has not finished.
  if (!unfinished) {
    if (auto marked = utils::WriteFileAtomic((dir / kUnfinishedFile).string(), "first-run setup under way\n", 0644);
        !marked) {
      return marked.error().Wrap("cannot mark setup as unfinished");
    }
  }
  (void)node.info->Save();
  (void)agent.info->Save();
  return std::unique_ptr<Setup>(new Setup(std::move(*node.info), std::move(agent.info), std::move(setup_folder),
                                          std::move(data_dir), std::move(*node_info_before),
                                          std::move(*agent_info_before)));
}

Setup::Setup(config::NodeInformation node_info, std::shared_ptr<config::AgentInformation> agent_info,
             std::string setup_folder, std::string data_dir, std::optional<std::string> node_info_before,
             std::optional<std::string> agent_info_before)
    : node_info_(std::move(node_info)),
      agent_info_(std::move(agent_info)),
      organization_id_(config::kDefaultOrganizationID),
      user_id_(kDefaultUserID),
      setup_folder_(std::move(setup_folder)),
      data_dir_(std::move(data_dir)),
      node_info_before_(std::move(node_info_before)),
      agent_info_before_(std::move(agent_info_before)) {}

// Up to the removal of the mark, a failure rolls everything back. After that the setup is final: a
// failed restart is returned as an error, but what was stored stays.
Result<void> Setup::Run() {
  log::Info("running setup", {{"agentDir", data_dir_}});
  if (auto stored = store(); !stored) {
    rollback();
    return stored.error();
  }
  // Done only after store has returned and its databases are closed. From here on the next start
  // treats the directory as set up.
  if (auto finished = Remove(fs::path(data_dir_) / kUnfinishedFile); !finished) {
    rollback();
    return finished.error().Wrap("cannot finish setup");
  }
  auto post = postSetup();
  // With post-setup on, a successful restart never comes back here, so the message is for the
  // other case.
  if (post && environment::Current().PostSetup.IsDisabled()) {
    std::printf("Setup Complete. Agent is now available to run with config from %s\n", data_dir_.c_str());
    std::fflush(stdout);
  }
  cleanup::Complete();
  return post;
}

Result<void> Setup::store() {
  Context ctx = Context::Background();
  // Asked before the database is opened, so that rollback deletes only a database this run made.
  database_created_ = !Exists(fs::path(data_dir_) / kDatabaseFile);
  auto opened = db::NewDatabaseClient(ctx, data_dir_);
  if (!opened) return opened.error().Wrap("cannot connect to database");
  auto queries = std::make_shared<db::Queries>(std::move(*opened));
  std::shared_ptr<api::services::SharedServices> services;
  // Runs on every return, so the databases are closed before Run lets rollback delete their files.
  // The shared services, opened later, are closed first.
  ScopeGuard close_databases([&] {
    if (services) {
      services->CloseDB();
      services.reset();
    }
    if (auto closed = queries->Close(); !closed) log::Warn("cannot close database", {{"error", closed.error()}});
  });

  swarm_service_ = std::make_unique<api::services::swarm::Service>(queries);
  flow_service_ = std::make_unique<api::services::flow::Service>(queries);

  // Comes first because it fills in the node ID and key pair in node_info_, which the shared
  // services, the connection and the flows use, and yields the swarm ID that the last two need.
  auto swarm_id = registerNode(ctx);
  if (!swarm_id) return swarm_id.error().Wrap("cannot register node");

  auto made = api::services::NewSharedServices(node_info_, "", {api::services::WithDatabasePath(data_dir_)});
  if (!made) return made.error().Wrap("cannot create shared services");
  services = *made;

  auto connections = api::services::GetConnectionService(*services);
  if (!connections) return connections.error().Wrap("cannot get connection service");
  auto servers = agent_info_->Connections();
  // Checked before the first server is taken below, as front() on an empty list is undefined.
  if (servers.empty()) return Error::New("no control server in the agent information").Wrap("cannot create local connection");
  if (auto local =
          (*connections)->CreateLocalConnection(ctx, servers.front().server_address, *swarm_id, node_info_, false);
      !local) {
    return local.error().Wrap("cannot create local connection");
  }

  if (auto folders = createFolders(); !folders) return folders.error().Wrap("cannot create folders");
  if (auto wheels = createWheels(setup_folder_, data_dir_); !wheels) return wheels.error().Wrap("cannot create wheels");
  if (auto flows = createFlows(ctx, setup_folder_, *swarm_id); !flows) return flows.error().Wrap("cannot create flows");
  if (auto saved = node_info_.Save(); !saved) return saved.error().Wrap("cannot save node information");
  return Ok();
}

// The node comes before the swarm because CreateSwarm takes its ID. The registration code ties the
// two halves together: the code stored with the new node is presented again with the public key to
// complete the registration.
Result<std::string> Setup::registerNode(const Context& ctx) {
  std::string registration_code = utils::NewUUID();
  auto node = swarm_service_->CreateNode(ctx, organization_id_, registration_code, std::nullopt);
  if (!node) return node.error();
  auto swarm = swarm_service_->CreateSwarm(ctx, organization_id_, node->ID);
  if (!swarm) return swarm.error();
  if (auto assigned = swarm_service_->AssignNode(ctx, node->ID, swarm->ID); !assigned) return assigned.error();

  // An existing key pair is kept, so a node that had an identity before this setup keeps it.
  if (!node_info_.keypair) {
    auto keys = config::GenerateNewKeyPair();
    if (!keys) return keys.error();
    config::KeyPair keypair;
    keypair.public_key = keys->first;
    keypair.private_key = keys->second;
    node_info_.keypair = std::move(keypair);
    (void)node_info_.Save();
  }
  auto public_key = node_info_.keypair->PublicKeyToString();
  if (!public_key) return public_key.error();

  api::request::RegisterNode registration;
  registration.public_key = *public_key;
  registration.registration_code = registration_code;
  if (auto registered = swarm_service_->CompleteNodeRegistration(ctx, registration); !registered) {
    return registered.error();
  }

  // Set only once the registration has gone through, so the file never names a node whose
  // registration failed.
  node_info_.node_id = node->ID;
  node_info_.organization_id = organization_id_;
  // These saves are checked, while the results of the earlier ones are ignored: without the stored
  // node ID the next start wouldn't match the database.
  if (auto saved = node_info_.Save(); !saved) return saved.error();
  if (auto saved = agent_info_->Save(); !saved) return saved.error();
  return swarm->ID;
}

// Walks the path part by part instead of making it in one go, so that each new folder is noted. If
// only "/data" exists, "/data/a/b" notes "/data/a" and then "/data/a/b"; rollback removes them in
// reverse.
Result<void> Setup::createFolders() {
  fs::path at;
  for (const auto& part : fs::path(storage::PackagesFolder(data_dir_))) {
    at /= part;
    if (Exists(at)) continue;
    // The process umask still applies to this mode.
    if (::mkdir(at.c_str(), kElementFolderMode) != 0) return PathError("mkdir", at, errno);
    created_.push_back(at);
  }
  return Ok();
}

Result<void> Setup::createWheels(const std::string& setup_folder, const std::string& data_dir) {
  auto entries = ListFolder(fs::path(setup_folder) / "wheels");
  if (!entries) {
    // A setup folder without wheels is allowed; other read errors end the setup.
    if (entries.error().IsNotFound()) {
      log::Warn("no wheels to install");
      return Ok();
    }
    return entries.error();
  }
  fs::path elements = fs::path(data_dir) / "elements";
  fs::path wheels = elements / "wheels";
  // CopyFile makes the folders with the first copy.
  if (!Exists(elements)) created_.push_back(elements);
  // Noted before the copy makes them, so a copy that fails halfway is covered too. If a folder
  // never came to be, rollback finds nothing to remove and carries on.
  if (!Exists(wheels)) created_.push_back(wheels);
  for (const auto& entry : *entries) {
    if (entry.is_directory || entry.name == ".DS_Store") continue;
    fs::path destination = wheels / entry.name;
    // Asked before the copy, since afterwards the file is there either way. A wheel that was there
    // already is not noted, and rollback leaves it in place.
    bool existed = Exists(destination);
    if (auto copied = installer::CopyFile(entry.path.string(), destination.string()); !copied) return copied;
    if (!existed) created_.push_back(destination);
  }
  return Ok();
}

// A file that doesn't decode as a flow is skipped, but one that can't be read or stored ends the
// setup. Stored flows need no note for rollback, because they go with the database.
Result<void> Setup::createFlows(const Context& ctx, const std::string& setup_folder, const std::string& swarm_id) {
  auto entries = ListFolder(fs::path(setup_folder) / "flows");
  if (!entries) {
    if (entries.error().IsNotFound()) {
      log::Warn("no flows to install");
      return Ok();
    }
    return entries.error();
  }
  for (const auto& entry : *entries) {
    if (entry.is_directory) continue;
    auto text = utils::ReadFile(entry.path.string());
    if (!text) return Errorf("cannot read in flow {}: {}", entry.name, text.error().message());
    auto flow = utils::json::Decode<setupFlow>(*text);
    if (!flow) {
      // Folders copied from other systems carry files of their own
      // (".DS_Store"); they are no reason to fail the whole setup.
      log::Warn("skipping file that is not a flow", {{"file", entry.name}, {"error", flow.error()}});
      continue;
    }
    flow->swarm_id = swarm_id;
    // The flow file can't know the ID this node has just been given, so whatever distribution it
    // carries is replaced by one on this node.
    for (auto& node : flow->nodes) node.data.distribution = model::NewSingleNodeDistribution(node_info_.node_id);
    auto created =
        flow_service_->Create(ctx, user_id_, organization_id_, swarm_id, flow->name, flow->nodes, flow->id, flow->edges);
    if (!created) return Errorf("cannot create flow {}: {}", entry.name, created.error().message());
  }
  return Ok();
}

// Returns only when post-setup is off or the restart failed. On success the new program takes over
// under the same process ID.
Result<void> Setup::postSetup() {
  if (environment::Current().PostSetup.IsDisabled()) return Ok();
  log::Info("running post setup");
  cleanup::Complete();
  log::Flush();
  // Replacing the process throws away unwritten stdio buffers, so they are written out first.
  std::fflush(stdout);
  std::fflush(stderr);
  // A fresh start of this very program, found through the kernel rather
  // than through the name it was started under, with no arguments but that
  // name (so that ps shows the program, not "exe").
  char* const argv[] = {program_invocation_name, nullptr};
  ::execve(kOwnExecutable, argv, environ);
  // Reached only on failure, since a successful execve doesn't return.
  return PathError("exec", kOwnExecutable, errno);
}

// Reports its own failures as warnings and keeps going, so that one stuck file doesn't keep the
// rest from being undone and Run can return the error that started it.
void Setup::rollback() {
  log::Warn("removing what the failed setup stored", {{"agentDir", data_dir_}});
  fs::path dir(data_dir_);
  auto report = [](const Result<void>& r) {
    if (!r) log::Warn("cannot remove setup file", {{"error", r.error()}});
  };
  // Files first, then the folders made for them (only when nothing else
  // came into them).
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    std::error_code ec;
    // Looks at the link, not its target, so a link to a folder is unlinked like a file.
    if (fs::is_directory(fs::symlink_status(*it, ec))) {
      // Removes empty folders only. One that holds something else fails here, and that is ignored
      // on purpose.
      fs::remove(*it, ec);
    } else {
      report(Remove(*it));
    }
  }
  created_.clear();
  if (database_created_) report(RemoveDatabase(dir));
  // The files this run found go back to their bytes from before; those it
  // made go. An identity made by this run belongs to no database.
  auto restore = [&](const fs::path& file, const std::optional<std::string>& before, mode_t mode) {
    // No earlier bytes means the file wasn't there before, so it is deleted; otherwise it is
    // rewritten as it was.
    report(before ? utils::WriteFileAtomic(file.string(), *before, mode) : Remove(file));
  };
  restore(dir / config::kAgentInfoFile, agent_info_before_, kAgentInfoMode);
  restore(dir / config::kNodeInfoFile, node_info_before_, kNodeInfoMode);
  // Goes last, so that if the process dies during the rollback, the next start still sees an
  // unfinished setup.
  report(Remove(dir / kUnfinishedFile));
}

}  // namespace qanto::setup
