BEGIN TRANSACTION;

ALTER TABLE element_version ADD COLUMN version_major INT;
ALTER TABLE element_version ADD COLUMN version_minor INT;
ALTER TABLE element_version ADD COLUMN version_patch INT;

-- Major: the text before the first '.', 0 without a '.'. Minor: the text
-- after the first '.' (the whole text without one). Patch: the text after
-- the second '.', 0 without one. CAST keeps the leading digits.
UPDATE element_version SET
  version_major = CASE
    WHEN instr(version, '.') = 0 THEN 0
    ELSE CAST(substr(version, 1, instr(version, '.') - 1) AS INTEGER)
  END,
  version_minor = CAST(substr(version, instr(version, '.') + 1) AS INTEGER),
  version_patch = CASE
    WHEN instr(substr(version, instr(version, '.') + 1), '.') = 0 THEN 0
    ELSE CAST(substr(substr(version, instr(version, '.') + 1),
                     instr(substr(version, instr(version, '.') + 1), '.') + 1) AS INTEGER)
  END;

UPDATE migrations SET db_version = 5 WHERE id = '1';

COMMIT;
