/*
 * Runs a deployment's elements as Python processes on this machine. `create` settles ports, keys
 * and environment, stores the command under "deployment/key", and hands the slow part to a
 * background task: `setup` fetches and installs the package, then `RunElement` starts the process
 * in a temporary folder. `CleanupDeployment` ends all of this by cancelling the deployment's
 * context, giving the ports back and interrupting each command. Commands are guarded by `mutex_`
 * and contexts by `deploymentContextMu_`; where both are needed, `mutex_` is taken first.
 * Background work runs in `tasks_`, which the destructor waits for.
 */
#include "agent/internal/runtime/runner/native_stack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include "agent/internal/api/client.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/config/base64.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/installer/installer.h"
#include "agent/internal/installer/publish.h"
#include "agent/internal/installer/temp_dir.h"
#include "agent/internal/runtime/runner/element_events.h"
#include "agent/internal/runtime/topics.h"
#include "agent/internal/utils/files.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qanto::runtime::runner {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFile = "element_config.json";
constexpr std::string_view kEndedDuringSetup = "process ended during setup";

// The element's key pair in the form the runner reads: standard base64 of
// the raw public key and of the 64-byte private key (seed, then public key).
struct ServerKeys {
  std::string Public;
  std::string Private;
};
QANTO_JSON_RECORD(ServerKeys, (), (Public, "Public"), (Private, "Private"))

struct PublicServerKey {
  // The public half alone, for the log line in `create`; `ServerKeys` also holds the private key
  // and goes only into the element's environment.
  std::string Public;
};
QANTO_JSON_RECORD(PublicServerKey, (), (Public, "Public"))

std::string Bytes(const std::array<unsigned char, 32>& key) {
  // The length is passed along because a raw key can contain zero bytes, which would cut a C
  // string short.
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

// The variant's own id wins; without one, the id is derived from the element id and version, so
// the same pair must lead to the same package folder.
std::string VariantID(const api::model::ElementDetails& details) {
  if (!details.variant.id.empty()) return details.variant.id;
  return installer::GenerateVariantUUID(details.element.id, details.version.version);
}

// The element's environment folder and the publish file of its package
// folder.
struct Environment {
  // For a child element this is the parent's environment, while `publish` still describes the
  // child.
  std::string venv;
  api::model::Publish publish;
};

// Picks one of four cases, in this order: a development install whose source lists sub-elements, a
// plain development install, a published child, and a standalone element. A child runs in its
// parent's .venv and the others in the one of their own package folder.
Result<Environment> ChooseEnvironment(const std::string& data_dir, const std::string& variant_id) {
  fs::path elements = fs::path(data_dir) / "elements" / "elements";
  fs::path package = elements / variant_id;
  fs::path dev_pkg = package / "dev-pkg";
  std::error_code ec;
  // With the error-code form, a path that cannot be examined counts as no development install
  // instead of throwing.
  if (fs::exists(dev_pkg, ec)) {
    auto source = utils::ReadFile(dev_pkg.string());
    if (!source) return source.error().Rewrap(fmt::format("cannot ready dev-pkg file: {}", source.error().message()));
    // The file's content is the folder from which the publish file is read. An empty file falls
    // through to the published cases below.
    if (!source->empty()) {
      auto publish = installer::ReadPublishFile(*source);
      if (!publish) return publish.error();
      // Sub-elements mean that the source folder describes the parent, so its id and version name
      // the environment folder.
      if (publish->sub_elements && !publish->sub_elements->empty()) {
        std::string venv =
            (elements / installer::GenerateVariantUUID(publish->id, publish->version) / ".venv").string();
        // What has to run is the child, and its name is found only in its own package folder.
        auto own = installer::ReadPublishFile(package.string());
        if (!own) return own.error();
        log::Info("Dev Install Parent/Child Element Detected",
                  {{"parentElementID", publish->id}, {"version", publish->version}, {"venvPath", venv}});
        return Environment{venv, std::move(*own)};
      }
      std::string venv = (package / ".venv").string();
      log::Info("Dev Install Element Detected",
                {{"elementID", publish->id}, {"version", publish->version}, {"venvPath", venv}});
      return Environment{venv, std::move(*publish)};
    }
  }
  auto publish = installer::ReadPublishFile(package.string());
  if (!publish) return publish.error();
  if (!publish->parent_element_id.empty()) {
    std::string venv =
        (elements / installer::GenerateVariantUUID(publish->parent_element_id, publish->version) / ".venv").string();
    log::Info("Parent/Child Element Detected", {{"elementID", publish->id},
                                                {"parentElementID", publish->parent_element_id},
                                                {"version", publish->version},
                                                {"venvPath", venv}});
    return Environment{venv, std::move(*publish)};
  }
  std::string venv = (package / ".venv").string();
  log::Info("Standard Element Detected",
            {{"elementID", publish->id}, {"version", publish->version}, {"venvPath", venv}});
  return Environment{venv, std::move(*publish)};
}

}  // namespace

