/*
 * Turns MQTT status messages into an in-memory table, database rows and change events. Start
 * subscribes three handlers that hold the tracker weakly; each splits the topic to find the
 * deployment and then updates its Entry. A deployment status goes to memory first, then to the
 * database and last to the watchers, while element news stays in memory. statuses_mu_ guards the
 * map and the status of each deployment, and an entry's element_mu guards its elements. Entries
 * are shared pointers, so work on one can go on after the map lock is released.
 */
#include "agent/internal/api/services/status/status.h"

#include <vector>

#include <fmt/format.h>

#include "agent/internal/core/log.h"

namespace qanto::api::services::status {
namespace {

// Splits at every slash and keeps empty parts, so positions stay fixed: "deployment-status//d1"
// gives {"deployment-status", "", "d1"}, with the deployment still at index 2. An empty topic
// gives one empty segment.
std::vector<std::string> Segments(const std::string& topic) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = topic.find('/', start);
    // For the last segment `slash` is npos; the length is then larger than what remains, and
    // substr stops at the end of the string.
    segments.push_back(topic.substr(start, slash - start));
    if (slash == std::string::npos) return segments;
    start = slash + 1;
  }
}

// Kept apart from ElementStatus, because a message carries only one of that record's two fields.
struct StatusMessage {
  std::string Status;
};
QANTO_JSON_RECORD(StatusMessage, (), (Status, "status"))

struct PreviewMessage {
  // Ends up in ElementStatus::Preview.
  std::string Address;
};
QANTO_JSON_RECORD(PreviewMessage, (), (Address, "address"))

}  // namespace

std::shared_ptr<DeploymentStatuses> DeploymentStatuses::NewDeploymentStatuses(
    Context ctx, std::string swarm_id, std::shared_ptr<const db::Queries> db, std::shared_ptr<broker::Messager> mqtt) {
  // The constructor is private, which rules out make_shared. A shared_ptr has to own the object
  // before Start runs, or weak_from_this would give an empty pointer and the handlers would drop
  // every message.
  return std::shared_ptr<DeploymentStatuses>(
      new DeploymentStatuses(std::move(ctx), std::move(swarm_id), std::move(db), std::move(mqtt)));
}

Result<void> DeploymentStatuses::Start() {
  // The handlers hold the tracker weakly. With a strong pointer, the tracker and the messager it
  // owns a share of could keep each other alive.
  std::weak_ptr<DeploymentStatuses> self = weak_from_this();
  auto handler = [self](void (DeploymentStatuses::*method)(const broker::Message&)) {
    return [self, method](broker::Messager&, const broker::Message& message) {
      // The locked pointer keeps the tracker alive for the whole call; a message that comes after
      // its end is dropped.
      if (auto tracker = self.lock()) (tracker.get()->*method)(message);
    };
  };
  // Each subscription is waited for before the next is made. Those already made stay in place when
  // a later one fails.
  if (auto r = broker::HandleToken(
          mqtt_->SubscribeOrdered(kDeploymentStatusTopic, 2, handler(&DeploymentStatuses::OnDeploymentStatus)),
          "subscribe to deployment status");
      !r) {
    return r;
  }
  if (auto r = broker::HandleToken(
          mqtt_->SubscribeOrdered(kElementStatusTopic, 2, handler(&DeploymentStatuses::OnElementStatus)),
          "subscribe to element statuses");
      !r) {
    return r;
  }
  return broker::HandleToken(
      mqtt_->SubscribeOrdered(kElementPreviewTopic, 2, handler(&DeploymentStatuses::OnElementPreview)),
      "subscribe to element preview messages");
}

DeploymentStatuses::Watch DeploymentStatuses::OnChange(const std::string& deployment_id) {
  // Watching an unseen ID makes its entry, so GetDeploymentStatus then succeeds with an empty
  // status.
  return EntryFor(deployment_id)->on_deployment_change_event.Subscribe();
}

void DeploymentStatuses::OffChange(const std::string& deployment_id, const Watch& watch) {
  EntryFor(deployment_id)->on_deployment_change_event.Unsubscribe(watch);
}

std::size_t DeploymentStatuses::Watchers(const std::string& deployment_id) {
  std::shared_ptr<Entry> entry;
  {
    std::shared_lock lock(statuses_mu_);
    // Uses find and not EntryFor, so asking does not make an entry. The pointer is copied out so
    // that the emitter is called without the map lock.
    auto it = statuses_.find(deployment_id);
    if (it == statuses_.end()) return 0;
    entry = it->second;
  }
  return entry->on_deployment_change_event.SubscriberCount();
}

Result<DeploymentStatus> DeploymentStatuses::GetDeploymentStatus(const std::string& deployment_id) const {
  std::shared_lock lock(statuses_mu_);
  auto it = statuses_.find(deployment_id);
  if (it == statuses_.end()) return Error::New(fmt::format("deployment {} not found", deployment_id));
  const Entry& entry = *it->second;
  // Both locks are held during the copy, so the status and the elements belong to one moment. The
  // order is statuses_mu_, then element_mu; updateElement does not reverse it, since EntryFor has
  // released the map lock by the time it returns.
  std::shared_lock element_lock(entry.element_mu);
  return DeploymentStatus{entry.status, entry.element_statuses};
}

