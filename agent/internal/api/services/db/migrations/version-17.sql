BEGIN TRANSACTION;

CREATE TABLE deployment_map (
  id TEXT PRIMARY KEY,
  deployer_id TEXT NOT NULL REFERENCES org_user (id),
  org_id TEXT NOT NULL REFERENCES organization (id),
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  mappings TEXT NOT NULL,
  project_id TEXT NOT NULL REFERENCES project (id),
  canvas_id TEXT NOT NULL REFERENCES canvas (id),
  canvas_version_id TEXT NOT NULL REFERENCES canvas_version (id),
  runtime_deployment_id TEXT REFERENCES deployment (id),
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  is_draft BOOLEAN NOT NULL DEFAULT 0,
  deleted BOOLEAN NOT NULL
);

ALTER TABLE canvas ADD COLUMN draft_deployment_map_id TEXT REFERENCES deployment_map (id);

UPDATE migrations SET db_version = 17 WHERE id = '1';

COMMIT;
