#pragma once

// The container's slots of the services that several route families share:
// flows, clusters, computers, devices, the deployment status tracker and deployment maps. Each
// is built on its first `services.Get(kX)` and the same instance is handed
// out afterwards (see ServiceSlot).

#include <memory>
#include <string>

#include "agent/internal/api/services/approval/approval.h"
#include "agent/internal/api/services/cluster/cluster.h"
#include "agent/internal/api/services/computer/computer.h"
#include "agent/internal/api/services/deploymentmap/deployment_map.h"
#include "agent/internal/api/services/device/device.h"
#include "agent/internal/api/services/flow/flow.h"
#include "agent/internal/api/services/shared_services.h"
#include "agent/internal/api/services/status/status.h"
#include "common/result.h"

namespace qanto::api::services {

// The ID of the default swarm: the first swarm of the default
// organisation. Without one the process ends ("cannot get default swarm").
std::string MustGetDefaultSwarmID(SharedServices& services);

// The flows over the container's database.
Result<std::shared_ptr<flow::Service>> BuildFlowService(SharedServices& services);
inline constexpr ServiceSlot<flow::Service> kFlowService{"flow", &BuildFlowService};

// The clusters, loaded and advertised with the settings' API and MQTT
// ports.
Result<std::shared_ptr<cluster::Service>> BuildClusterService(SharedServices& services);
inline constexpr ServiceSlot<cluster::Service> kClusterService{"cluster", &BuildClusterService};

// The computers, loaded from the database, following the cluster service
// ("cannot get cluster service: %w").
Result<std::shared_ptr<computer::Service>> BuildComputerService(SharedServices& services);
inline constexpr ServiceSlot<computer::Service> kComputerService{"computer", &BuildComputerService};

// The devices, loaded from the database, with the cluster and computer
// services ("cannot get cluster service: %w", "cannot get computer service:
// %w").
Result<std::shared_ptr<device::Service>> BuildDeviceService(SharedServices& services);
inline constexpr ServiceSlot<device::Service> kDeviceService{"device", &BuildDeviceService};

// The tracker of the default swarm on the shared MQTT client, subscribed at
// once (a failed subscription is logged, the tracker kept); "cannot get
// mqtt client: %w" without a client.
Result<std::shared_ptr<status::DeploymentStatuses>> BuildDeploymentStatusesService(SharedServices& services);
inline constexpr ServiceSlot<status::DeploymentStatuses> kDeploymentStatusesService{
    "deployment statuses", &BuildDeploymentStatusesService};

// The deployment maps, with the flow service as their runtime deployment
// creator (built first, and kept even when the rest fails), the shared
// MQTT client ("cannot get mqtt client"), the tracker ("cannot get
// deployment statuses service: %w") and the element service ("cannot get
// element service: %w"). Building it resets the runs a previous start
// left active.
Result<std::shared_ptr<deploymentmap::Service>> BuildDeploymentMapService(SharedServices& services);
inline constexpr ServiceSlot<deploymentmap::Service> kDeploymentMapService{"deployment map",
                                                                           &BuildDeploymentMapService};

// The approval of other agents' connection queries on the shared MQTT
// client ("cannot get mqtt client: %w"), with automatic approval as the
// setting ConnectionAutoApprove says.
Result<std::shared_ptr<approval::Service>> BuildApprovalService(SharedServices& services);
inline constexpr ServiceSlot<approval::Service> kApprovalService{"approval", &BuildApprovalService};

}  // namespace qanto::api::services
