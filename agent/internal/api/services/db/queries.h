#pragma once

// The agent's database: opening and migrating `control.sqlite`, and
// `Queries`, the data-access object with one method per SQL statement.
//
// Every method takes the caller's context first (ending it aborts the
// statement) and then one value, one parameter record or nothing. One-row
// methods fail with ErrNoRows() when nothing matches; many-rows methods
// return an empty list then; engine failures come back unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/api/services/db/control_records.h"
#include "agent/internal/api/services/db/database.h"
#include "agent/internal/api/services/db/tessaro_records.h"
#include "agent/internal/core/context.h"
#include "common/result.h"

namespace qanto::api::services::db {

namespace sql {
struct Query;
}

// The error of a one-row query that matched no row; compare with Error::Is.
const Error& ErrNoRows();

class Queries {
 public:
  // A data-access object over `db` that owns no database: BeginTx fails on
  // it and Close does nothing.
  explicit Queries(std::shared_ptr<DBTX> db) : db_(std::move(db)) {}

  // A data-access object whose statements run inside `tx`.
  Queries WithTx(std::shared_ptr<Tx> tx) const { return Queries(std::move(tx)); }
  // Begins a transaction on the database this object was opened on; fails
  // with "database not connected" on an object made by WithTx.
  Result<std::shared_ptr<Tx>> BeginTx() const;
  // Closes the database this object was opened on; no-op for WithTx objects.
  Result<void> Close() const;
  // The database's version (DBTX::Version): what was read after it is
  // current while it stays the same; none on a WithTx object.
  Result<std::optional<std::uint64_t>> Version(const Context& ctx) const { return db_->Version(ctx); }

  // Swarms, nodes, organisations and users.
  Result<SwarmNode> CreateSwarmNode(const Context& ctx, const CreateSwarmNodeParams& arg) const;
  Result<void> RegisterSwarmNode(const Context& ctx, const RegisterSwarmNodeParams& arg) const;
  Result<void> UpdateSwarmNodeAddress(const Context& ctx, const UpdateSwarmNodeAddressParams& arg) const;
  Result<void> AssignSwarmNode(const Context& ctx, const AssignSwarmNodeParams& arg) const;
  Result<GetSwarmNodeRow> GetSwarmNode(const Context& ctx, const std::string& id) const;
  Result<GetSwarmNodeWithSwarmRow> GetSwarmNodeWithSwarm(const Context& ctx,
                                                         const std::optional<std::string>& registration_code) const;
  Result<std::vector<SwarmNode>> GetNodesInSwarm(const Context& ctx, const std::optional<std::string>& swarm_id) const;
  Result<std::vector<SwarmNode>> GetOrphanNodes(const Context& ctx) const;
  Result<SwarmInfo> CreateSwarmInfo(const Context& ctx, const CreateSwarmInfoParams& arg) const;
  Result<SwarmInfo> GetSwarm(const Context& ctx, const GetSwarmParams& arg) const;
  Result<std::vector<GetSwarmsForOrganizationRow>> GetSwarmsForOrganization(const Context& ctx,
                                                                            const std::string& organization_id) const;
  Result<void> CreateOrganization(const Context& ctx, const CreateOrganizationParams& arg) const;
  Result<Organization> GetOrganization(const Context& ctx, const std::string& id) const;
  // The new user's ID; ErrNoRows() when the organisation is not stored or
  // the ID is taken.
  Result<std::string> CreateUser(const Context& ctx, const CreateUserParams& arg) const;
  Result<GetUserRow> GetUser(const Context& ctx, const std::string& id) const;
  Result<std::int64_t> CheckSetup(const Context& ctx) const;

  // Elements, versions and variants.
  Result<void> CreateElement(const Context& ctx, const CreateElementParams& arg) const;
  Result<std::vector<Element>> GetAllElements(const Context& ctx) const;
  Result<void> CreateElementVersion(const Context& ctx, const CreateElementVersionParams& arg) const;
  Result<std::vector<ElementVersion>> GetAllVersions(const Context& ctx) const;
  Result<ElementVersion> GetElementVersion(const Context& ctx, const GetElementVersionParams& arg) const;
  Result<std::vector<ElementVersion>> GetElementVersions(const Context& ctx, const std::string& element_id) const;
  Result<void> RemoveElementVersion(const Context& ctx, const RemoveElementVersionParams& arg) const;
  Result<void> CreateElementVariant(const Context& ctx, const CreateElementVariantParams& arg) const;
  Result<std::vector<ElementVersionVariant>> GetAllVariants(const Context& ctx) const;
  Result<void> RemoveElementVariant(const Context& ctx, const RemoveElementVariantParams& arg) const;