// Writes the whole configuration into the working folder, replacing an earlier file. On success
// everything has been handed to the system and the file closed, so the process can be started
// right after.
Result<void> createConfig(const std::string& working_dir, const std::string& config) {
  std::string path = (fs::path(working_dir) / kConfigFile).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  std::string_view rest = config;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      // A signal can interrupt the call before anything is written; the same bytes are then tried
      // again.
      if (errno == EINTR) continue;
      auto err = Errorf("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      return err;
    }
    // One call may take fewer bytes than asked: if 4 of 10 are written, the next round starts at
    // the fifth with 6 left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The mode is exact whatever the file-creation mask.
  if (::fchmod(fd, 0644) != 0 || ::close(fd) != 0) return Errorf("close {}: {}", path, std::strerror(errno));
  return Ok();
}

// The agent's environment as a base for the element's, without the QANTO_ variables, so these do
// not reach the child process. A null `environ` gives an empty list.
std::vector<std::string> AgentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("QANTO_")) continue;
    env.emplace_back(entry);
  }
  return env;
}

// Everything `setup` needs, held by value or shared pointer, because the task goes on after
// `create` has returned and its arguments are gone.
struct NativeStack::setupJob {
  Context ctx;
  std::shared_ptr<elementCommand> ec;
  ElementConfig element;
  std::vector<std::string> env;
  std::shared_ptr<elementEvents> events;
  std::shared_ptr<ElementMQTT> element_mqtt;
};

NativeStack::NativeStack(std::string data_dir, std::shared_ptr<PortTracker> element_ports,
                         std::shared_ptr<PortTracker> preview_ports,
                         std::shared_ptr<installer::InstallerRunner> installer,
                         std::shared_ptr<AgentCommsBridge> agent_comms_bridge,
                         std::shared_ptr<storage::StorageAgent> storage_agent)
    : elementPorts_(std::move(element_ports)),
      previewPorts_(std::move(preview_ports)),
      dataDir_(std::move(data_dir)),
      installer_(std::move(installer)),
      agentCommsBridge_(std::move(agent_comms_bridge)),
      storageAgent_(std::move(storage_agent)) {}

// Cancelling comes first so that running tasks can end; the wait then has to finish before the
// members go, since `setup` tasks use `this`. The lock is released before waiting.
NativeStack::~NativeStack() {
  {
    std::lock_guard lock(deploymentContextMu_);
    for (auto& [id, dc] : deploymentContexts_) dc.cancel();
  }
  tasks_.Wait();
}

std::shared_ptr<NativeStack> NewNativeStack(std::string data_dir, std::shared_ptr<PortTracker> element_ports,
                                            std::shared_ptr<PortTracker> preview_ports,
                                            std::shared_ptr<installer::InstallerRunner> installer,
                                            std::shared_ptr<AgentCommsBridge> agent_comms_bridge,
                                            std::shared_ptr<storage::StorageAgent> storage_agent) {
  return std::make_shared<NativeStack>(std::move(data_dir), std::move(element_ports), std::move(preview_ports),
                                       std::move(installer), std::move(agent_comms_bridge), std::move(storage_agent));
}

// Gives null for an unknown name. The shared pointer keeps the command alive for the caller even
// if a clean-up removes it from the map meanwhile.
std::shared_ptr<elementCommand> NativeStack::Command(const std::string& name) {
  std::shared_lock lock(mutex_);
  auto it = elementCommands_.find(name);
  return it == elementCommands_.end() ? nullptr : it->second;
}

// Made on first use as a child of the application's context, so a shutdown of the agent ends each
// deployment too. A cancelled context stays in the map: asking again for the same id returns the
// ended one, and the check in `create` relies on this.
Context NativeStack::GetDeploymentContext(const std::string& deployment_id) {
  std::lock_guard lock(deploymentContextMu_);
  auto it = deploymentContexts_.find(deployment_id);
  if (it != deploymentContexts_.end()) return it->second.ctx;
  log::Info("creating deployment context", {{"deploymentID", deployment_id}});
  auto [ctx, cancel] = WithCancel(cleanup::GetAppContext());
  deploymentContexts_.emplace(deployment_id, deploymentContext{ctx, cancel});
  return ctx;
}

