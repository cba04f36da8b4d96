BEGIN TRANSACTION;

INSERT INTO organization (id, name) VALUES ('69de8ae0-1088-4934-b9ca-b379543ee287', 'runtime');
INSERT INTO org_user (id, organization_id)
  VALUES ('362f1edb-ff6f-4c21-bf9b-35f4cc67fea7', '69de8ae0-1088-4934-b9ca-b379543ee287');

UPDATE element SET organization_id = '69de8ae0-1088-4934-b9ca-b379543ee287';
UPDATE flow SET organization_id = '69de8ae0-1088-4934-b9ca-b379543ee287';
UPDATE swarm_node SET organization_id = '69de8ae0-1088-4934-b9ca-b379543ee287';
UPDATE swarm_info SET organization_id = '69de8ae0-1088-4934-b9ca-b379543ee287';

UPDATE migrations SET db_version = 6 WHERE id = '1';

COMMIT;
