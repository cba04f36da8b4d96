BEGIN TRANSACTION;

CREATE TABLE computer (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES org_user (id),
  org_id TEXT NOT NULL REFERENCES organization (id),
  friendly_name TEXT NOT NULL,
  runtime_node_id TEXT NOT NULL REFERENCES swarm_node (id),
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  deleted BOOLEAN NOT NULL
);

UPDATE migrations SET db_version = 13 WHERE id = '1';

COMMIT;
