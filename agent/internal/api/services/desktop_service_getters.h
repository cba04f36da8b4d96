#pragma once

// The container's slots of the desktop client's services: users, projects
// and canvases, each built once on the container's database.

#include <memory>

#include "agent/internal/api/services/canvas/canvas.h"
#include "agent/internal/api/services/project/project.h"
#include "agent/internal/api/services/shared_services.h"
#include "agent/internal/api/services/user/user.h"
#include "common/result.h"

namespace qanto::api::services {

Result<std::shared_ptr<user::Service>> BuildUserService(SharedServices& services);
inline constexpr ServiceSlot<user::Service> kUserService{"user", &BuildUserService};

Result<std::shared_ptr<project::Service>> BuildProjectService(SharedServices& services);
inline constexpr ServiceSlot<project::Service> kProjectService{"project", &BuildProjectService};

// Runs canvases through the container's deployment-map service ("cannot get
// deployment map service: %w").
Result<std::shared_ptr<canvas::Service>> BuildCanvasService(SharedServices& services);
inline constexpr ServiceSlot<canvas::Service> kCanvasService{"canvas", &BuildCanvasService};

}  // namespace qanto::api::services
