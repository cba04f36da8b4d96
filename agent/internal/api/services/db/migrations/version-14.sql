BEGIN TRANSACTION;

CREATE TABLE device (
  id TEXT PRIMARY KEY,
  creator_id TEXT NOT NULL REFERENCES org_user (id),
  org_id TEXT NOT NULL REFERENCES organization (id),
  friendly_name TEXT NOT NULL,
  type_name TEXT NOT NULL,
  subtype_name TEXT NOT NULL,
  element_id TEXT NOT NULL REFERENCES element (id),
  settings TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  deleted BOOLEAN NOT NULL
);

UPDATE migrations SET db_version = 14 WHERE id = '1';

COMMIT;
