/*
 * Moves artifacts between the node's artifacts folder, the storage network and an element's
 * working directory. Both hooks are chains of checks that log and return at the first step that
 * fails. BeforeStart must run first, because it records the working directory that OnComplete
 * reads from. The two meet in the file name built from the artifact ID: what OnComplete zips under
 * that name, a later BeforeStart on the same folder finds without fetching.
 */
#include "agent/internal/runtime/runner/element_events.h"

#include <filesystem>

#include "agent/internal/api/client.h"
#include "agent/internal/core/log.h"
#include "agent/internal/installer/installer.h"
#include "agent/internal/installer/zip.h"
#include "agent/internal/utils/files.h"

namespace qanto::runtime::runner {

namespace fs = std::filesystem;

namespace {

// An ID from the control server names a file of the artifacts folder; one
// that could leave it is refused.
bool IsFileNamePart(const std::string& id) {
  // A slash is what could lead out of the folder, as in "x/../../y", and a NUL would end the path
  // early in a system call.
  return !id.empty() && id.find('/') == std::string::npos && id.find('\0') == std::string::npos && id != "." &&
         id != "..";
}

// For the folder "/data" and the ID "x1" this gives "/data/artifact-x1.zip". The ID is not checked
// here, so callers must do that first.
std::string ArtifactFile(const std::string& artifact_dir, const std::string& id) {
  return (fs::path(artifact_dir) / fmt::format("artifact-{}.zip", id)).string();
}

Result<void> MakeArtifactDir(const std::string& dir) {
  std::error_code ec;
  // A folder that already exists is no error, so this can run before each use.
  fs::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir, ec.message());
  // Set separately because the process umask can take bits away when the folder is made. A failure
  // here does not fail the call.
  fs::permissions(dir, fs::perms(0770), ec);
  return Ok();
}

}  // namespace

// The command is passed as a shared pointer but kept as a weak one, so these events do not prolong
// its life; OnComplete has to lock it.
elementEvents::elementEvents(ElementConfig e, std::string deployment_id,
                             std::shared_ptr<utils::Lifecycle<DeploymentState>> deployment,
                             std::shared_ptr<elementCommand> ec, std::shared_ptr<const api::Client> api,
                             std::string artifact_dir, std::shared_ptr<AgentCommsBridge> agent_comms_bridge,
                             std::shared_ptr<storage::StorageAgent> storage_agent)
    : e_(std::move(e)),
      deploymentID_(std::move(deployment_id)),
      deployment_(std::move(deployment)),
      ec_(ec),
      api_(std::move(api)),
      artifactDir_(std::move(artifact_dir)),
      agentCommsBridge_(std::move(agent_comms_bridge)),
      storageAgent_(std::move(storage_agent)) {}