  // Flows.
  Result<Flow> CreateFlow(const Context& ctx, const CreateFlowParams& arg) const;
  Result<Flow> GetFlowByID(const Context& ctx, const std::string& id) const;
  Result<std::vector<Flow>> GetFlowsForOrganization(const Context& ctx, const std::string& organization_id) const;
  Result<std::vector<GetFlowListForOrganizationRow>> GetFlowListForOrganization(
      const Context& ctx, const std::string& organization_id) const;
  Result<Flow> UpdateFlow(const Context& ctx, const UpdateFlowParams& arg) const;
  Result<void> DeleteFlow(const Context& ctx, const std::string& id) const;

  // Deployments.
  Result<Deployment> CreateDeployment(const Context& ctx, const CreateDeploymentParams& arg) const;
  Result<Deployment> GetDeployment(const Context& ctx, const std::string& id) const;
  Result<std::vector<Deployment>> GetDeployments(const Context& ctx, const std::string& swarm_id) const;
  Result<void> EndDeployment(const Context& ctx, const EndDeploymentParams& arg) const;
  Result<void> EndAllDeployments(const Context& ctx) const;
  Result<void> PublishDeploymentDetails(const Context& ctx, const PublishDeploymentDetailsParams& arg) const;

  // Artifacts and element exceptions.
  Result<GetCanvasAndUserAndOrgForDeploymentRow> GetCanvasAndUserAndOrgForDeployment(
      const Context& ctx, const std::string& runtime_deployment_id) const;
  Result<Artifact> CreateArtifact(const Context& ctx, const CreateArtifactParams& arg) const;
  Result<ArtifactElement> CreateArtifactElement(const Context& ctx, const CreateArtifactElementParams& arg) const;
  Result<GetArtifactForElementRow> GetArtifactForElement(const Context& ctx,
                                                         const GetArtifactForElementParams& arg) const;
  Result<ElementException> CreateElementException(const Context& ctx, const CreateElementExceptionParams& arg) const;

  // Desktop client: projects.
  Result<Project> CreateProject(const Context& ctx, const CreateProjectParams& arg) const;
  Result<std::vector<Project>> GetProjects(const Context& ctx, const std::string& creator_id) const;
  Result<Project> GetProjectById(const Context& ctx, const std::string& id) const;
  Result<Project> GetProject(const Context& ctx, const GetProjectParams& arg) const;
  // A deleted project of the creator made live again; no rows otherwise.
  Result<Project> RestoreProject(const Context& ctx, const RestoreProjectParams& arg) const;
  Result<Project> RenameProject(const Context& ctx, const RenameProjectParams& arg) const;
  Result<void> DeleteProject(const Context& ctx, const DeleteProjectParams& arg) const;

  // Desktop client: canvases.
  Result<void> CreateCanvas(const Context& ctx, const CreateCanvasParams& arg) const;
  Result<Canva> GetCanvas(const Context& ctx, const GetCanvasParams& arg) const;
  Result<Canva> GetCanvasById(const Context& ctx, const std::string& id) const;
  Result<std::vector<GetCanvasesRow>> GetCanvases(const Context& ctx, const GetCanvasesParams& arg) const;
  Result<std::vector<GetAllCanvasesRow>> GetAllCanvases(const Context& ctx, const std::string& creator_id) const;
  Result<GetCanvasDraftRow> GetCanvasDraft(const Context& ctx, const GetCanvasDraftParams& arg) const;
  // A deleted canvas of the creator made live again, without the draft and
  // draft map its deletion took; no rows otherwise.
  Result<Canva> RestoreCanvas(const Context& ctx, const RestoreCanvasParams& arg) const;
  Result<void> SetDraftCanvasVersion(const Context& ctx, const SetDraftCanvasVersionParams& arg) const;
  Result<void> SetLatestCanvasVersion(const Context& ctx, const SetLatestCanvasVersionParams& arg) const;
  Result<void> SetCanvasDraftDeploymentMap(const Context& ctx, const SetCanvasDraftDeploymentMapParams& arg) const;
  Result<void> DeleteCanvas(const Context& ctx, const DeleteCanvasParams& arg) const;

