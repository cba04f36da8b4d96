BEGIN TRANSACTION;

CREATE TABLE artifact (
  id TEXT PRIMARY KEY,
  canvas_id TEXT NOT NULL REFERENCES canvas (id),
  runtime_deployment_id TEXT NOT NULL REFERENCES deployment (id),
  element_key TEXT NOT NULL,
  artifact_type TEXT NOT NULL,
  properties TEXT NOT NULL,
  cid TEXT NOT NULL,
  metadata_cid TEXT NOT NULL,
  watermark TEXT NOT NULL,
  creator_id TEXT NOT NULL REFERENCES org_user (id),
  org_id TEXT NOT NULL REFERENCES organization (id),
  created_at TIMESTAMP NOT NULL
);

CREATE TABLE artifact_element (
  artifact_id TEXT PRIMARY KEY REFERENCES artifact (id),
  element_id TEXT NOT NULL
);

UPDATE migrations SET db_version = 21 WHERE id = '1';

COMMIT;