void elementEvents::BeforeStart(command::CmdWrapper& cmd) {
  // Stays ahead of the early returns: an element that is not for inference leaves at the next
  // check, yet OnComplete needs this path if it is a training element.
  workingDir_ = cmd.Cmd().dir;
  const auto& element = e_.element.element;
  const std::string& key = e_.key;
  if (!element.is_inference) {
    log::Debug("Element starting up is not an inference element", {{"key", key}});
    return;
  }
  // The parent only has to be present here; its ID plays no part in the fetch.
  if (!element.parent_element_id || element.parent_element_id->empty()) {
    log::Error("element has no parent, unable to add artifact", {{"key", key}});
    return;
  }
  auto settings = utils::json::Decode<ArtifactSettings>(e_.config.bytes.value_or(""));
  if (!settings) {
    log::Error("Error unmarshaling artifact settings", {{"key", key}, {"err", settings.error()}});
    return;
  }
  const std::string& artifact_id = settings->artifact_id;
  if (artifact_id.empty()) {
    log::Error("No artifact id set for element to retrieve", {{"key", key}});
    return;
  }
  // The ID becomes part of a file path.
  if (installer::IsValidVariantID(artifact_id)) {
    log::Error("Artifact id is not a valid UUID", {{"key", key}, {"artifactID", artifact_id}});
    return;
  }
  if (!api_) {
    log::Error("Cannot retrieve artifact", {{"artifactID", artifact_id}, {"error", "no control server"}, {"key", key}});
    return;
  }
  // The answer's content is not used. The call is a gate: the control server must grant this
  // artifact to this element and node, even when the zip already lies in the folder.
  auto artifact = api_->GetElementArtifact({element.id, artifact_id, api_->GetNodeID()});
  if (!artifact) {
    log::Error("Cannot retrieve artifact", {{"artifactID", artifact_id}, {"error", artifact.error()}, {"key", key}});
    return;
  }
  if (auto made = MakeArtifactDir(artifactDir_); !made) {
    log::Error("Cannot create artifact folder", {{"error", made.error()}, {"key", key}});
    return;
  }
  std::string file = ArtifactFile(artifactDir_, artifact_id);
  std::error_code ec;
  // A file from an earlier run is used again without asking the network. If the check itself
  // fails, the file counts as missing and is fetched.
  if (!fs::exists(file, ec)) {
    auto providers = storageAgent_->FindArtifactProviders(artifact_id);
    if (!providers) {
      log::Error("unable to fetch artifact from storage network", {{"error", providers.error()}, {"key", key}});
      return;
    }
    if (providers->empty()) {
      log::Error("cannot find providers for package: no providers", {{"key", key}});
      return;
    }
    // Encoded for the log alone, so a failure here just logs an empty text.
    auto providers_json = utils::json::Encode(*providers);
    log::Info("Found artifact providers", {{"providers", providers_json ? *providers_json : ""}});
    // The check for an empty list above makes front() valid. Only this provider is tried; when it
    // fails, the others are not asked.
    const storage::Identifier& provider = providers->front();
    auto provider_json = utils::json::Encode(provider);
    log::Info("Using first artifact provider", {{"provider", provider_json ? *provider_json : ""}});
    // No path comes back, so the unzip below relies on the fetch having placed the artifact at
    // `file`.
    if (auto fetched = storageAgent_->FetchArtifact(provider.swarm_id, provider.node_id, artifact_id); !fetched) {
      log::Error("Fetched package failed", {{"error", fetched.error()}, {"key", key}});
      return;
    }
    log::Info("Artifact fetched", {{"key", key}, {"variantID", e_.element.variant.id}});
  }
  if (auto unpacked = installer::Unzip(file, (fs::path(workingDir_) / "artifact").string()); !unpacked) {
    log::Warn("Unable to unzip artifact", {{"key", key}, {"error", unpacked.error()}});
  }
}

