BEGIN TRANSACTION;

ALTER TABLE element_version ADD COLUMN framework_version TEXT NOT NULL DEFAULT '';
ALTER TABLE element_version ADD COLUMN framework_version_major INT;
ALTER TABLE element_version ADD COLUMN framework_version_minor INT;

UPDATE migrations SET db_version = 26 WHERE id = '1';

COMMIT;
