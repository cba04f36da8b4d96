BEGIN TRANSACTION;

DROP TABLE element_version_variant;

CREATE TABLE element_version_variant (
  id TEXT PRIMARY KEY,
  element_id TEXT NOT NULL,
  version TEXT NOT NULL,
  type TEXT NOT NULL,
  arch TEXT NOT NULL,
  path TEXT NOT NULL,
  os TEXT NOT NULL,
  FOREIGN KEY (element_id, version) REFERENCES element_version (element_id, version)
);

INSERT INTO element_type (id, name) VALUES ('1', 'inference'), ('2', 'training');

UPDATE migrations SET db_version = 2 WHERE id = '1';

COMMIT;
