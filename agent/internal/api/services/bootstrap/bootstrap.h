#pragma once

// The bootstrap flow: a ready-made chat companion of three elements (an
// initiator, an API element and a language-model chat element) that a fresh
// installation can run at once, all placed on the manager node of the
// organisation's first swarm. Once stored it is kept as it is, whatever
// swarm it was made for.

#include <memory>
#include <string>

#include "agent/internal/api/model/flow.h"
#include "agent/internal/api/services/db/queries.h"
#include "agent/internal/api/services/flow/flow.h"
#include "agent/internal/api/services/swarm/swarm.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::services::bootstrap {

inline constexpr char kBootstrapFlowID[] = "7784550a-d143-43c6-93ef-163edf937156";
inline constexpr char kBootstrapFlowName[] = "Generated Companion Chat";

class Service {
 public:
  Service(std::shared_ptr<const db::Queries> db, std::shared_ptr<flow::Service> flows,
          std::shared_ptr<swarm::Service> swarms)
      : db_(std::move(db)), flows_(std::move(flows)), swarms_(std::move(swarms)) {}

  // The stored bootstrap flow, or the one made now for the user in the
  // organisation's first swarm: "failed to get swarms", "failed to find
  // default swarm", "failed to get bootstrap flow: %s", "failed to create
  // bootstrap flow".
  Result<model::Flow> CreateFlowIfNotExists(const Context& ctx, const std::string& user_id,
                                            const std::string& organization_id) const;

 private:
  std::shared_ptr<const db::Queries> db_;  // not used by the flow's creation
  std::shared_ptr<flow::Service> flows_;
  std::shared_ptr<swarm::Service> swarms_;
};

}  // namespace qanto::api::services::bootstrap
