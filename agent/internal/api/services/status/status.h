#pragma once

// DeploymentStatuses follows every deployment that this agent's broker
// carries news of: the status that a deployment's manager publishes for the
// whole deployment ("deployment-status/<swarm>/<deployment>", plain text),
// and each element's status and preview address
// ("status/<swarm>/<deployment>/<element>", "preview/..."; JSON objects).
//
// It keeps, in memory, per deployment the latest status and per element the
// latest status and preview; it writes every deployment status to the
// deployment maps that ran the deployment and to their run rows, and ends
// the runtime deployment (of the topic's swarm) on "stopped" or "error".
// Messages of one topic family are handled one at a time, in arrival order,
// so the last status published is the one that stays. Entries are made on
// first sight of a deployment ID and never removed.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/event_emitter.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::services::status {

struct ElementStatus {
  std::string Status;
  // Null until a preview message arrives.
  std::optional<std::string> Preview;
};
QANTO_JSON_RECORD(ElementStatus, (), (Status, "status"), (Preview, "preview"))

struct DeploymentStatus {
  std::string Status;
  // Element key to its status.
  std::map<std::string, ElementStatus> ElementStatuses;
};
QANTO_JSON_RECORD(DeploymentStatus, (), (Status, "status"), (ElementStatuses, "elementStatuses"))

inline constexpr char kDeploymentStatusTopic[] = "deployment-status/+/+";
inline constexpr char kElementStatusTopic[] = "status/+/+/+";
inline constexpr char kElementPreviewTopic[] = "preview/+/+/+";

class DeploymentStatuses : public std::enable_shared_from_this<DeploymentStatuses> {
 public:
  using Watch = utils::EventEmitter<std::string>::Queue;

  // `swarm_id` (the default swarm) ends deployments whose topic names no
  // swarm. The database work runs under `ctx`.
  static std::shared_ptr<DeploymentStatuses> NewDeploymentStatuses(Context ctx, std::string swarm_id,
                                                                   std::shared_ptr<const db::Queries> db,
                                                                   std::shared_ptr<broker::Messager> mqtt);
  DeploymentStatuses(const DeploymentStatuses&) = delete;
  DeploymentStatuses& operator=(const DeploymentStatuses&) = delete;

  // Makes the three subscriptions (QoS 2), stopping at the first that fails.
  Result<void> Start();

  // The deployment's status changes, starting with its current status (""
  // before the first).
  Watch OnChange(const std::string& deployment_id);
  // Ends a watch that OnChange gave for the deployment.
  void OffChange(const std::string& deployment_id, const Watch& watch);
  // How many watches of the deployment are open (none for an ID never seen).
  std::size_t Watchers(const std::string& deployment_id);
  // A snapshot; "deployment %s not found" for an ID never seen.
  Result<DeploymentStatus> GetDeploymentStatus(const std::string& deployment_id) const;
  // "deployment %s not found", "element %s not found in deployment %s".
  Result<ElementStatus> GetDeploymentElementStatus(const std::string& deployment_id,
                                                   const std::string& element_key) const;

 private:
  struct Entry {
    std::string status;
    std::map<std::string, ElementStatus> element_statuses;
    utils::EventEmitter<std::string> on_deployment_change_event;
    mutable std::shared_mutex element_mu;
  };

  DeploymentStatuses(Context ctx, std::string swarm_id, std::shared_ptr<const db::Queries> db,
                     std::shared_ptr<broker::Messager> mqtt)
      : ctx_(std::move(ctx)), swarm_id_(std::move(swarm_id)), db_(std::move(db)), mqtt_(std::move(mqtt)) {}

  void OnDeploymentStatus(const broker::Message& message);
  void OnElementStatus(const broker::Message& message);
  void OnElementPreview(const broker::Message& message);
  // Decodes an element message ("status/<swarm>/<deployment>/<element>" and
  // its kind) and hands it to `change`; logs `undecodable` and drops it when
  // it does not decode.
  template <typename Payload, typename Change>
  void OnElementMessage(const broker::Message& message, std::string_view undecodable, Change change);

  // The entry of the deployment, made when missing, under the write lock.
  std::shared_ptr<Entry> EntryFor(const std::string& deployment_id);
  void updateDeploymentStatus(const std::string& deployment_id, const std::string& status);
  void endDeployment(const std::string& swarm_id, const std::string& deployment_id);
  // Applies `change` to the element, made when missing, under the
  // deployment's element lock.
  template <typename Change>
  void updateElement(const std::string& deployment_id, const std::string& element_key, Change change);

  const Context ctx_;
  const std::string swarm_id_;
  const std::shared_ptr<const db::Queries> db_;
  const std::shared_ptr<broker::Messager> mqtt_;
  mutable std::shared_mutex statuses_mu_;
  std::map<std::string, std::shared_ptr<Entry>> statuses_;
};

}  // namespace qanto::api::services::status
