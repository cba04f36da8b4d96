-- The control query set: swarms, nodes, organisations, users, the schema
-- version, the element catalogue, flows, deployments, artifacts and element
-- exceptions. Placeholders bind in order; CURRENT_TIMESTAMP is UTC to the
-- second.

-- name: CreateSwarmNode :one
INSERT INTO swarm_node (id, organization_id, registration_code, created_at, updated_at)
VALUES (?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: RegisterSwarmNode :exec
UPDATE swarm_node
SET ip = ?, hostname = ?, public_key = ?, updated_at = CURRENT_TIMESTAMP
WHERE registration_code = ? AND public_key IS NULL;

-- name: UpdateSwarmNodeAddress :exec
UPDATE swarm_node
SET ip = ?, hostname = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ?;

-- name: AssignSwarmNode :exec
UPDATE swarm_node
SET swarm_id = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ?;

-- name: GetSwarmNode :one
SELECT
  n.id, n.organization_id, n.ip, n.public_key, n.registration_code, n.created_at, n.updated_at, n.swarm_id,
  n.hostname,
  COALESCE(s.manager_node_id, '') = n.id AS is_manager,
  m.ip AS manager_ip
FROM swarm_node n
LEFT JOIN swarm_info s ON s.id = n.swarm_id
LEFT JOIN swarm_node m ON m.id = s.manager_node_id
WHERE n.id = ?;

-- name: GetSwarmNodeWithSwarm :one
SELECT
  n.id, n.organization_id, n.ip, n.public_key, n.registration_code, n.created_at, n.updated_at, n.swarm_id,
  n.hostname,
  COALESCE(s.manager_node_id, '') = n.id AS is_manager
FROM swarm_node n
LEFT JOIN swarm_info s ON s.id = n.swarm_id
WHERE n.registration_code = ?;

-- name: GetNodesInSwarm :many
SELECT * FROM swarm_node WHERE swarm_id = ?;

-- name: GetOrphanNodes :many
SELECT * FROM swarm_node WHERE swarm_id IS NULL AND ip IS NOT NULL;

-- name: CreateSwarmInfo :one
INSERT INTO swarm_info (id, organization_id, manager_node_id, created_at, updated_at)
VALUES (?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: GetSwarm :one
SELECT * FROM swarm_info WHERE id = ? AND organization_id = ?;

-- name: GetSwarmsForOrganization :many
SELECT
  s.id, s.organization_id, s.manager_node_id, s.created_at, s.updated_at,
  n.id, n.organization_id, n.ip, n.public_key, n.registration_code, n.created_at, n.updated_at, n.swarm_id,
  n.hostname
FROM swarm_info s
JOIN swarm_node n ON n.id = s.manager_node_id
WHERE s.organization_id = ?;

-- name: CreateOrganization :exec
INSERT INTO organization (id, name, created_at, updated_at)
VALUES (?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

-- name: GetOrganization :one
SELECT * FROM organization WHERE id = ?;

-- name: CreateUser :one
INSERT INTO org_user (id, organization_id)
SELECT ?, id FROM organization WHERE id = ?
ON CONFLICT (id) DO NOTHING
RETURNING id;

-- name: GetUser :one
SELECT u.id, u.organization_id, o.id, o.name, o.created_at, o.updated_at
FROM org_user u
JOIN organization o ON o.id = u.organization_id
WHERE u.id = ?;

-- name: CheckSetup :one
SELECT db_version FROM migrations ORDER BY db_version DESC LIMIT 1;

-- name: CreateElement :exec
INSERT INTO element (
  id, name, user_id, organization_id, is_org_accessible, is_public_accessible, is_inference, is_training,
  parent_element_id, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

-- name: GetAllElements :many
SELECT * FROM element;

-- name: CreateElementVersion :exec
INSERT INTO element_version (
  element_id, version, framework_version, is_draft, inputs, outputs, settings, version_major, version_minor,
  version_patch, framework_version_major, framework_version_minor, dev_node_id, description, created_at,
  updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);

-- name: GetAllVersions :many
SELECT * FROM element_version;

-- name: GetElementVersion :one
SELECT * FROM element_version WHERE element_id = ? AND version = ?;

-- name: GetElementVersions :many
SELECT * FROM element_version WHERE element_id = ? GROUP BY version;

-- name: RemoveElementVersion :exec
DELETE FROM element_version WHERE element_id = ? AND version = ? AND is_draft = true;

-- name: CreateElementVariant :exec
INSERT INTO element_version_variant (id, element_id, version, type, arch, os, path)
VALUES (?, ?, ?, ?, ?, ?, ?);

-- name: GetAllVariants :many
SELECT * FROM element_version_variant;

-- name: RemoveElementVariant :exec
DELETE FROM element_version_variant WHERE id = ? AND element_id = ?;

-- name: CreateFlow :one
INSERT INTO flow (id, name, user_id, organization_id, swarm_id, nodes, edges, type, raw_flow, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, 'inference', '', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: GetFlowByID :one
SELECT * FROM flow WHERE id = ?;

-- name: GetFlowsForOrganization :many
SELECT * FROM flow WHERE organization_id = ?;

-- name: GetFlowListForOrganization :many
SELECT id, name, swarm_id, organization_id, nodes, edges, created_at, updated_at FROM flow WHERE organization_id = ?;

-- name: UpdateFlow :one
UPDATE flow
SET name = ?, organization_id = ?, swarm_id = ?, nodes = ?, edges = ?, updated_at = CURRENT_TIMESTAMP
WHERE id = ?
RETURNING *;

-- name: DeleteFlow :exec
DELETE FROM flow WHERE id = ?;

-- name: CreateDeployment :one
INSERT INTO deployment (
  id, flow_id, swarm_id, flow_properties, cid, metadata_cid, watermark, running, details, deployed_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '{}', CURRENT_TIMESTAMP)
RETURNING *;

-- name: GetDeployment :one
SELECT * FROM deployment WHERE id = ?;

-- name: GetDeployments :many
SELECT * FROM deployment WHERE swarm_id = ?;

-- name: EndDeployment :exec
UPDATE deployment
SET running = false, ended_at = CURRENT_TIMESTAMP
WHERE swarm_id = ? AND id = ?;

-- name: EndAllDeployments :exec
UPDATE deployment
SET running = false, ended_at = CURRENT_TIMESTAMP
WHERE running = true;

-- name: PublishDeploymentDetails :exec
UPDATE deployment SET details = ? WHERE id = ?;

-- name: GetCanvasAndUserAndOrgForDeployment :one
SELECT m.canvas_id, m.deployer_id, m.org_id
FROM deployment_map m
JOIN deployment_map_deployment r ON r.deployment_map_id = m.id
WHERE r.runtime_deployment_id = ?;

-- name: CreateArtifact :one
INSERT INTO artifact (
  id, canvas_id, runtime_deployment_id, name, element_key, artifact_type, properties, cid, metadata_cid,
  watermark, creator_id, org_id, created_at, updated_at
) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING *;

-- name: CreateArtifactElement :one
INSERT INTO artifact_element (artifact_id, element_id) VALUES (?, ?)
RETURNING *;

-- name: GetArtifactForElement :one
SELECT
  a.id, a.canvas_id, a.runtime_deployment_id, a.element_key, a.artifact_type, a.properties, a.cid,
  a.metadata_cid, a.watermark, a.creator_id, a.org_id, a.created_at, a.name, a.updated_at,
  ae.artifact_id, ae.element_id,
  d.flow_properties
FROM element e
JOIN artifact_element ae ON ae.element_id = e.parent_element_id
JOIN artifact a ON a.id = ae.artifact_id
JOIN deployment d ON d.id = a.runtime_deployment_id
WHERE a.id = ? AND e.id = ?;

-- name: CreateElementException :one
INSERT INTO element_exception (runtime_deployment_id, element_key, stacktrace, created_at)
VALUES (?, ?, ?, CURRENT_TIMESTAMP)
RETURNING *;
