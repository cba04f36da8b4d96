-- Enforcement holds for the connection that creates the database only, and
-- is a no-operation inside a transaction, so it comes first.
PRAGMA foreign_keys = ON;

BEGIN TRANSACTION;

CREATE TABLE organization (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE org_user (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES organization (id)
);

CREATE TABLE swarm_node (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES organization (id),
  ip TEXT,
  public_key TEXT,
  registration_code TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE swarm_info (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES organization (id),
  manager_node_id TEXT UNIQUE NOT NULL REFERENCES swarm_node (id),
  worker_token TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE flow (
  id TEXT PRIMARY KEY,
  organization_id TEXT NOT NULL REFERENCES organization (id),
  user_id TEXT NOT NULL REFERENCES org_user (id),
  is_org_accessible BOOLEAN NOT NULL DEFAULT 1,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  nodes TEXT NOT NULL,
  edges TEXT NOT NULL,
  raw_flow TEXT NOT NULL,
  swarm_id TEXT REFERENCES swarm_info (id),
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE deployment (
  id TEXT PRIMARY KEY,
  flow_id TEXT NOT NULL REFERENCES flow (id),
  swarm_id TEXT NOT NULL REFERENCES swarm_info (id),
  deployed_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  flow_properties TEXT NOT NULL
);

CREATE TABLE migrations (
  id TEXT PRIMARY KEY,
  db_version INT NOT NULL
);

CREATE TABLE element_type (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL
);

CREATE TABLE capability (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  properties TEXT
);

CREATE TABLE element (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  element_type_id TEXT NOT NULL REFERENCES element_type (id),
  user_id TEXT NOT NULL REFERENCES org_user (id),
  organization_id TEXT NOT NULL REFERENCES organization (id),
  is_org_accessible BOOLEAN NOT NULL DEFAULT 1,
  is_public_accessible BOOLEAN NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE element_capability (
  element_id TEXT NOT NULL REFERENCES element (id),
  capability_id TEXT NOT NULL REFERENCES capability (id),
  properties TEXT,
  PRIMARY KEY (element_id, capability_id)
);

CREATE TABLE element_version (
  element_id TEXT NOT NULL REFERENCES element (id),
  version TEXT NOT NULL,
  is_draft BOOLEAN NOT NULL DEFAULT 1,
  inputs TEXT NOT NULL,
  outputs TEXT NOT NULL,
  settings TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (element_id, version)
);

CREATE TABLE element_version_variant (
  id TEXT PRIMARY KEY,
  element_version_id TEXT NOT NULL REFERENCES element_version (id),
  type TEXT NOT NULL,
  arch TEXT NOT NULL,
  os TEXT NOT NULL
);

CREATE TABLE peer (
  info_hash BLOB NOT NULL,
  peer_id TEXT NOT NULL,
  swarm_id TEXT NOT NULL REFERENCES swarm_info (id),
  ip TEXT NOT NULL,
  port INTEGER NOT NULL,
  last_seen DATETIME NOT NULL,
  is_seeder BOOLEAN NOT NULL,
  PRIMARY KEY (info_hash, peer_id)
);

ALTER TABLE swarm_node ADD COLUMN swarm_id TEXT REFERENCES swarm_info (id);

INSERT INTO migrations (id, db_version) VALUES ('1', 1);

COMMIT;