void NativeStack::CancelDeploymentContext(const std::string& deployment_id) {
  std::lock_guard lock(deploymentContextMu_);
  log::Info("cancelling deployment context", {{"deploymentID", deployment_id}});
  auto it = deploymentContexts_.find(deployment_id);
  if (it == deploymentContexts_.end()) {
    log::Warn("deployment context not found", {{"deploymentID", deployment_id}});
    return;
  }
  // The entry is not erased, so a later `create` for this deployment sees that it has ended.
  it->second.cancel();
}

// Works in two phases: under the lock it cancels the context and takes the deployment's commands
// out of the map, then it interrupts them without the lock. Returns only after each interrupt has
// returned.
Result<void> NativeStack::CleanupDeployment(const Context&, const std::string& deployment_id) {
  std::vector<std::shared_ptr<elementCommand>> stopping;
  {
    std::unique_lock lock(mutex_);
    // Has to happen while `mutex_` is held. `create` checks the context under the same lock, so an
    // element is either in the map already and is stopped here, or it sees the cancelled context
    // and is refused.
    CancelDeploymentContext(deployment_id);
    // The slash keeps deployment "d1" from matching the elements of "d10".
    std::string prefix = deployment_id + "/";
    for (auto it = elementCommands_.begin(); it != elementCommands_.end();) {
      if (!it->first.starts_with(prefix)) {
        ++it;
        continue;
      }
      std::shared_ptr<elementCommand> ec = it->second;
      // `erase` gives the next iterator, so the loop must not advance by itself here; `ec` still
      // holds the command.
      it = elementCommands_.erase(it);
      // Port 0 means that none was taken.
      if (ec->elementPort != 0) elementPorts_->ReleasePort(ec->elementPort);
      if (ec->previewPort != 0) previewPorts_->ReleasePort(ec->previewPort);
      stopping.push_back(std::move(ec));
    }
  }
  // An interrupt waits for its element's set-up, which can be in a long
  // package fetch; other deployments' set-ups need the lock meanwhile.
  std::vector<std::future<void>> interrupts;
  // Each interrupt gets a thread of its own, so the total wait is about that of the slowest one
  // and not the sum. The result is ignored: one failure does not keep the others from being
  // stopped.
  for (auto& ec : stopping) interrupts.push_back(std::async(std::launch::async, [ec] { (void)ec->interrupt(); }));
  for (auto& i : interrupts) i.wait();
  log::Info("native stack cleanup successful", {{"deploymentID", deployment_id}});
  return Ok();
}

