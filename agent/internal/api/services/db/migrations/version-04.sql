BEGIN TRANSACTION;

ALTER TABLE swarm_info DROP COLUMN worker_token;

DROP TABLE file;
DROP TABLE peer;
DROP TABLE artifact;

UPDATE migrations SET db_version = 4 WHERE id = '1';

COMMIT;
