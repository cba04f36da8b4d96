// The methods of the control query set (queries/control.sql).

#include "agent/internal/api/services/db/queries_impl.h"

namespace qanto::api::services::db {

// Three helpers carry the methods here: One turns a single result row into a value, Many collects
// rows into a vector, and Exec reports only success or an error. When nothing matches, One gives a
// no-rows error that IsNoRows recognises, Many gives an empty vector, and Exec still succeeds.
// Here the stored row comes back, and a second insert of the same id fails on the primary UNIQUE
// constraint.
Result<SwarmNode> Queries::CreateSwarmNode(const Context& ctx, const CreateSwarmNodeParams& arg) const {
  return One<SwarmNode>(ctx, sql::kCreateSwarmNode, arg);
}

// Fills in address, hostname and public key for the node holding the registration code, once. A
// used or unknown code still returns success, so a caller must read the node back with
// GetSwarmNodeWithSwarm to learn whether its values were stored.
Result<void> Queries::RegisterSwarmNode(const Context& ctx, const RegisterSwarmNodeParams& arg) const {
  return Exec(ctx, sql::kRegisterSwarmNode, arg);
}

// The node id is bound last, after address and hostname. An empty optional overwrites the stored
// value with NULL rather than keeping it.
Result<void> Queries::UpdateSwarmNodeAddress(const Context& ctx, const UpdateSwarmNodeAddressParams& arg) const {
  return Exec(ctx, sql::kUpdateSwarmNodeAddress, arg);
}

// Binds the swarm id first and the node id second; an empty swarm id takes the node out of its
// swarm. The swarm is not checked for existence.
Result<void> Queries::AssignSwarmNode(const Context& ctx, const AssignSwarmNodeParams& arg) const {
  return Exec(ctx, sql::kAssignSwarmNode, arg);
}

// Besides the node itself, the row holds values derived from its swarm: whether this node is the
// manager, and the manager's address, which is empty when the node has no swarm or the manager has
// no address.
Result<GetSwarmNodeRow> Queries::GetSwarmNode(const Context& ctx, const std::string& id) const {
  return One<GetSwarmNodeRow>(ctx, sql::kGetSwarmNode, id);
}

Result<GetSwarmNodeWithSwarmRow> Queries::GetSwarmNodeWithSwarm(
    const Context& ctx, const std::optional<std::string>& registration_code) const {
  return One<GetSwarmNodeWithSwarmRow>(ctx, sql::kGetSwarmNodeWithSwarm, registration_code);
}

// An empty swarm id matches nothing, not even nodes without a swarm; those come from
// GetOrphanNodes.
Result<std::vector<SwarmNode>> Queries::GetNodesInSwarm(const Context& ctx,
                                                        const std::optional<std::string>& swarm_id) const {
  return Many<SwarmNode>(ctx, sql::kGetNodesInSwarm, swarm_id);
}

// Returns nodes that have no swarm but do have an address, so a node created and not yet given one
// stays out of the list.
Result<std::vector<SwarmNode>> Queries::GetOrphanNodes(const Context& ctx) const {
  return Many<SwarmNode>(ctx, sql::kGetOrphanNodes);
}

// A node can manage one swarm at most, as manager_node_id is unique. The manager's node row need
// not exist at this point.
Result<SwarmInfo> Queries::CreateSwarmInfo(const Context& ctx, const CreateSwarmInfoParams& arg) const {
  return One<SwarmInfo>(ctx, sql::kCreateSwarmInfo, arg);
}

// Both the swarm id and the organization must match, so a swarm of another organization reads as
// no rows.
Result<SwarmInfo> Queries::GetSwarm(const Context& ctx, const GetSwarmParams& arg) const {
  return One<SwarmInfo>(ctx, sql::kGetSwarm, arg);
}

// Each row nests the manager's node, and a swarm whose manager row is missing drops out of the
// list without an error.
Result<std::vector<GetSwarmsForOrganizationRow>> Queries::GetSwarmsForOrganization(
    const Context& ctx, const std::string& organization_id) const {
  return Many<GetSwarmsForOrganizationRow>(ctx, sql::kGetSwarmsForOrganization, organization_id);
}

Result<void> Queries::CreateOrganization(const Context& ctx, const CreateOrganizationParams& arg) const {
  return Exec(ctx, sql::kCreateOrganization, arg);
}

Result<Organization> Queries::GetOrganization(const Context& ctx, const std::string& id) const {
  return One<Organization>(ctx, sql::kGetOrganization, id);
}

// Returns the new id. No rows means nothing was inserted, either because the id is taken or
// because the organization does not exist; callers must tell this apart from a database error.
Result<std::string> Queries::CreateUser(const Context& ctx, const CreateUserParams& arg) const {
  return One<std::string>(ctx, sql::kCreateUser, arg);
}

Result<GetUserRow> Queries::GetUser(const Context& ctx, const std::string& id) const {
  return One<GetUserRow>(ctx, sql::kGetUser, id);
}

// Yields the highest migration version. An empty migrations table gives no rows, while a missing
// table gives an ordinary error.
Result<std::int64_t> Queries::CheckSetup(const Context& ctx) const {
  return One<std::int64_t>(ctx, sql::kCheckSetup);
}

Result<void> Queries::CreateElement(const Context& ctx, const CreateElementParams& arg) const {
  return Exec(ctx, sql::kCreateElement, arg);
}

Result<std::vector<Element>> Queries::GetAllElements(const Context& ctx) const {
  return Many<Element>(ctx, sql::kGetAllElements);
}

Result<void> Queries::CreateElementVersion(const Context& ctx, const CreateElementVersionParams& arg) const {
  return Exec(ctx, sql::kCreateElementVersion, arg);
}

Result<std::vector<ElementVersion>> Queries::GetAllVersions(const Context& ctx) const {
  return Many<ElementVersion>(ctx, sql::kGetAllVersions);
}

Result<ElementVersion> Queries::GetElementVersion(const Context& ctx, const GetElementVersionParams& arg) const {
  return One<ElementVersion>(ctx, sql::kGetElementVersion, arg);
}

Result<std::vector<ElementVersion>> Queries::GetElementVersions(const Context& ctx,
                                                                const std::string& element_id) const {
  return Many<ElementVersion>(ctx, sql::kGetElementVersions, element_id);
}

// Deletes drafts only. Naming a published or missing version succeeds and changes nothing.
Result<void> Queries::RemoveElementVersion(const Context& ctx, const RemoveElementVersionParams& arg) const {
  return Exec(ctx, sql::kRemoveElementVersion, arg);
}

Result<void> Queries::CreateElementVariant(const Context& ctx, const CreateElementVariantParams& arg) const {
  return Exec(ctx, sql::kCreateElementVariant, arg);
}

Result<std::vector<ElementVersionVariant>> Queries::GetAllVariants(const Context& ctx) const {
  return Many<ElementVersionVariant>(ctx, sql::kGetAllVariants);
}

// Needs the variant id and its element id to agree; a mismatch removes nothing and is not
// reported.
Result<void> Queries::RemoveElementVariant(const Context& ctx, const RemoveElementVariantParams& arg) const {
  return Exec(ctx, sql::kRemoveElementVariant, arg);
}

// Returns the whole row because the statement sets values the caller does not pass, such as the
// type "inference".
Result<Flow> Queries::CreateFlow(const Context& ctx, const CreateFlowParams& arg) const {
  return One<Flow>(ctx, sql::kCreateFlow, arg);
}

Result<Flow> Queries::GetFlowByID(const Context& ctx, const std::string& id) const {
  return One<Flow>(ctx, sql::kGetFlowByID, id);
}

Result<std::vector<Flow>> Queries::GetFlowsForOrganization(const Context& ctx,
                                                           const std::string& organization_id) const {
  return Many<Flow>(ctx, sql::kGetFlowsForOrganization, organization_id);
}

Result<std::vector<GetFlowListForOrganizationRow>> Queries::GetFlowListForOrganization(
    const Context& ctx, const std::string& organization_id) const {
  return Many<GetFlowListForOrganizationRow>(ctx, sql::kGetFlowListForOrganization, organization_id);
}

// Replaces every field passed, so an empty swarm id clears the stored one. An unknown id gives no
// rows, unlike the Exec updates, which succeed silently.
Result<Flow> Queries::UpdateFlow(const Context& ctx, const UpdateFlowParams& arg) const {
  return One<Flow>(ctx, sql::kUpdateFlow, arg);
}

Result<void> Queries::DeleteFlow(const Context& ctx, const std::string& id) const {
  return Exec(ctx, sql::kDeleteFlow, id);
}

Result<Deployment> Queries::CreateDeployment(const Context& ctx, const CreateDeploymentParams& arg) const {
  return One<Deployment>(ctx, sql::kCreateDeployment, arg);
}

Result<Deployment> Queries::GetDeployment(const Context& ctx, const std::string& id) const {
  return One<Deployment>(ctx, sql::kGetDeployment, id);
}

Result<std::vector<Deployment>> Queries::GetDeployments(const Context& ctx, const std::string& swarm_id) const {
  return Many<Deployment>(ctx, sql::kGetDeployments, swarm_id);
}

// The swarm id comes first and must match the deployment's own. Ending an ended deployment writes
// a new end time.
Result<void> Queries::EndDeployment(const Context& ctx, const EndDeploymentParams& arg) const {
  return Exec(ctx, sql::kEndDeployment, arg);
}

Result<void> Queries::EndAllDeployments(const Context& ctx) const { return Exec(ctx, sql::kEndAllDeployments); }

// Binds the details first and the deployment id second; an unknown id is ignored.
Result<void> Queries::PublishDeploymentDetails(const Context& ctx, const PublishDeploymentDetailsParams& arg) const {
  return Exec(ctx, sql::kPublishDeploymentDetails, arg);
}

// Goes through the deployment map, so a deployment that exists but was never mapped gives no rows.
Result<GetCanvasAndUserAndOrgForDeploymentRow> Queries::GetCanvasAndUserAndOrgForDeployment(
    const Context& ctx, const std::string& runtime_deployment_id) const {
  return One<GetCanvasAndUserAndOrgForDeploymentRow>(ctx, sql::kGetCanvasAndUserAndOrgForDeployment,
                                                     runtime_deployment_id);
}

Result<Artifact> Queries::CreateArtifact(const Context& ctx, const CreateArtifactParams& arg) const {
  return One<Artifact>(ctx, sql::kCreateArtifact, arg);
}

// An artifact can be linked to one element only; a second link fails on the unique artifact_id.
Result<ArtifactElement> Queries::CreateArtifactElement(const Context& ctx,
                                                       const CreateArtifactElementParams& arg) const {
  return One<ArtifactElement>(ctx, sql::kCreateArtifactElement, arg);
}

// The element passed is a child of the one the artifact is linked to: the lookup climbs to its
// parent and matches the link there. It also needs the artifact's deployment row, which supplies
// the flow properties.
Result<GetArtifactForElementRow> Queries::GetArtifactForElement(const Context& ctx,
                                                                const GetArtifactForElementParams& arg) const {
  return One<GetArtifactForElementRow>(ctx, sql::kGetArtifactForElement, arg);
}

Result<ElementException> Queries::CreateElementException(const Context& ctx,
                                                         const CreateElementExceptionParams& arg) const {
  return One<ElementException>(ctx, sql::kCreateElementException, arg);
}

}  // namespace qanto::api::services::db
