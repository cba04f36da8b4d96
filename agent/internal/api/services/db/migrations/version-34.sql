BEGIN TRANSACTION;

UPDATE deployment_map SET cluster_id = (SELECT id FROM cluster WHERE is_local = true)
WHERE cluster_id = '';

UPDATE migrations SET db_version = 34 WHERE id = '1';

COMMIT;
