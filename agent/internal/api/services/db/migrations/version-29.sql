BEGIN TRANSACTION;

ALTER TABLE element_version ADD COLUMN description TEXT NOT NULL DEFAULT '';

UPDATE migrations SET db_version = 29 WHERE id = '1';

COMMIT;