// Does the quick part on the caller's thread and returns once `setup` has begun, not when the
// element runs. Fetch, install and start failures therefore never come back from here; they show
// up as the Failed state of the command's lifecycle.
Result<CreatedElement> NativeStack::create(std::shared_ptr<broker::Messager> mqtt_client, const std::string& swarm_id,
                                           const std::string& deployment_id, const EdgeConfig& edges,
                                           const ElementConfig& element,
                                           const std::map<std::string, std::vector<HostDefinition>>& next_hosts,
                                           std::shared_ptr<utils::Lifecycle<DeploymentState>> deployment,
                                           std::shared_ptr<const api::Client> api_client) {
  Context ctx = GetDeploymentContext(deployment_id);
  const api::model::ElementDetails& details = element.element;
  CreatedElement created;
  api::response::ElementDeploymentDetails& d = created.details;

  std::vector<std::string> env = {
      "ELEMENT_KEY=" + element.key,
      "ELEMENT_NAME=" + details.element.name,
      "ELEMENT_VERSION=" + details.version.version,
      "DEPLOYMENT_ID=" + deployment_id,
      "AGENT_HOST=localhost",
      "OTEL_SDK_DISABLED=1",
  };
  if (element.frame_method == "lossless") {
    d.lossless = true;
    env.push_back("ENABLE_LOSSLESS=1");
  }
  // An element with nowhere to send its output is marked as the final one, both in the reply and
  // in its environment. The same pairing is used for each flag below that the runner and the
  // caller both need.
  if (!next_hosts.empty()) {
    auto hosts = utils::json::Encode(next_hosts);
    if (!hosts) return hosts.error();
    log::Info("Setting output hosts", {{"hosts", *hosts}, {"deploymentID", deployment_id}, {"elementKey", element.key}});
    env.push_back("HOST_OUTPUT_KEYS=" + *hosts);
  } else {
    d.final_element = true;
    env.push_back("FINAL_ELEMENT=1");
  }
  if (details.element.is_inference) {
    d.is_inference = true;
    env.push_back("TRACK_INFERENCE=true");
  }
  if (details.element.is_training) d.is_training = true;
  // Device -1 hides the GPUs from CUDA, so an element that neither infers nor trains cannot occupy
  // one.
  if (!details.element.is_inference && !details.element.is_training) env.push_back("CUDA_VISIBLE_DEVICES=-1");

  auto ec = std::make_shared<elementCommand>();
  // Ports taken before the command is stored go back when `create` fails.
  auto release_ports = [&] {
    if (ec->previewPort != 0) previewPorts_->ReleasePort(ec->previewPort);
    if (ec->elementPort != 0) elementPorts_->ReleasePort(ec->elementPort);
  };
  for (const auto& slot : details.version.outputs.value_or(std::vector<api::model::ElementSlot>{})) {
    // Only the first preview output counts; the `break` below keeps it to one port per element.
    if (slot.content_type != "preview") continue;
    auto port = previewPorts_->GetPort();
    // No port has been taken at this point, so there is nothing to give back.
    if (!port) return port.error();
    ec->previewPort = *port;
    d.preview_port = *port;
    env.push_back(fmt::format("PREVIEW_PORT={}", *port));
    break;
  }
  // Only an element with predecessors listens for input. Missing and empty `prev_slots` both make
  // it a first element without a server port.
  if (edges.prev_slots && !edges.prev_slots->empty()) {
    auto port = elementPorts_->GetPort();
    if (!port) {
      // The preview port may have been taken above and is not yet known to any clean-up.
      release_ports();
      return port.error();
    }
    ec->elementPort = *port;
    d.element_server_port = *port;
    env.push_back(fmt::format("ELEMENT_SERVER_PORT={}", *port));
  } else {
    d.first_element = true;
    env.push_back("FIRST_ELEMENT=1");
  }

  // The same form is looked up by `Command` and matched by the prefix in `CleanupDeployment`; all
  // three must change together.
  std::string name = fmt::format("{}/{}", deployment_id, element.key);
  {
    std::unique_lock lock(mutex_);
    // A clean-up of the deployment has passed (it cancels the context under
    // this lock): nothing would stop this element or give its ports back.
    if (ctx.Done()) {
      release_ports();
      return Errorf("deployment {} has ended on this node", deployment_id);
    }
    // From here on the ports belong to `CleanupDeployment`, which finds them through the map.
    // Calling `release_ports` after this line could give the same port back twice.
    elementCommands_[name] = ec;
  }

  auto element_mqtt = NewElementMQTT(mqtt_client, swarm_id, name, ExceptionsOf(api_client));
  // Subscribed before the set-up task exists, so the watcher is in place before the process can
  // report anything.
  element_mqtt->SubscribeToStatus(ec->StatusWatcher(element_mqtt));

  auto keys = config::GenerateNewKeyPair();
  if (!keys) return keys.error();
  const auto& [public_key, seed] = *keys;
  // The private text is made of seed and public key, 32 + 32 = 64 bytes, which Base64 turns into
  // 88 characters; the public key alone takes 44.
  auto server_keys =
      utils::json::Encode(ServerKeys{config::Base64Encode(Bytes(public_key)),
                                     config::Base64Encode(Bytes(seed) + Bytes(public_key))});
  if (!server_keys) return server_keys.error();
  env.push_back("ELEMENT_SERVER_KEYS=" + *server_keys);
  auto logged_keys = utils::json::Encode(PublicServerKey{config::Base64Encode(Bytes(public_key))});
  // Only the public key may appear in the log.
  log::Info("Server Keys", {{"keys", logged_keys ? *logged_keys : ""}});

  config::KeyPair pair;
  pair.public_key = public_key;
  auto public_text = pair.PublicKeyToString();
  if (!public_text) return public_text.error();
  d.public_key = *public_text;
  created.public_key = *public_text;

  auto events = std::make_shared<elementEvents>(element, deployment_id, deployment, ec, api_client,
                                                (fs::path(dataDir_) / "artifacts").string(), agentCommsBridge_,
                                                storageAgent_);

  // The job carries its own copies and shared pointers; `env` is moved into it and must not be
  // used below this line.
  tasks_.Go([this, job = setupJob{ctx, ec, element, std::move(env), events, element_mqtt}] { setup(job); });
  // Watches the command in a task of its own, beside the set-up, so it is there for a set-up that
  // fails as well.
  tasks_.Go([ec, ctx, deployment, element_mqtt] { ec->monitorElement(ctx, deployment, element_mqtt); });

  (void)ec->lifecycle->WaitForState(ElementState::Initialized);
  // `setup` has reached Initialized and holds the command's mutex by now, or the wait has ended
  // with an error that is ignored.
  return created;
}

