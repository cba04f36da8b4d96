BEGIN TRANSACTION;

ALTER TABLE artifact ADD COLUMN name TEXT NOT NULL DEFAULT '';
ALTER TABLE artifact ADD COLUMN updated_at TIMESTAMP;
UPDATE artifact SET updated_at = created_at WHERE updated_at IS NULL;

CREATE TABLE new_artifact_element (
  artifact_id TEXT PRIMARY KEY REFERENCES artifact (id) ON DELETE CASCADE,
  element_id TEXT NOT NULL
);

INSERT INTO new_artifact_element (artifact_id, element_id)
SELECT artifact_id, element_id FROM artifact_element;

DROP TABLE artifact_element;

ALTER TABLE new_artifact_element RENAME TO artifact_element;

UPDATE migrations SET db_version = 22 WHERE id = '1';

COMMIT;
