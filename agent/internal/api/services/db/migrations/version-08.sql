BEGIN TRANSACTION;

DROP TABLE IF EXISTS capability;
DROP TABLE IF EXISTS element_capability;

UPDATE migrations SET db_version = 8 WHERE id = '1';

COMMIT;
