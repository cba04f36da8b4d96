BEGIN TRANSACTION;

CREATE TABLE cluster (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  is_local BOOLEAN NOT NULL,
  deleted BOOLEAN NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT INTO cluster (id, name, description, is_local, deleted)
  VALUES ('{{ generateUUID }}', 'local', 'local cluster', true, false);

CREATE TABLE device_new (
  id TEXT PRIMARY KEY,
  cluster_id TEXT NOT NULL REFERENCES cluster (id),
  creator_id TEXT NOT NULL REFERENCES org_user (id),
  org_id TEXT NOT NULL REFERENCES organization (id),
  friendly_name TEXT NOT NULL,
  type_name TEXT NOT NULL,
  subtype_name TEXT NOT NULL,
  element_id TEXT NOT NULL REFERENCES element (id),
  element_version TEXT NOT NULL,
  settings TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  deleted BOOLEAN NOT NULL,
  FOREIGN KEY (element_id, element_version) REFERENCES element_version (element_id, version)
);

-- The local cluster is the only cluster here, so every device joins it.
INSERT INTO device_new
  (id, cluster_id, creator_id, org_id, friendly_name, type_name, subtype_name,
   element_id, element_version, settings, created_at, updated_at, deleted)
SELECT
  d.id, c.id, d.creator_id, d.org_id, d.friendly_name, d.type_name, d.subtype_name,
  d.element_id, d.element_version, d.settings, d.created_at, d.updated_at, d.deleted
FROM device d CROSS JOIN cluster c;

DROP TABLE device;
ALTER TABLE device_new RENAME TO device;

CREATE TABLE computer_new (
  id TEXT PRIMARY KEY,
  cluster_id TEXT NOT NULL REFERENCES cluster (id),
  user_id TEXT NOT NULL REFERENCES org_user (id),
  org_id TEXT NOT NULL REFERENCES organization (id),
  friendly_name TEXT NOT NULL,
  runtime_node_id TEXT NOT NULL REFERENCES swarm_node (id),
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  deleted BOOLEAN NOT NULL
);

INSERT INTO computer_new
  (id, cluster_id, user_id, org_id, friendly_name, runtime_node_id, created_at, updated_at, deleted)
SELECT
  p.id, c.id, p.user_id, p.org_id, p.friendly_name, p.runtime_node_id, p.created_at, p.updated_at, p.deleted
FROM computer p CROSS JOIN cluster c;

DROP TABLE computer;
ALTER TABLE computer_new RENAME TO computer;

UPDATE migrations SET db_version = 31 WHERE id = '1';

COMMIT;
