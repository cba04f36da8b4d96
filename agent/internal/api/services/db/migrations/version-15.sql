BEGIN TRANSACTION;

CREATE TABLE project (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  creator_id TEXT NOT NULL REFERENCES org_user (id),
  org_id TEXT NOT NULL REFERENCES organization (id),
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  deleted BOOLEAN NOT NULL
);

CREATE TABLE canvas (
  id TEXT PRIMARY KEY,
  creator_id TEXT NOT NULL REFERENCES org_user (id),
  org_id TEXT NOT NULL REFERENCES organization (id),
  project_id TEXT NOT NULL REFERENCES project (id),
  latest_version_id TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  deleted BOOLEAN NOT NULL
);

CREATE TABLE canvas_version (
  id TEXT PRIMARY KEY,
  creator_id TEXT NOT NULL REFERENCES org_user (id),
  org_id TEXT NOT NULL REFERENCES organization (id),
  canvas_id TEXT NOT NULL REFERENCES canvas (id),
  name TEXT NOT NULL,
  properties TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  deleted BOOLEAN NOT NULL
);

UPDATE migrations SET db_version = 15 WHERE id = '1';

COMMIT;
