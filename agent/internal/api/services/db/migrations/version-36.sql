BEGIN TRANSACTION;

DROP VIEW IF EXISTS latest_deployment_map_run;

-- Every map, deleted ones included, with its newest run (nulls when it never ran).
-- Run times are kept to the second; of two runs started in the same second the
-- one recorded later is the newer.
CREATE VIEW latest_deployment_map_run AS
SELECT
  m.id,
  m.cluster_id,
  m.deployer_id,
  m.org_id,
  m.name,
  m.description,
  m.mappings,
  m.project_id,
  m.canvas_id,
  m.canvas_version_id,
  m.created_at,
  m.updated_at,
  m.is_draft,
  m.deleted,
  r.status AS latest_status,
  r.runtime_deployment_id AS latest_runtime_deployment_id,
  r.created_at AS latest_run_created_at,
  r.updated_at AS latest_run_updated_at
FROM deployment_map m
LEFT JOIN (
  SELECT
    deployment_map_id,
    runtime_deployment_id,
    status,
    created_at,
    updated_at,
    ROW_NUMBER() OVER (PARTITION BY deployment_map_id ORDER BY created_at DESC, rowid DESC) AS run_number
  FROM deployment_map_deployment
) r ON r.deployment_map_id = m.id AND r.run_number = 1;

UPDATE migrations SET db_version = 36 WHERE id = '1';

COMMIT;
