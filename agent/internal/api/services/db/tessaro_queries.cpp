// The methods of the desktop-client query set (queries/tessaro.sql).

#include "agent/internal/api/services/db/queries_impl.h"

namespace qanto::api::services::db {

// The statement has to yield the new row itself, with the columns in the order of Project's
// fields. ReadRow throws on a missing, extra or misnamed column.
Result<Project> Queries::CreateProject(const Context& ctx, const CreateProjectParams& arg) const {
  return One<Project>(ctx, sql::kCreateProject, arg);
}

// No match gives an empty vector, not ErrNoRows, so callers test for emptiness.
Result<std::vector<Project>> Queries::GetProjects(const Context& ctx, const std::string& creator_id) const {
  return Many<Project>(ctx, sql::kGetProjects, creator_id);
}

// The id is the only value bound, so the statement must have exactly one placeholder. An unknown
// id gives ErrNoRows.
Result<Project> Queries::GetProjectById(const Context& ctx, const std::string& id) const {
  return One<Project>(ctx, sql::kGetProjectById, id);
}

// The record's fields bind in their declared order. Swapping two fields of the same type in
// GetProjectParams would still pass the count check and query with the values exchanged.
Result<Project> Queries::GetProject(const Context& ctx, const GetProjectParams& arg) const {
  return One<Project>(ctx, sql::kGetProject, arg);
}

// Yields the row as the statement returns it; when nothing matched, the caller gets ErrNoRows and
// can tell that nothing was restored.
Result<Project> Queries::RestoreProject(const Context& ctx, const RestoreProjectParams& arg) const {
  return One<Project>(ctx, sql::kRestoreProject, arg);
}

Result<Project> Queries::RenameProject(const Context& ctx, const RenameProjectParams& arg) const {
  return One<Project>(ctx, sql::kRenameProject, arg);
}

// The number of rows touched is not reported: deleting a project that does not exist succeeds as
// well.
Result<void> Queries::DeleteProject(const Context& ctx, const DeleteProjectParams& arg) const {
  return Exec(ctx, sql::kDeleteProject, arg);
}

// Unlike CreateProject this returns no row. A caller that needs the stored canvas reads it
// afterwards, for example with GetCanvasById.
Result<void> Queries::CreateCanvas(const Context& ctx, const CreateCanvasParams& arg) const {
  return Exec(ctx, sql::kCreateCanvas, arg);
}

// GetCanvas, GetCanvasById and RestoreCanvas all read into Canva, so a field added to that record
// needs a matching column in all three statements.
Result<Canva> Queries::GetCanvas(const Context& ctx, const GetCanvasParams& arg) const {
  return One<Canva>(ctx, sql::kGetCanvas, arg);
}

Result<Canva> Queries::GetCanvasById(const Context& ctx, const std::string& id) const {
  return One<Canva>(ctx, sql::kGetCanvasById, id);
}

// Rows have their own record here, so a change to Canva does not reach this list by itself.
Result<std::vector<GetCanvasesRow>> Queries::GetCanvases(const Context& ctx, const GetCanvasesParams& arg) const {
  return Many<GetCanvasesRow>(ctx, sql::kGetCanvases, arg);
}

Result<std::vector<GetAllCanvasesRow>> Queries::GetAllCanvases(const Context& ctx,
                                                               const std::string& creator_id) const {
  return Many<GetAllCanvasesRow>(ctx, sql::kGetAllCanvases, creator_id);
}

// A NULL in a column whose field is not optional fails with a scan error, which callers should
// keep apart from the ErrNoRows of a missing draft.
Result<GetCanvasDraftRow> Queries::GetCanvasDraft(const Context& ctx, const GetCanvasDraftParams& arg) const {
  return One<GetCanvasDraftRow>(ctx, sql::kGetCanvasDraft, arg);
}

Result<Canva> Queries::RestoreCanvas(const Context& ctx, const RestoreCanvasParams& arg) const {
  return One<Canva>(ctx, sql::kRestoreCanvas, arg);
}

// Success means only that the statement ran to its end; an update that matched no canvas looks the
// same.
Result<void> Queries::SetDraftCanvasVersion(const Context& ctx, const SetDraftCanvasVersionParams& arg) const {
  return Exec(ctx, sql::kSetDraftCanvasVersion, arg);
}

Result<void> Queries::SetLatestCanvasVersion(const Context& ctx, const SetLatestCanvasVersionParams& arg) const {
  return Exec(ctx, sql::kSetLatestCanvasVersion, arg);
}

Result<void> Queries::SetCanvasDraftDeploymentMap(const Context& ctx,
                                                  const SetCanvasDraftDeploymentMapParams& arg) const {
  return Exec(ctx, sql::kSetCanvasDraftDeploymentMap, arg);
}

Result<void> Queries::DeleteCanvas(const Context& ctx, const DeleteCanvasParams& arg) const {
  return Exec(ctx, sql::kDeleteCanvas, arg);
}

// CanvasVersion is filled by six statements: this one, the three reads below, UpdateDraftCanvas
// and RenameCanvasVersion. Their column lists must change together with the record.
Result<CanvasVersion> Queries::CreateCanvasVersion(const Context& ctx, const CreateCanvasVersionParams& arg) const {
  return One<CanvasVersion>(ctx, sql::kCreateCanvasVersion, arg);
}

Result<CanvasVersion> Queries::GetCanvasVersion(const Context& ctx, const GetCanvasVersionParams& arg) const {
  return One<CanvasVersion>(ctx, sql::kGetCanvasVersion, arg);
}

// Takes a record where GetProjectById and GetCanvasById take a bare id, so each field of it needs
// its own placeholder.
Result<CanvasVersion> Queries::GetCanvasVersionById(const Context& ctx, const GetCanvasVersionByIdParams& arg) const {
  return One<CanvasVersion>(ctx, sql::kGetCanvasVersionById, arg);
}

// Rows keep the order in which the statement yields them; nothing is sorted on this side.
Result<std::vector<CanvasVersion>> Queries::GetCanvasVersions(const Context& ctx,
                                                              const GetCanvasVersionsParams& arg) const {
  return Many<CanvasVersion>(ctx, sql::kGetCanvasVersions, arg);
}

// Returns the row that the update yields, so no second read is needed. A failure while finishing
// the write is still reported, through the reset in One.
Result<CanvasVersion> Queries::UpdateDraftCanvas(const Context& ctx, const UpdateDraftCanvasParams& arg) const {
  return One<CanvasVersion>(ctx, sql::kUpdateDraftCanvas, arg);
}

Result<CanvasVersion> Queries::RenameCanvasVersion(const Context& ctx, const RenameCanvasVersionParams& arg) const {
  return One<CanvasVersion>(ctx, sql::kRenameCanvasVersion, arg);
}

Result<void> Queries::DeleteCanvasVersion(const Context& ctx, const DeleteCanvasVersionParams& arg) const {
  return Exec(ctx, sql::kDeleteCanvasVersion, arg);
}

// Shares DeploymentMap with the two updates below, so all three must return the same columns in
// the same order.
Result<DeploymentMap> Queries::CreateDeploymentMap(const Context& ctx, const CreateDeploymentMapParams& arg) const {
  return One<DeploymentMap>(ctx, sql::kCreateDeploymentMap, arg);
}

Result<DeploymentMap> Queries::UpdateDraftDeploymentMap(const Context& ctx,
                                                        const UpdateDraftDeploymentMapParams& arg) const {
  return One<DeploymentMap>(ctx, sql::kUpdateDraftDeploymentMap, arg);
}

// With no matching row this gives ErrNoRows, unlike the Exec updates that follow, which stay
// silent.
Result<DeploymentMap> Queries::UpdateDeploymentMapNameDescription(
    const Context& ctx, const UpdateDeploymentMapNameDescriptionParams& arg) const {
  return One<DeploymentMap>(ctx, sql::kUpdateDeploymentMapNameDescription, arg);
}

Result<void> Queries::SetDeploymentMapDeployment(const Context& ctx,
                                                 const SetDeploymentMapDeploymentParams& arg) const {
  return Exec(ctx, sql::kSetDeploymentMapDeployment, arg);
}

// Returns no row, so the new status can be seen only by reading the map again.
Result<void> Queries::UpdateDeploymentMapStatusWithRuntimeDeploymentID(
    const Context& ctx, const UpdateDeploymentMapStatusWithRuntimeDeploymentIDParams& arg) const {
  return Exec(ctx, sql::kUpdateDeploymentMapStatusWithRuntimeDeploymentID, arg);
}

// Nothing is bound, so the statement must have no placeholders, and no value from the caller
// narrows which rows it touches.
Result<void> Queries::ResetAllDeploymentMapStatuses(const Context& ctx) const {
  return Exec(ctx, sql::kResetAllDeploymentMapStatuses);
}

Result<void> Queries::DeleteDeploymentMaps(const Context& ctx, const DeleteDeploymentMapsParams& arg) const {
  return Exec(ctx, sql::kDeleteDeploymentMaps, arg);
}

// The engine copies cluster_id when it is bound, and the reference is needed only until this call
// returns.
Result<void> Queries::DeleteAllDeploymentsForCluster(const Context& ctx, const std::string& cluster_id) const {
  return Exec(ctx, sql::kDeleteAllDeploymentsForCluster, cluster_id);
}

// One takes the first row and ignores the rest, so if several match, the statement's own ordering
// decides which run counts as the latest.
Result<LatestDeploymentMapRun> Queries::GetLatestDeploymentMap(const Context& ctx,
                                                               const GetLatestDeploymentMapParams& arg) const {
  return One<LatestDeploymentMapRun>(ctx, sql::kGetLatestDeploymentMap, arg);
}

// Uses the same record as GetLatestDeploymentMap; the two column lists have to stay alike.
Result<std::vector<LatestDeploymentMapRun>> Queries::GetLatestDeploymentMapsForCanvas(
    const Context& ctx, const GetLatestDeploymentMapsForCanvasParams& arg) const {
  return Many<LatestDeploymentMapRun>(ctx, sql::kGetLatestDeploymentMapsForCanvas, arg);
}

Result<GetDeploymentDetailRow> Queries::GetDeploymentDetail(const Context& ctx,
                                                            const GetDeploymentDetailParams& arg) const {
  return One<GetDeploymentDetailRow>(ctx, sql::kGetDeploymentDetail, arg);
}

// All rows are gathered in memory before the call returns, and a failure at a later row discards
// those already read.
Result<std::vector<GetDeploymentSummariesRow>> Queries::GetDeploymentSummaries(const Context& ctx,
                                                                               const std::string& cluster_id) const {
  return Many<GetDeploymentSummariesRow>(ctx, sql::kGetDeploymentSummaries, cluster_id);
}

// A broken constraint, such as a duplicate key, surfaces as an engine error from the step inside
// Exec.
Result<void> Queries::CreateDeploymentMapDeployment(const Context& ctx,
                                                    const CreateDeploymentMapDeploymentParams& arg) const {
  return Exec(ctx, sql::kCreateDeploymentMapDeployment, arg);
}

Result<void> Queries::UpdateDeploymentMapDeploymentStatus(const Context& ctx,
                                                          const UpdateDeploymentMapDeploymentStatusParams& arg) const {
  return Exec(ctx, sql::kUpdateDeploymentMapDeploymentStatus, arg);
}

// Takes no values, like ResetAllDeploymentMapStatuses, so a caller cannot limit it to one cluster
// or canvas.
Result<void> Queries::StopAllDeploymentMapDeployments(const Context& ctx) const {
  return Exec(ctx, sql::kStopAllDeploymentMapDeployments);
}

Result<Cluster> Queries::CreateCluster(const Context& ctx, const CreateClusterParams& arg) const {
  return One<Cluster>(ctx, sql::kCreateCluster, arg);
}

Result<std::vector<Cluster>> Queries::GetClusters(const Context& ctx) const {
  return Many<Cluster>(ctx, sql::kGetClusters);
}

// Runs through Exec, while the renames of projects, computers and devices return the row. A caller
// here does not learn whether the cluster existed.
Result<void> Queries::RenameCluster(const Context& ctx, const RenameClusterParams& arg) const {
  return Exec(ctx, sql::kRenameCluster, arg);
}

Result<void> Queries::DeleteCluster(const Context& ctx, const std::string& id) const {
  return Exec(ctx, sql::kDeleteCluster, id);
}

// Creating and renaming give a Computer, but the reads below use records of their own. A field
// added to Computer does not appear in them until their records and statements are extended.
Result<Computer> Queries::CreateComputer(const Context& ctx, const CreateComputerParams& arg) const {
  return One<Computer>(ctx, sql::kCreateComputer, arg);
}

Result<std::vector<GetComputersRow>> Queries::GetComputers(const Context& ctx, const std::string& cluster_id) const {
  return Many<GetComputersRow>(ctx, sql::kGetComputers, cluster_id);
}

Result<GetComputerRow> Queries::GetComputer(const Context& ctx, const GetComputerParams& arg) const {
  return One<GetComputerRow>(ctx, sql::kGetComputer, arg);
}

// An empty vector is a normal answer, and it does not tell an unknown cluster from one without
// matching computers.
Result<std::vector<GetUnprovisionedComputersRow>> Queries::GetUnprovisionedComputers(
    const Context& ctx, const std::string& cluster_id) const {
  return Many<GetUnprovisionedComputersRow>(ctx, sql::kGetUnprovisionedComputers, cluster_id);
}

Result<Computer> Queries::RenameComputer(const Context& ctx, const RenameComputerParams& arg) const {
  return One<Computer>(ctx, sql::kRenameComputer, arg);
}

Result<void> Queries::DeleteComputer(const Context& ctx, const DeleteComputerParams& arg) const {
  return Exec(ctx, sql::kDeleteComputer, arg);
}

Result<void> Queries::DeleteAllComputersForCluster(const Context& ctx, const std::string& cluster_id) const {
  return Exec(ctx, sql::kDeleteAllComputersForCluster, cluster_id);
}

// Device is shared by this, GetDevices and RenameDevice, so a new field needs a column in each of
// the three.
Result<Device> Queries::CreateDevice(const Context& ctx, const CreateDeviceParams& arg) const {
  return One<Device>(ctx, sql::kCreateDevice, arg);
}

Result<std::vector<Device>> Queries::GetDevices(const Context& ctx, const std::string& cluster_id) const {
  return Many<Device>(ctx, sql::kGetDevices, cluster_id);
}

Result<Device> Queries::RenameDevice(const Context& ctx, const RenameDeviceParams& arg) const {
  return One<Device>(ctx, sql::kRenameDevice, arg);
}

Result<void> Queries::DeleteDevice(const Context& ctx, const DeleteDeviceParams& arg) const {
  return Exec(ctx, sql::kDeleteDevice, arg);
}

// Succeeds even when the cluster has no devices, so it can be repeated without an error.
Result<void> Queries::DeleteAllDevicesForCluster(const Context& ctx, const std::string& cluster_id) const {
  return Exec(ctx, sql::kDeleteAllDevicesForCluster, cluster_id);
}

// Connection here is the row record of this namespace, not sqlite::Connection, the open database
// handle that the helpers work on.
Result<Connection> Queries::CreateConnection(const Context& ctx, const CreateConnectionParams& arg) const {
  return One<Connection>(ctx, sql::kCreateConnection, arg);
}

Result<std::vector<Connection>> Queries::GetConnections(const Context& ctx) const {
  return Many<Connection>(ctx, sql::kGetConnections);
}

// An unknown node_id gives ErrNoRows, which callers must tell apart from an engine failure.
Result<Connection> Queries::GetConnection(const Context& ctx, const std::string& node_id) const {
  return One<Connection>(ctx, sql::kGetConnection, node_id);
}

// Nothing is bound, so the statement alone decides which row is the local one; ErrNoRows means
// that it found none.
Result<Connection> Queries::GetLocalConnection(const Context& ctx) const {
  return One<Connection>(ctx, sql::kGetLocalConnection);
}

Result<void> Queries::DeleteConnection(const Context& ctx, const std::string& node_id) const {
  return Exec(ctx, sql::kDeleteConnection, node_id);
}

// Shares UpsertApprovedPeerParams with AddApprovedPeer. Reordering that record's fields changes
// what both statements bind.
Result<void> Queries::UpsertApprovedPeer(const Context& ctx, const UpsertApprovedPeerParams& arg) const {
  return Exec(ctx, sql::kUpsertApprovedPeer, arg);
}

// Must yield a row, unlike UpsertApprovedPeer. If the statement skips the write and returns
// nothing, the caller sees ErrNoRows.
Result<ApprovedPeer> Queries::AddApprovedPeer(const Context& ctx, const UpsertApprovedPeerParams& arg) const {
  return One<ApprovedPeer>(ctx, sql::kAddApprovedPeer, arg);
}

Result<ApprovedPeer> Queries::GetApprovedPeer(const Context& ctx, const std::string& node_id) const {
  return One<ApprovedPeer>(ctx, sql::kGetApprovedPeer, node_id);
}

Result<GetArtifactRow> Queries::GetArtifact(const Context& ctx, const std::string& id) const {
  return One<GetArtifactRow>(ctx, sql::kGetArtifact, id);
}

// This and GetArtifactsForElement have separate row records, so their column lists may differ, but
// each must match its own record exactly.
Result<std::vector<GetArtifactsForCanvasRow>> Queries::GetArtifactsForCanvas(
    const Context& ctx, const GetArtifactsForCanvasParams& arg) const {
  return Many<GetArtifactsForCanvasRow>(ctx, sql::kGetArtifactsForCanvas, arg);
}

Result<std::vector<GetArtifactsForElementRow>> Queries::GetArtifactsForElement(
    const Context& ctx, const GetArtifactsForElementParams& arg) const {
  return Many<GetArtifactsForElementRow>(ctx, sql::kGetArtifactsForElement, arg);
}

Result<void> Queries::UpdateArtifactName(const Context& ctx, const UpdateArtifactNameParams& arg) const {
  return Exec(ctx, sql::kUpdateArtifactName, arg);
}

// DeleteArtifact and DeleteArtifactElement bind the same record, so both statements need the same
// number of placeholders in the same order. Each runs one statement, and neither calls the other.
Result<void> Queries::DeleteArtifact(const Context& ctx, const DeleteArtifactParams& arg) const {
  return Exec(ctx, sql::kDeleteArtifact, arg);
}

Result<void> Queries::DeleteArtifactElement(const Context& ctx, const DeleteArtifactParams& arg) const {
  return Exec(ctx, sql::kDeleteArtifactElement, arg);
}

// Reads into the plain ElementException record, so the statement must select exactly its columns,
// with nothing extra from a joined table.
Result<std::vector<ElementException>> Queries::GetElementExceptionsForRuntimeDeployment(
    const Context& ctx, const GetElementExceptionsForRuntimeDeploymentParams& arg) const {
  return Many<ElementException>(ctx, sql::kGetElementExceptionsForRuntimeDeployment, arg);
}

// The whole result is returned at once; any limit on its length has to come from the statement or
// its parameters.
Result<std::vector<GetRunHistoryForCanvasRow>> Queries::GetRunHistoryForCanvas(
    const Context& ctx, const GetRunHistoryForCanvasParams& arg) const {
  return Many<GetRunHistoryForCanvasRow>(ctx, sql::kGetRunHistoryForCanvas, arg);
}

}  // namespace qanto::api::services::db
