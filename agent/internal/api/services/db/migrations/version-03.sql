BEGIN TRANSACTION;

CREATE TABLE file (
  info_hash BLOB NOT NULL PRIMARY KEY,
  peer_info_hash BLOB NOT NULL UNIQUE,
  swarm_id TEXT NOT NULL REFERENCES swarm_info (id),
  name TEXT NOT NULL,
  organization_id TEXT NOT NULL REFERENCES organization (id),
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE artifact (
  info_hash BLOB NOT NULL PRIMARY KEY,
  peer_info_hash BLOB NOT NULL UNIQUE,
  deployment_id TEXT NOT NULL REFERENCES deployment (id),
  swarm_id TEXT NOT NULL REFERENCES swarm_info (id),
  name TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

UPDATE migrations SET db_version = 3 WHERE id = '1';

COMMIT;