// The process's own error is ignored. Success is judged by the `completed` flag, which the status
// handler sets when the element reports "complete".
void elementEvents::OnComplete(const std::optional<Error>&) {
  const auto& element = e_.element.element;
  const std::string& key = e_.key;
  if (!element.is_training) {
    log::Debug("Completed element is not a training element", {{"key", key}});
    return;
  }
  // This also guards the dereference of the parent ID in the request further down.
  if (!element.parent_element_id || element.parent_element_id->empty()) {
    log::Error("element has no parent, unable to add artifact", {{"key", key}});
    return;
  }
  auto ec = ec_.lock();
  // A command that is already gone counts as not completed, so nothing is published for it.
  if (!ec || !ec->completed) {
    auto state = ec ? ec->lifecycle->WaitChanForState(ElementState::Uninitialized).get() : Ok();
    log::Info("Element did not complete successfully", {{"key", key}, {"err", state ? "" : state.error().message()}});
    return;
  }
  fs::path result_dir = fs::path(workingDir_) / "artifact";
  fs::path metadata_path = result_dir / "metadata.json";
  std::error_code exists_ec;
  // The overloads with an error code do not throw on a file system error; they return false, and
  // the folder or file then counts as missing.
  if (!fs::is_directory(result_dir, exists_ec)) {
    log::Warn("Artifact directory doesn't exist for training element", {{"key", key}});
    return;
  }
  if (!fs::exists(metadata_path, exists_ec)) {
    log::Warn("Metadata path doesn't exist for training element", {{"key", key}});
    return;
  }
  auto metadata_text = utils::ReadFile(metadata_path.string());
  if (!metadata_text) {
    log::Warn("Unable to read training metadata", {{"key", key}, {"error", metadata_text.error()}});
    return;
  }

  boost::json::object properties;
  // Stays null when the element reported no metrics, so the request still carries the
  // trainingMetrics member.
  boost::json::value metrics_json = nullptr;
  if (auto metrics = agentCommsBridge_->GetTrainingMetricsForElement(deploymentID_, key)) {
    auto encoded = metrics->ToJSON();
    if (!encoded) {
      log::Warn("Unable to encode artifact training metrics", {{"key", key}, {"error", encoded.error()}});
      return;
    }
    metrics_json = std::move(*encoded);
  }
  properties["trainingMetrics"] = std::move(metrics_json);
  // Decoded as a free value so that the whole of metadata.json reaches the control server, not
  // just the name.
  auto metadata_json = utils::json::Decode<boost::json::value>(*metadata_text);
  if (!metadata_json) {
    log::Warn("Unable to encode artifact metadata", {{"key", key}, {"error", metadata_json.error()}});
    return;
  }
  properties["metadata"] = std::move(*metadata_json);

  // The same text is decoded a second time, now as the record that gives the required name.
  auto metadata = utils::json::Decode<StandardMetadata>(*metadata_text);
  if (!metadata) {
    log::Error("unable to unmarshal standard metadata fields", {{"error", metadata.error()}, {"key", key}});
    return;
  }
  if (metadata->name.empty()) {
    log::Error("artifact metadata must include 'name' field", {{"key", key}});
    return;
  }
  // Done before the registration, so that a folder that cannot be made leaves no new entry on the
  // control server.
  if (auto made = MakeArtifactDir(artifactDir_); !made) {
    log::Error("Cannot create artifact folder", {{"error", made.error()}, {"key", key}});
    return;
  }
  if (!api_) {
    log::Error("unable to add artifact to api", {{"error", "no control server"}, {"key", key}});
    return;
  }
  api::request::NewArtifactRequest request{metadata->name,
                                           deploymentID_,
                                           key,
                                           std::string(api::model::ArtifactTypeTrainingRun),
                                           std::move(properties),
                                           "",
                                           "",
                                           "",
                                           std::vector<api::model::ArtifactOption>{{*element.parent_element_id}}};
  // Registration has to precede zipping, because the ID in the answer names the zip file. The
  // entry is not withdrawn if a later step fails.
  auto artifact = api_->CreateDeploymentArtifact(request);
  if (!artifact) {
    log::Error("unable to add artifact to api", {{"error", artifact.error()}, {"key", key}});
    return;
  }
  // This ID comes from the server's answer, so it is checked before it becomes part of a path.
  if (!IsFileNamePart(artifact->id)) {
    log::Error("unable to add artifact to api", {{"error", "artifact id cannot name a file"}, {"key", key}});
    return;
  }
  if (auto zipped = installer::ZipFolder(result_dir.string(), ArtifactFile(artifactDir_, artifact->id)); !zipped) {
    log::Warn("Unable to zip up trained artifacts", {{"key", key}, {"error", zipped.error()}});
    return;
  }
  // Only the ID is handed over, so the zip must already be in place under its name.
  if (auto added = storageAgent_->AddArtifact(artifact->id); !added) {
    log::Error("unable to add artifact to storage", {{"error", added.error()}, {"key", key}});
    return;
  }
  log::Info("Artifact uploaded", {{"key", key}});
}

}  // namespace qanto::runtime::runner
