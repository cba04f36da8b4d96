BEGIN TRANSACTION;

ALTER TABLE canvas_version ADD COLUMN frame_method TEXT NOT NULL DEFAULT 'lossy';

UPDATE migrations SET db_version = 24 WHERE id = '1';

COMMIT;
