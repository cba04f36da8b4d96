BEGIN TRANSACTION;

ALTER TABLE element_version ADD COLUMN dev_node_id TEXT;

UPDATE migrations SET db_version = 10 WHERE id = '1';

COMMIT;
