BEGIN TRANSACTION;

DROP TABLE deployment;

CREATE TABLE deployment (
  id TEXT PRIMARY KEY,
  flow_id TEXT NOT NULL,
  swarm_id TEXT NOT NULL REFERENCES swarm_info (id),
  deployed_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  flow_properties TEXT NOT NULL,
  cid TEXT NOT NULL,
  metadata_cid TEXT NOT NULL,
  watermark TEXT NOT NULL,
  running BOOLEAN NOT NULL
);

UPDATE migrations SET db_version = 12 WHERE id = '1';

COMMIT;
