BEGIN TRANSACTION;

DROP TABLE IF EXISTS deployment_map_deployment;
DROP VIEW IF EXISTS latest_deployment_map_run;

CREATE TABLE deployment_map_deployment (
  deployment_map_id TEXT NOT NULL REFERENCES deployment_map (id),
  runtime_deployment_id TEXT NOT NULL REFERENCES deployment (id),
  status TEXT NOT NULL DEFAULT 'stopped',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (deployment_map_id, runtime_deployment_id)
);

INSERT INTO deployment_map_deployment (deployment_map_id, runtime_deployment_id, status, created_at, updated_at)
SELECT id, runtime_deployment_id, status, created_at, updated_at
FROM deployment_map
WHERE runtime_deployment_id IS NOT NULL;

-- Every map, deleted ones included, with its newest run (nulls when it never ran).
CREATE VIEW latest_deployment_map_run AS
SELECT
  m.id,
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
    ROW_NUMBER() OVER (PARTITION BY deployment_map_id ORDER BY created_at DESC) AS run_number
  FROM deployment_map_deployment
) r ON r.deployment_map_id = m.id AND r.run_number = 1;

UPDATE migrations SET db_version = 25 WHERE id = '1';

COMMIT;
