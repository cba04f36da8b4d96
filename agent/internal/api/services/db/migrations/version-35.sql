BEGIN TRANSACTION;

-- The agents whose connection queries this agent approved: the key each
-- presented with its approved query.
CREATE TABLE approved_peer (
  node_id TEXT PRIMARY KEY,
  public_key TEXT NOT NULL,
  label TEXT NOT NULL,
  approved_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

UPDATE migrations SET db_version = 35 WHERE id = '1';

COMMIT;
