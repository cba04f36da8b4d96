BEGIN TRANSACTION;

ALTER TABLE element ADD COLUMN parent_element_id TEXT;

UPDATE migrations SET db_version = 20 WHERE id = '1';

COMMIT;
