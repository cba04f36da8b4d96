BEGIN TRANSACTION;

ALTER TABLE deployment ADD COLUMN ended_at DATETIME;

UPDATE migrations SET db_version = 27 WHERE id = '1';

COMMIT;
