BEGIN TRANSACTION;

ALTER TABLE canvas ADD COLUMN draft_version_id TEXT REFERENCES canvas_version (id);
ALTER TABLE canvas_version ADD COLUMN is_draft BOOLEAN NOT NULL DEFAULT 0;

UPDATE migrations SET db_version = 16 WHERE id = '1';

COMMIT;