// The background half of `create`. Each way out leaves the lifecycle in Failed or Started, so that
// whoever waits on the state is not left hanging; a new early return has to go through `fail` as
// well.
void NativeStack::setup(const setupJob& job) {
  const ElementConfig& element = job.element;
  const api::model::ElementDetails& details = element.element;
  const std::string& element_name = details.element.name;
  std::string variant_id = VariantID(details);
  const auto& ec = job.ec;
  const auto& element_mqtt = job.element_mqtt;
  auto fail = [&](const std::string& message) {
    ec->lifecycle->ChangeState(ElementState::Failed, Error::New(message));
  };

  log::Info("Running background element setup", {{"key", element.key}});
  // Taken before Initialized is announced and held to the end. `create` waits for that state, so
  // once it returns, anyone who needs this mutex waits until the process is started or the set-up
  // has failed.
  std::unique_lock lock(ec->mutex);
  ec->lifecycle->ChangeState(ElementState::Initialized);
  // The deployment can end between the check in `create` and the start of this task.
  if (job.ctx.Done()) return fail(std::string(kEndedDuringSetup));

  // A draft goes straight to the start, with neither a fetch nor an install.
  if (details.version.is_draft) {
    log::Info("Dev Element so install skipped", {{"element", element_name}, {"version", details.version.version}});
  } else {
    log::Info("Checking element install state", {{"key", element.key}});
    auto state = installer_->CheckInstallState(variant_id, variant_id);
    if (!state) return fail(fmt::format("cannot check for install {} package: {}", element_name, state.error()));

    // Only the fetch depends on this; the install step below runs for a package that was already
    // present too.
    if (!state->PackagePresent) {
      log::Info("Element package not present so fetching", {{"key", element.key}, {"variantID", variant_id}});
      (void)element_mqtt->PublishStatus(std::string(kStatusFetching));
      auto providers = storageAgent_->FindPackageProviders(variant_id);
      // A failed search and an empty result end the same way, and the message tells them apart.
      if (!providers || providers->empty()) {
        log::Error("cannot find providers for package", {{"key", element.key}, {"variantID", variant_id}});
        (void)element_mqtt->PublishException({"cannot find providers for package"});
        return fail(providers ? fmt::format("cannot find providers for package {}: no providers", element_name)
                              : fmt::format("cannot find providers for package {}: {}", element_name,
                                            providers.error()));
      }
      auto providers_json = utils::json::Encode(*providers);
      log::Info("Found providers", {{"providers", providers_json ? *providers_json : ""}});
      // The list is known not to be empty here. The first provider is the only one tried, so a
      // failed fetch from it fails the set-up.
      const storage::Identifier& provider = providers->front();
      auto provider_json = utils::json::Encode(provider);
      log::Info("Using provider", {{"provider", provider_json ? *provider_json : ""}});
      if (auto fetched = storageAgent_->FetchPackage(provider.swarm_id, provider.node_id, variant_id); !fetched) {
        log::Error("Fetched package failed", {{"error", fetched.error()}});
        (void)element_mqtt->PublishException({"cannot fetch package"});
        return fail(fmt::format("cannot fetch {} package: {}", element_name, fetched.error()));
      }
      log::Info("Element fetched via storage agent", {{"key", element.key}, {"variantID", variant_id}});
    }

    // The fetch is not given the context and so runs to its end after a cancellation; this check
    // stops the work before the install.
    if (job.ctx.Done()) {
      (void)element_mqtt->PublishException({std::string(kEndedDuringSetup)});
      return fail(std::string(kEndedDuringSetup));
    }

    log::Info("Installing element from package", {{"key", element.key}, {"variantID", variant_id}});
    (void)element_mqtt->PublishStatus(std::string(kStatusInstalling));
    // The install gets the context, so it is told when the deployment ends. A failure is both
    // published for the element and stored in the lifecycle.
    if (auto installed = installer_->InstallPackage(job.ctx, variant_id); !installed) {
      std::string message = fmt::format("cannot install {} package: {}", element_name, installed.error());
      (void)element_mqtt->PublishException({message});
      return fail(message);
    }
  }

  log::Info("Starting element", {{"key", element.key}, {"variantID", variant_id}});
  (void)element_mqtt->PublishStatus(std::string(kStatusStarting));
  // The last look before a process exists. It also covers drafts, which skip the check after the
  // fetch, and an interrupt aimed at this element alone.
  if (ec->interrupted || job.ctx.Done()) return fail(std::string(kEndedDuringSetup));

  auto cmd = RunElement(job.ctx, variant_id, job.env, element.config.bytes.value_or(""), job.events);
  if (!cmd) {
    ec->lifecycle->ChangeState(ElementState::Failed, cmd.error());
    return;
  }
  // Stored before Started is announced, so that whoever waits for that state finds the command in
  // place.
  ec->cmd = *cmd;
  ec->lifecycle->ChangeState(ElementState::Started);
}