  // Desktop client: canvas versions.
  Result<CanvasVersion> CreateCanvasVersion(const Context& ctx, const CreateCanvasVersionParams& arg) const;
  Result<CanvasVersion> GetCanvasVersion(const Context& ctx, const GetCanvasVersionParams& arg) const;
  Result<CanvasVersion> GetCanvasVersionById(const Context& ctx, const GetCanvasVersionByIdParams& arg) const;
  Result<std::vector<CanvasVersion>> GetCanvasVersions(const Context& ctx, const GetCanvasVersionsParams& arg) const;
  Result<CanvasVersion> UpdateDraftCanvas(const Context& ctx, const UpdateDraftCanvasParams& arg) const;
  Result<CanvasVersion> RenameCanvasVersion(const Context& ctx, const RenameCanvasVersionParams& arg) const;
  Result<void> DeleteCanvasVersion(const Context& ctx, const DeleteCanvasVersionParams& arg) const;

  // Desktop client: deployment maps and their runs.
  Result<DeploymentMap> CreateDeploymentMap(const Context& ctx, const CreateDeploymentMapParams& arg) const;
  Result<DeploymentMap> UpdateDraftDeploymentMap(const Context& ctx, const UpdateDraftDeploymentMapParams& arg) const;
  Result<DeploymentMap> UpdateDeploymentMapNameDescription(const Context& ctx,
                                                           const UpdateDeploymentMapNameDescriptionParams& arg) const;
  Result<void> SetDeploymentMapDeployment(const Context& ctx, const SetDeploymentMapDeploymentParams& arg) const;
  Result<void> UpdateDeploymentMapStatusWithRuntimeDeploymentID(
      const Context& ctx, const UpdateDeploymentMapStatusWithRuntimeDeploymentIDParams& arg) const;
  Result<void> ResetAllDeploymentMapStatuses(const Context& ctx) const;
  // An empty list of IDs matches no map.
  Result<void> DeleteDeploymentMaps(const Context& ctx, const DeleteDeploymentMapsParams& arg) const;
  Result<void> DeleteAllDeploymentsForCluster(const Context& ctx, const std::string& cluster_id) const;
  Result<LatestDeploymentMapRun> GetLatestDeploymentMap(const Context& ctx,
                                                        const GetLatestDeploymentMapParams& arg) const;
  Result<std::vector<LatestDeploymentMapRun>> GetLatestDeploymentMapsForCanvas(
      const Context& ctx, const GetLatestDeploymentMapsForCanvasParams& arg) const;
  Result<GetDeploymentDetailRow> GetDeploymentDetail(const Context& ctx, const GetDeploymentDetailParams& arg) const;
  Result<std::vector<GetDeploymentSummariesRow>> GetDeploymentSummaries(const Context& ctx,
                                                                        const std::string& cluster_id) const;
  Result<void> CreateDeploymentMapDeployment(const Context& ctx, const CreateDeploymentMapDeploymentParams& arg) const;
  Result<void> UpdateDeploymentMapDeploymentStatus(const Context& ctx,
                                                   const UpdateDeploymentMapDeploymentStatusParams& arg) const;
  Result<void> StopAllDeploymentMapDeployments(const Context& ctx) const;

