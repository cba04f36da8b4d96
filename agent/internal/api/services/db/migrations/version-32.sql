BEGIN TRANSACTION;

ALTER TABLE deployment ADD COLUMN details TEXT NOT NULL DEFAULT '{}';

UPDATE migrations SET db_version = 32 WHERE id = '1';

COMMIT;
