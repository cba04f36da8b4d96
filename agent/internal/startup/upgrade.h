#pragma once

// The upgrades run at every start: newer runner wheels of the setup folder
// into the agent's wheel folder and every element environment, the local
// connection of a database that has none, and the element packages of the
// packages folder whose version the agent does not know yet.

#include <memory>
#include <string>

#include "agent/internal/api/client.h"
#include "agent/internal/api/services/shared_services.h"
#include "agent/internal/config/agent_info.h"
#include "agent/internal/config/node_info.h"
#include "agent/internal/installer/uv.h"
#include "common/result.h"

namespace qanto::startup {

// Replaces the "runner-*.whl" files of <data dir>/elements/wheels with
// those of the setup folder's "wheels" (the new ones are renamed into place
// before the old ones go, so the folder is never without a runner wheel),
// then upgrades the runner package in every <data dir>/elements/elements/*
// folder that has a ".venv", one after the other; a failed environment is
// logged and the others go on. Nothing to do without new wheels.
Result<void> UpdateRunner(const std::string& data_dir, installer::UvInstaller& uv);

// Gives a database without a local connection one (to the first control
// server of `agent_info`, in the first swarm of the default organisation,
// active at once), then imports the packages (UpdateElements).
Result<void> UpgradeControlAPI(const config::AgentInformation& agent_info, const config::NodeInformation& node_info,
                               const api::Client& client, api::services::SharedServices& services);

// Imports, through `client` (the agent's own API), every file of the
// packages folder (the ElementsFolder setting's "packages", else the setup
// folder's) whose element version has no variant yet. Never fails: a
// package that cannot be read or imported is logged and skipped.
Result<void> UpdateElements(const api::Client& client);
// UpdateElements on the packages in `packages_folder`.
void UpdateElementsFrom(const api::Client& client, const std::string& packages_folder);

}  // namespace qanto::startup
