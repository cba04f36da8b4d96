BEGIN TRANSACTION;

CREATE TABLE IF NOT EXISTS element_new (
  id TEXT PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  user_id TEXT NOT NULL REFERENCES org_user (id),
  organization_id TEXT NOT NULL REFERENCES organization (id),
  is_org_accessible BOOLEAN NOT NULL DEFAULT 1,
  is_public_accessible BOOLEAN NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

INSERT OR REPLACE INTO element_new
  (id, name, user_id, organization_id, is_org_accessible, is_public_accessible, created_at, updated_at)
SELECT id, name, user_id, organization_id, is_org_accessible, is_public_accessible, created_at, updated_at
FROM element;

DROP TABLE IF EXISTS element_type;
DROP TABLE IF EXISTS element;

ALTER TABLE element_new RENAME TO element;

UPDATE migrations SET db_version = 7 WHERE id = '1';

COMMIT;