Result<ElementStatus> DeploymentStatuses::GetDeploymentElementStatus(const std::string& deployment_id,
                                                                     const std::string& element_key) const {
  std::shared_lock lock(statuses_mu_);
  auto it = statuses_.find(deployment_id);
  if (it == statuses_.end()) return Error::New(fmt::format("deployment {} not found", deployment_id));
  const Entry& entry = *it->second;
  std::shared_lock element_lock(entry.element_mu);
  auto element = entry.element_statuses.find(element_key);
  if (element == entry.element_statuses.end()) {
    return Error::New(fmt::format("element {} not found in deployment {}", element_key, deployment_id));
  }
  return element->second;
}

std::shared_ptr<DeploymentStatuses::Entry> DeploymentStatuses::EntryFor(const std::string& deployment_id) {
  std::unique_lock lock(statuses_mu_);
  // For a new ID this inserts a null pointer, which the next line fills. Both happen under the
  // exclusive lock, so two first users get the same entry.
  auto& entry = statuses_[deployment_id];
  if (!entry) entry = std::make_shared<Entry>();
  return entry;
}

void DeploymentStatuses::OnDeploymentStatus(const broker::Message& message) {
  auto segments = Segments(message.topic);
  // Protects the indexing below: segment 1 is the swarm, segment 2 the deployment.
  if (segments.size() < 3) return;
  const std::string& deployment_id = segments[2];
  updateDeploymentStatus(deployment_id, message.payload);
  // The whole payload is compared, so the JSON text {"status":"stopped"} is recorded as a status
  // but ends nothing.
  if (message.payload == "stopped" || message.payload == "error") {
    endDeployment(segments[1].empty() ? swarm_id_ : segments[1], deployment_id);
  }
}

void DeploymentStatuses::updateDeploymentStatus(const std::string& deployment_id, const std::string& status) {
  auto entry = EntryFor(deployment_id);
  {
    std::unique_lock lock(statuses_mu_);
    // The lock covers just the assignment, so readers do not wait for the database work that
    // follows.
    entry->status = status;
  }
  auto logged = [&](const Result<void>& r) {
    if (!r) {
      log::Error("Cannot update deployment status in database",
                 {{"error", r.error()}, {"deploymentID", deployment_id}, {"status", status}});
    }
  };
  // Both updates run even if the first fails. Errors are logged and not returned, so the watchers
  // get the status in any case.
  logged(db_->UpdateDeploymentMapStatusWithRuntimeDeploymentID(ctx_, {status, deployment_id}));
  logged(db_->UpdateDeploymentMapDeploymentStatus(ctx_, {status, deployment_id}));
  std::string current;
  {
    std::shared_lock lock(statuses_mu_);
    current = entry->status;
  }
  // Emitted with no lock of the tracker held, from the copy read just before.
  entry->on_deployment_change_event.Emit(std::move(current));
}

void DeploymentStatuses::endDeployment(const std::string& swarm_id, const std::string& deployment_id) {
  // The row is matched by swarm and ID together, so a stop whose topic names another swarm leaves
  // the deployment running.
  if (auto r = db_->EndDeployment(ctx_, {swarm_id, deployment_id}); !r) {
    log::Error("Cannot end runtime deployment in database", {{"error", r.error()}});
  }
}

template <typename Change>
void DeploymentStatuses::updateElement(const std::string& deployment_id, const std::string& element_key,
                                       Change change) {
  auto entry = EntryFor(deployment_id);
  std::unique_lock element_lock(entry->element_mu);
  // A new element starts with an empty status and a null preview. The two message kinds can
  // therefore come in either order, and each changes only its own field. `change` runs with the
  // element lock held and must not call a getter of this tracker, which would take the lock again.
  change(entry->element_statuses[element_key]);
}

template <typename Payload, typename Change>
void DeploymentStatuses::OnElementMessage(const broker::Message& message, std::string_view undecodable,
                                          Change change) {
  auto segments = Segments(message.topic);
  // "status/s/d1/e1" splits into four parts, with the deployment at index 2 and the element key at
  // 3. The swarm is not used for elements.
  if (segments.size() < 4) return;
  auto decoded = utils::json::Decode<Payload>(message.payload);
  // Checked before any entry is touched, so a bad message neither makes an element nor changes
  // one.
  if (!decoded) {
    log::Error(undecodable, {{"error", decoded.error()}});
    return;
  }
  change(segments[2], segments[3], *decoded);
}

void DeploymentStatuses::OnElementStatus(const broker::Message& message) {
  OnElementMessage<StatusMessage>(
      message, "cannot unmarshal status message",
      [this](const std::string& deployment_id, const std::string& key, const StatusMessage& decoded) {
        log::Debug("[DEPLOYMENT] update element status",
                   {{"deploymentID", deployment_id}, {"key", key}, {"status", decoded.Status}});
        // Capturing by reference works because updateElement calls the lambda before it returns.
        updateElement(deployment_id, key, [&](ElementStatus& element) { element.Status = decoded.Status; });
      });
}

void DeploymentStatuses::OnElementPreview(const broker::Message& message) {
  OnElementMessage<PreviewMessage>(
      message, "cannot unmarshal preview message",
      [this](const std::string& deployment_id, const std::string& key, const PreviewMessage& decoded) {
        updateElement(deployment_id, key, [&](ElementStatus& element) { element.Preview = decoded.Address; });
      });
}

}  // namespace qanto::api::services::status