// Prepares the folder, configuration and environment, then starts the process in a task and
// returns the command without waiting for it to run. Errors returned here come from the
// preparation; how the process ended is reported through `events->OnComplete`.
Result<std::shared_ptr<command::CmdWrapper>> NativeStack::RunElement(const Context& ctx,
                                                                     const std::string& variant_id,
                                                                     std::vector<std::string> env,
                                                                     const std::string& config,
                                                                     std::shared_ptr<RunEvents> events) {
  // The id becomes a folder name below the data folder, so it is checked before a path is built
  // from it.
  if (auto bad = installer::IsValidVariantID(variant_id)) return Errorf("not a valid variantID: {}", *bad);
  auto chosen = ChooseEnvironment(dataDir_, variant_id);
  if (!chosen) return chosen.error();
  const api::model::Publish& publish = chosen->publish;

  auto made = installer::TempDir::Make("native_element_");
  if (!made) return made.error();
  // Removed with everything in it when the last holder lets go: here when a
  // later step fails, else once the completion event has run.
  auto working_dir = std::make_shared<installer::TempDir>(std::move(*made));
  const std::string& dir = working_dir->path();

  // The bridge learns of the folder before the process starts, so the link between element and
  // folder exists by the time the element uses it.
  agentCommsBridge_->AddWorkingDirectoryForElement(events->GetDeploymentID(), events->GetElementKey(), dir);
  if (auto written = createConfig(dir, config); !written) return written.error();

  // Uses the interpreter of the chosen environment, so that its installed packages are found. Of
  // the options, `-u` turns off output buffering, so log lines arrive as they are written, and
  // `-m` runs the module `runner` with the package name as its argument.
  auto cmd = command::NewCommandWithContext(ctx, publish.name + "-" + publish.version,
                                            (fs::path(chosen->venv) / "bin" / "python3").string(),
                                            {"-um", "runner", publish.name});
  const auto& settings = environment::Current();
  env.push_back("CONFIG_PATH=" + (fs::path(dir) / kConfigFile).string());
  // Keeps packages from the user's own site folder out of the import path, so only those of the
  // environment count.
  env.push_back("PYTHONNOUSERSITE=True");
  env.push_back(std::string("SHOW_FPS_LOGS=") + (settings.ShowFPSLogs.IsEnabled() ? "true" : "false"));
  env.push_back(fmt::format("FPS_LOG_FREQUENCY={}", settings.FPSLogFreq.Get()));
  // The filtered agent environment comes first and the element's own entries follow it.
  std::vector<std::string> full = AgentEnvironment();
  full.insert(full.end(), env.begin(), env.end());
  cmd->Cmd().env = std::move(full);
  cmd->Cmd().dir = dir;

  // Must stay ahead of the task below, which runs the command; afterwards the process could
  // already be producing output.
  events->BeforeStart(*cmd);

  // The task shares ownership of the command, the events and the folder, since this method returns
  // long before the process ends. It is mutable so that it can let go of the folder itself.
  tasks_.Go([cmd, events, working_dir, name = publish.name, version = publish.version]() mutable {
    cmd->Run();
    auto ended = cmd->WaitForState(command::ResultState::ResultComplete);
    std::optional<Error> err;
    if (!ended) {
      err = ended.error();
      log::Error("element did not complete successfully", {{"name", name}, {"version", version}, {"error", *err}});
    }
    // Called for success, with no error, as well as for failure. It comes before the folder is
    // released, so the handler can still read the files that the element left there.
    events->OnComplete(err);
    working_dir.reset();
  });
  return cmd;
}

}  // namespace qanto::runtime::runner
