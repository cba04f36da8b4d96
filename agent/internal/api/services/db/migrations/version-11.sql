BEGIN TRANSACTION;

ALTER TABLE swarm_node ADD COLUMN hostname TEXT;

UPDATE migrations SET db_version = 11 WHERE id = '1';

COMMIT;