  // Desktop client: clusters, computers, devices and connections.
  Result<Cluster> CreateCluster(const Context& ctx, const CreateClusterParams& arg) const;
  Result<std::vector<Cluster>> GetClusters(const Context& ctx) const;
  Result<void> RenameCluster(const Context& ctx, const RenameClusterParams& arg) const;
  Result<void> DeleteCluster(const Context& ctx, const std::string& id) const;
  Result<Computer> CreateComputer(const Context& ctx, const CreateComputerParams& arg) const;
  Result<std::vector<GetComputersRow>> GetComputers(const Context& ctx, const std::string& cluster_id) const;
  Result<GetComputerRow> GetComputer(const Context& ctx, const GetComputerParams& arg) const;
  Result<std::vector<GetUnprovisionedComputersRow>> GetUnprovisionedComputers(const Context& ctx,
                                                                              const std::string& cluster_id) const;
  Result<Computer> RenameComputer(const Context& ctx, const RenameComputerParams& arg) const;
  Result<void> DeleteComputer(const Context& ctx, const DeleteComputerParams& arg) const;
  Result<void> DeleteAllComputersForCluster(const Context& ctx, const std::string& cluster_id) const;
  Result<Device> CreateDevice(const Context& ctx, const CreateDeviceParams& arg) const;
  Result<std::vector<Device>> GetDevices(const Context& ctx, const std::string& cluster_id) const;
  Result<Device> RenameDevice(const Context& ctx, const RenameDeviceParams& arg) const;
  Result<void> DeleteDevice(const Context& ctx, const DeleteDeviceParams& arg) const;
  Result<void> DeleteAllDevicesForCluster(const Context& ctx, const std::string& cluster_id) const;
  Result<Connection> CreateConnection(const Context& ctx, const CreateConnectionParams& arg) const;
  Result<std::vector<Connection>> GetConnections(const Context& ctx) const;
  Result<Connection> GetConnection(const Context& ctx, const std::string& node_id) const;
  Result<Connection> GetLocalConnection(const Context& ctx) const;
  Result<void> DeleteConnection(const Context& ctx, const std::string& node_id) const;
  // Stores the key of an approved peer; a later approval replaces it.
  Result<void> UpsertApprovedPeer(const Context& ctx, const UpsertApprovedPeerParams& arg) const;
  // Stores the key of a peer this agent holds none for; ErrNoRows() when
  // the node has one already (an approved peer's, a swarm node's or a
  // connection's), which stays.
  Result<ApprovedPeer> AddApprovedPeer(const Context& ctx, const UpsertApprovedPeerParams& arg) const;
  Result<ApprovedPeer> GetApprovedPeer(const Context& ctx, const std::string& node_id) const;

  // Desktop client: artifacts, element exceptions and run history.
  Result<GetArtifactRow> GetArtifact(const Context& ctx, const std::string& id) const;
  Result<std::vector<GetArtifactsForCanvasRow>> GetArtifactsForCanvas(const Context& ctx,
                                                                      const GetArtifactsForCanvasParams& arg) const;
  Result<std::vector<GetArtifactsForElementRow>> GetArtifactsForElement(const Context& ctx,
                                                                        const GetArtifactsForElementParams& arg) const;
  Result<void> UpdateArtifactName(const Context& ctx, const UpdateArtifactNameParams& arg) const;
  Result<void> DeleteArtifact(const Context& ctx, const DeleteArtifactParams& arg) const;
  // The option row of the creator's artifact (run before DeleteArtifact:
  // references are not enforced on a normal start).
  Result<void> DeleteArtifactElement(const Context& ctx, const DeleteArtifactParams& arg) const;
  Result<std::vector<ElementException>> GetElementExceptionsForRuntimeDeployment(
      const Context& ctx, const GetElementExceptionsForRuntimeDeploymentParams& arg) const;
  Result<std::vector<GetRunHistoryForCanvasRow>> GetRunHistoryForCanvas(const Context& ctx,
                                                                        const GetRunHistoryForCanvasParams& arg) const;

 private:
  friend Result<Queries> OpenQueries(std::shared_ptr<Database> database);
  Queries(std::shared_ptr<DBTX> db, std::shared_ptr<Database> database)
      : db_(std::move(db)), database_(std::move(database)) {}

  // The statement helpers behind every method (queries_impl.h).
  template <typename T, typename... Args>
  Result<T> One(const Context& ctx, const sql::Query& query, const Args&... args) const;
  template <typename T, typename... Args>
  Result<std::vector<T>> Many(const Context& ctx, const sql::Query& query, const Args&... args) const;
  template <typename... Args>
  Result<void> Exec(const Context& ctx, const sql::Query& query, const Args&... args) const;

  std::shared_ptr<DBTX> db_;
  // The database this object was opened on; none for WithTx objects.
  std::shared_ptr<Database> database_;
};

// A data-access object over `database`, owning it (BeginTx and Close act on
// it). Runs no migration.
Result<Queries> OpenQueries(std::shared_ptr<Database> database);

// Opens `control.sqlite` in `data_dir` (a fresh in-memory database without
// one), brings its schema up to date and returns the data-access object.
Result<Queries> NewDatabaseClient(const Context& ctx, const std::optional<std::string>& data_dir);

}  // namespace qanto::api::services::db
