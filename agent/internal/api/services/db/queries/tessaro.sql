-- The desktop-client query set: projects, canvases and versions, deployment
-- maps and their runs, clusters, computers, devices, connections, artifacts,
-- element exceptions and run history. Deletion of projects, canvases,
-- versions, maps, clusters, computers and devices is soft; artifacts and
-- connections are removed. Placeholders bind in order; /*LIST*/? takes a
-- list of values. Times are kept to the second; of two rows of the same
-- second the one recorded later is the newer.

-- name: CreateProject :one
INSERT INTO project (id, name, creator_id, org_id, deleted, created_at, updated_at)
VALUES (?, ?, ?, ?, false, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: GetProjects :many
SELECT * FROM project WHERE creator_id = ? AND deleted = false;

-- name: GetProjectById :one
SELECT * FROM project WHERE id = ? AND deleted = false;

-- name: GetProject :one
SELECT * FROM project WHERE id = ? AND creator_id = ? AND deleted = false;

-- name: RestoreProject :one
UPDATE project SET deleted = false WHERE id = ? AND creator_id = ? AND deleted = true
RETURNING *;

-- name: RenameProject :one
UPDATE project SET name = ? WHERE creator_id = ? AND id = ?
RETURNING *;

-- name: DeleteProject :exec
UPDATE project SET deleted = true WHERE creator_id = ? AND id = ?;

-- name: CreateCanvas :exec
INSERT OR IGNORE INTO canvas (
  id, creator_id, org_id, project_id, latest_version_id, draft_version_id, deleted, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, false, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

-- name: GetCanvas :one
SELECT * FROM canvas WHERE id = ? AND creator_id = ? AND deleted = false;

-- name: GetCanvasById :one
SELECT * FROM canvas WHERE id = ? AND deleted = false;

-- name: GetCanvases :many
SELECT
  c.id, c.creator_id, c.org_id, c.project_id, c.latest_version_id, c.created_at, c.updated_at, c.deleted,
  c.draft_version_id, c.draft_deployment_map_id,
  v.id, v.creator_id, v.org_id, v.canvas_id, v.name, v.properties, v.created_at, v.updated_at, v.deleted,
  v.is_draft, v.frame_method
FROM canvas c
JOIN project p ON p.id = c.project_id
JOIN canvas_version v ON v.id = c.draft_version_id
WHERE c.creator_id = ? AND c.project_id = ? AND c.deleted = false AND p.deleted = false;

-- name: GetAllCanvases :many
SELECT
  c.id, c.creator_id, c.org_id, c.project_id, c.latest_version_id, c.created_at, c.updated_at, c.deleted,
  c.draft_version_id, c.draft_deployment_map_id,
  v.id, v.creator_id, v.org_id, v.canvas_id, v.name, v.properties, v.created_at, v.updated_at, v.deleted,
  v.is_draft, v.frame_method,
  m.id, m.deployer_id, m.org_id, m.name, m.description, m.mappings, m.project_id, m.canvas_id,
  m.canvas_version_id, m.runtime_deployment_id, m.created_at, m.updated_at, m.is_draft, m.deleted, m.status,
  m.cluster_id
FROM canvas c
JOIN project p ON p.id = c.project_id
JOIN canvas_version v ON v.id = c.draft_version_id
JOIN deployment_map m ON m.canvas_version_id = c.draft_version_id
WHERE c.creator_id = ? AND c.deleted = false AND p.deleted = false;

-- name: GetCanvasDraft :one
SELECT
  c.id, c.creator_id, c.org_id, c.project_id, c.latest_version_id, c.created_at, c.updated_at, c.deleted,
  c.draft_version_id, c.draft_deployment_map_id,
  l.id, l.cluster_id, l.deployer_id, l.org_id, l.name, l.description, l.mappings, l.project_id, l.canvas_id,
  l.canvas_version_id, l.created_at, l.updated_at, l.is_draft, l.deleted, l.latest_status,
  l.latest_runtime_deployment_id, l.latest_run_created_at, l.latest_run_updated_at,
  v.id, v.creator_id, v.org_id, v.canvas_id, v.name, v.properties, v.created_at, v.updated_at, v.deleted,
  v.is_draft, v.frame_method
FROM canvas c
JOIN canvas_version v ON v.id = c.draft_version_id
JOIN latest_deployment_map_run l ON l.id = c.draft_deployment_map_id
WHERE c.id = ? AND c.creator_id = ?;

-- name: RestoreCanvas :one
UPDATE canvas
SET deleted = false, draft_version_id = NULL, draft_deployment_map_id = NULL, updated_at = CURRENT_TIMESTAMP
WHERE id = ? AND creator_id = ? AND deleted = true
RETURNING *;

-- name: SetDraftCanvasVersion :exec
UPDATE canvas SET draft_version_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND creator_id = ?;

-- name: SetLatestCanvasVersion :exec
UPDATE canvas SET latest_version_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND creator_id = ?;

-- name: SetCanvasDraftDeploymentMap :exec
UPDATE canvas SET draft_deployment_map_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND creator_id = ?;

-- name: DeleteCanvas :exec
UPDATE canvas SET deleted = true WHERE creator_id = ? AND id = ?;

-- name: CreateCanvasVersion :one
INSERT INTO canvas_version (
  id, canvas_id, name, properties, creator_id, org_id, is_draft, frame_method, deleted, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, false, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: GetCanvasVersion :one
SELECT * FROM canvas_version WHERE canvas_id = ? AND id = ? AND creator_id = ? AND deleted = false;

-- name: GetCanvasVersionById :one
SELECT * FROM canvas_version WHERE canvas_id = ? AND id = ? AND deleted = false;

-- name: GetCanvasVersions :many
SELECT * FROM canvas_version
WHERE canvas_id = ? AND creator_id = ? AND is_draft = false AND deleted = false
ORDER BY created_at DESC, rowid DESC;

-- name: UpdateDraftCanvas :one
UPDATE canvas_version
SET name = ?, properties = ?, frame_method = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ? AND creator_id = ? AND is_draft = true
RETURNING *;

-- name: RenameCanvasVersion :one
UPDATE canvas_version SET name = ? WHERE creator_id = ? AND id = ?
RETURNING *;

-- name: DeleteCanvasVersion :exec
UPDATE canvas_version SET deleted = true WHERE creator_id = ? AND id = ?;

-- name: CreateDeploymentMap :one
INSERT INTO deployment_map (
  id, cluster_id, deployer_id, org_id, name, description, mappings, project_id, canvas_id, canvas_version_id,
  runtime_deployment_id, is_draft, status, deleted, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, false, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: UpdateDraftDeploymentMap :one
UPDATE deployment_map
SET name = ?, description = ?, mappings = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ? AND deployer_id = ? AND is_draft = true
RETURNING *;

-- name: UpdateDeploymentMapNameDescription :one
UPDATE deployment_map
SET name = ?, description = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ? AND cluster_id = ? AND is_draft = false
RETURNING *;

-- name: SetDeploymentMapDeployment :exec
UPDATE deployment_map SET runtime_deployment_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?;

-- name: UpdateDeploymentMapStatusWithRuntimeDeploymentID :exec
UPDATE deployment_map SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE runtime_deployment_id = ?;

-- name: ResetAllDeploymentMapStatuses :exec
UPDATE deployment_map SET status = 'stopped', updated_at = CURRENT_TIMESTAMP WHERE status IN ('active', 'deploying');

-- name: DeleteDeploymentMaps :exec
UPDATE deployment_map SET deleted = true, updated_at = CURRENT_TIMESTAMP
WHERE id IN (/*LIST*/?) AND cluster_id = ?;

-- name: DeleteAllDeploymentsForCluster :exec
UPDATE deployment_map SET deleted = true WHERE cluster_id = ?;

-- name: GetLatestDeploymentMap :one
SELECT * FROM latest_deployment_map_run WHERE id = ? AND cluster_id = ? AND deleted = false;

-- name: GetLatestDeploymentMapsForCanvas :many
SELECT * FROM latest_deployment_map_run
WHERE canvas_id = ? AND cluster_id = ? AND is_draft = false AND deleted = false;

-- name: GetDeploymentDetail :one
SELECT
  l.id, l.cluster_id, l.deployer_id, l.org_id, l.name, l.description, l.mappings, l.project_id, l.canvas_id,
  l.canvas_version_id, l.created_at, l.updated_at, l.is_draft, l.deleted, l.latest_status,
  l.latest_runtime_deployment_id, l.latest_run_created_at, l.latest_run_updated_at,
  v.id, v.creator_id, v.org_id, v.canvas_id, v.name, v.properties, v.created_at, v.updated_at, v.deleted,
  v.is_draft, v.frame_method,
  c.id, c.creator_id, c.org_id, c.project_id, c.latest_version_id, c.created_at, c.updated_at, c.deleted,
  c.draft_version_id, c.draft_deployment_map_id
FROM latest_deployment_map_run l
JOIN canvas_version v ON v.id = l.canvas_version_id
JOIN canvas c ON c.id = l.canvas_id
WHERE l.id = ? AND l.cluster_id = ? AND l.deleted = false;

-- name: GetDeploymentSummaries :many
SELECT
  l.id, l.name, l.description, l.latest_status, l.latest_run_created_at,
  l.latest_runtime_deployment_id AS runtime_deployment_id,
  p.name AS canvas_name,
  v.name AS canvas_version_name,
  v.properties AS canvas_properties
FROM latest_deployment_map_run l
JOIN canvas c ON c.id = l.canvas_id
JOIN project p ON p.id = c.project_id
JOIN canvas_version v ON v.id = l.canvas_version_id
WHERE l.cluster_id = ? AND l.is_draft = false AND l.deleted = false
ORDER BY l.latest_run_created_at IS NULL, l.latest_run_created_at DESC;

-- name: CreateDeploymentMapDeployment :exec
INSERT INTO deployment_map_deployment (deployment_map_id, runtime_deployment_id, status, created_at, updated_at)
VALUES (?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

-- name: UpdateDeploymentMapDeploymentStatus :exec
UPDATE deployment_map_deployment SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE runtime_deployment_id = ?;

-- name: StopAllDeploymentMapDeployments :exec
UPDATE deployment_map_deployment SET status = 'stopped', updated_at = CURRENT_TIMESTAMP
WHERE status IN ('active', 'deploying');

-- name: CreateCluster :one
INSERT INTO cluster (id, name, description, is_local, deleted, created_at, updated_at)
VALUES (?, ?, ?, ?, false, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: GetClusters :many
SELECT * FROM cluster WHERE deleted = false;

-- name: RenameCluster :exec
UPDATE cluster SET name = ?, description = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ? AND is_local = false AND deleted = false;

-- name: DeleteCluster :exec
UPDATE cluster SET deleted = true WHERE id = ? AND is_local = false AND deleted = false;

-- name: CreateComputer :one
INSERT INTO computer (id, cluster_id, user_id, org_id, friendly_name, runtime_node_id, deleted, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, false, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: GetComputers :many
SELECT
  p.id, p.cluster_id, p.user_id, p.org_id, p.friendly_name, p.runtime_node_id, p.created_at, p.updated_at,
  p.deleted,
  n.hostname, n.ip
FROM computer p
JOIN cluster c ON c.id = p.cluster_id
JOIN swarm_node n ON n.id = p.runtime_node_id
WHERE p.cluster_id = ? AND p.deleted = false AND c.deleted = false;

-- name: GetComputer :one
SELECT
  p.id, p.cluster_id, p.user_id, p.org_id, p.friendly_name, p.runtime_node_id, p.created_at, p.updated_at,
  p.deleted,
  n.hostname, n.ip
FROM computer p
JOIN cluster c ON c.id = p.cluster_id
JOIN swarm_node n ON n.id = p.runtime_node_id
WHERE p.cluster_id = ? AND p.id = ? AND p.deleted = false AND c.deleted = false;

-- name: GetUnprovisionedComputers :many
SELECT n.id AS runtime_node_id, n.hostname, n.ip
FROM swarm_node n
WHERE n.id NOT IN (
  SELECT p.runtime_node_id
  FROM computer p
  JOIN cluster c ON c.id = p.cluster_id
  WHERE p.cluster_id = ? AND p.deleted = false AND c.deleted = false
);

-- name: RenameComputer :one
UPDATE computer SET friendly_name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?
RETURNING *;

-- name: DeleteComputer :exec
UPDATE computer SET deleted = true, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND cluster_id = ?;

-- name: DeleteAllComputersForCluster :exec
UPDATE computer SET deleted = true WHERE cluster_id = ?;

-- name: CreateDevice :one
INSERT INTO device (
  id, cluster_id, creator_id, org_id, friendly_name, type_name, subtype_name, element_id, element_version,
  settings, deleted, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, false, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: GetDevices :many
SELECT d.*
FROM device d
JOIN cluster c ON c.id = d.cluster_id
WHERE d.cluster_id = ? AND d.deleted = false AND c.deleted = false;

-- name: RenameDevice :one
UPDATE device SET friendly_name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND cluster_id = ?
RETURNING *;

-- name: DeleteDevice :exec
UPDATE device SET deleted = true, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND cluster_id = ?;

-- name: DeleteAllDevicesForCluster :exec
UPDATE device SET deleted = true WHERE cluster_id = ?;

-- name: CreateConnection :one
INSERT INTO connection (node_id, ip, name, port, public_key, swarm_id, version, local, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: GetConnections :many
SELECT * FROM connection;

-- name: GetConnection :one
SELECT * FROM connection WHERE node_id = ?;

-- name: UpsertApprovedPeer :exec
INSERT INTO approved_peer (node_id, public_key, label, approved_at) VALUES (?, ?, ?, CURRENT_TIMESTAMP)
ON CONFLICT (node_id) DO UPDATE SET public_key = excluded.public_key, label = excluded.label,
  approved_at = excluded.approved_at;

-- name: AddApprovedPeer :one
-- Stored only while this agent holds no key for the node at all: a swarm
-- node's or a connection's key that a failed or earlier look missed must not
-- be shadowed by the one presented.
INSERT INTO approved_peer (node_id, public_key, label, approved_at)
SELECT ?1, ?2, ?3, CURRENT_TIMESTAMP
WHERE NOT EXISTS (SELECT 1 FROM swarm_node WHERE id = ?1 AND COALESCE(public_key, '') <> '')
  AND NOT EXISTS (SELECT 1 FROM connection WHERE node_id = ?1 AND public_key <> '')
ON CONFLICT (node_id) DO NOTHING
RETURNING *;

-- name: GetApprovedPeer :one
SELECT * FROM approved_peer WHERE node_id = ?;

-- name: GetLocalConnection :one
SELECT * FROM connection WHERE local = true;

-- name: DeleteConnection :exec
DELETE FROM connection WHERE node_id = ? AND local = false;

-- name: GetArtifact :one
SELECT
  a.id, a.canvas_id, a.runtime_deployment_id, a.element_key, a.artifact_type, a.properties, a.cid,
  a.metadata_cid, a.watermark, a.creator_id, a.org_id, a.created_at, a.name, a.updated_at,
  ae.artifact_id, ae.element_id,
  d.flow_properties
FROM artifact a
JOIN artifact_element ae ON ae.artifact_id = a.id
JOIN deployment d ON d.id = a.runtime_deployment_id
WHERE a.id = ?;

-- name: GetArtifactsForCanvas :many
SELECT
  a.id, a.canvas_id, a.runtime_deployment_id, a.element_key, a.artifact_type, a.properties, a.cid,
  a.metadata_cid, a.watermark, a.creator_id, a.org_id, a.created_at, a.name, a.updated_at,
  ae.artifact_id, ae.element_id,
  d.flow_properties
FROM artifact a
JOIN artifact_element ae ON ae.artifact_id = a.id
JOIN deployment d ON d.id = a.runtime_deployment_id
WHERE a.creator_id = ? AND a.canvas_id = ?;

-- name: GetArtifactsForElement :many
SELECT
  a.id, a.canvas_id, a.runtime_deployment_id, a.element_key, a.artifact_type, a.properties, a.cid,
  a.metadata_cid, a.watermark, a.creator_id, a.org_id, a.created_at, a.name, a.updated_at,
  ae.artifact_id, ae.element_id,
  d.flow_properties
FROM element e
JOIN artifact_element ae ON ae.element_id = e.parent_element_id
JOIN artifact a ON a.id = ae.artifact_id
JOIN deployment d ON d.id = a.runtime_deployment_id
WHERE a.creator_id = ? AND e.id = ?;

-- name: UpdateArtifactName :exec
UPDATE artifact SET name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND creator_id = ?;

-- name: DeleteArtifact :exec
DELETE FROM artifact WHERE id = ? AND creator_id = ?;

-- name: DeleteArtifactElement :exec
DELETE FROM artifact_element WHERE artifact_id IN (SELECT id FROM artifact WHERE id = ? AND creator_id = ?);

-- name: GetElementExceptionsForRuntimeDeployment :many
SELECT x.runtime_deployment_id, x.element_key, x.created_at, x.stacktrace
FROM element_exception x
JOIN deployment_map_deployment r ON r.runtime_deployment_id = x.runtime_deployment_id
JOIN deployment_map m ON m.id = r.deployment_map_id
JOIN canvas c ON c.id = m.canvas_id
WHERE x.runtime_deployment_id = ? AND c.creator_id = ? AND c.id = ?
ORDER BY x.created_at DESC;

-- name: GetRunHistoryForCanvas :many
SELECT
  d.id, d.flow_id, d.swarm_id, d.deployed_at, d.flow_properties, d.cid, d.metadata_cid, d.watermark, d.running,
  d.ended_at, d.details,
  r.status
FROM canvas c
JOIN deployment_map m ON m.canvas_id = c.id
JOIN deployment_map_deployment r ON r.deployment_map_id = m.id
JOIN deployment d ON d.id = r.runtime_deployment_id
WHERE c.id = ? AND c.creator_id = ?
ORDER BY d.deployed_at DESC, d.rowid DESC;
