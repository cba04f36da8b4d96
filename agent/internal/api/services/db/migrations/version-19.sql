BEGIN TRANSACTION;

ALTER TABLE deployment_map ADD COLUMN status TEXT NOT NULL DEFAULT 'stopped';

UPDATE migrations SET db_version = 19 WHERE id = '1';

COMMIT;
