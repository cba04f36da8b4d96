BEGIN TRANSACTION;

CREATE TABLE element_exception (
  runtime_deployment_id TEXT NOT NULL REFERENCES deployment (id),
  element_key TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL,
  stacktrace TEXT NOT NULL
);

UPDATE migrations SET db_version = 28 WHERE id = '1';

COMMIT;
