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
#include "agent/internal/core/context.h"
#include "agent/internal/core/result.h"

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
  Result<void> CreateUser(const Context& ctx, const CreateUserParams& arg) const;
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
