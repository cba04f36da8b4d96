/*
 * Runs the migration runner and the embedded schema files against real SQLite databases, most of
 * them in temporary folders. Upgrade tests build a database at an older version, store rows with
 * plain SQL, let the remaining files run and read the outcome with raw queries. The final schema
 * is compared as text: Layout turns SQLite's own catalogue into lines, and ExpectedLayout holds
 * the lines wanted. Further tests feed the runner files with bad names, failing statements or
 * template errors, and the last ones cover foreign keys, lock waits and opening folders.
 */
#include "agent/internal/api/services/db/migrate.h"

#include <cctype>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/api/services/db/queries.h"

namespace qanto::api::services::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The ids of the seeded organization and user. The tests compare them with the stored rows, so
// they must match the migration files character for character.
constexpr char kOrg[] = "69de8ae0-1088-4934-b9ca-b379543ee287";
constexpr char kUser[] = "362f1edb-ff6f-4c21-bf9b-35f4cc67fea7";

// Checks the 8-4-4-4-12 shape: 36 characters, hyphens at 8, 13, 18 and 23, hex digits elsewhere.
bool IsUuidV4(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  // Index 14 holds the version digit and index 19 the variant, which is 8, 9, a or b. The variant
  // is accepted in lower case only.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// std::stoi stops at the first character that is no digit, so "version-07.sql" is cut to "07.sql"
// and gives 7. The name must have its number right after the first hyphen, or std::stoi throws.
int NumberOf(const std::string& name) { return std::stoi(name.substr(name.find('-') + 1)); }

// Picks the embedded files numbered up to and including `last`, which lets a test stop at an older
// schema. The texts are views into the embedded files, not copies.
MigrationFiles UpTo(int last) {
  MigrationFiles files;
  for (const auto& [name, text] : EmbeddedMigrations()) {
    if (NumberOf(name) <= last) files.emplace(name, text);
  }
  return files;
}

// A database file migrated with the embedded files up to `last`.
void BuildAt(const TempDir& dir, int last) {
  // Works on an empty folder too: the database then starts without tables and the runner begins at
  // the first file.
  auto db = OpenExisting(dir);
  auto r = Migrate(Context::Background(), db, UpTo(last));
  // The ASSERT macros leave the function they stand in, which is why this helper returns nothing.
  // A failure here ends the helper but not the calling test, which goes on with its next line.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(db->Close());
}

// Relies on the migrations table holding a single row, which the later files update in place.
std::int64_t Version(Database& db) { return std::stoll(One(db, "SELECT db_version FROM migrations")); }

// The declared layout of a table: one line per column, then its unique
// constraints and references.
std::vector<std::string> Layout(Database& db, const std::string& table) {
  std::vector<std::string> lines;
  // Each row arrives as one text with its columns joined by bars and a null written as NULL. The
  // word notnull is quoted because it is also an SQLite keyword.
  for (const auto& row : Rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                                      "') ORDER BY cid")) {
    std::vector<std::string> f;
    size_t start = 0;
    // Cuts the row at every bar; the piece after the last bar is added below the loop. This holds
    // as long as no field contains a bar itself.
    for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) {
      f.push_back(row.substr(start, bar - start));
    }
    f.push_back(row.substr(start));
    // The fields are name, type, not-null flag, default and key position. The version column of
    // element_version comes out as "version TEXT not null pk2".
    std::string line = f[0] + " " + f[1];
    if (f[2] == "1") line += " not null";
    // The default is the SQL text from the declaration, not its value, so "default false" and
    // "default 0" count as different layouts.
    if (f[3] != "NULL") line += " default " + f[3];
    // SQLite gives the position within the primary key starting at 1, and 0 for columns outside
    // it. A two-column key therefore shows pk1 and pk2.
    if (f[4] != "0") line += " pk" + f[4];
    lines.push_back(line);
  }
  // Origin 'u' keeps the indexes that stand for UNIQUE constraints. Those made for a primary key
  // or by CREATE INDEX have another origin and stay out.
  for (const auto& row :
       Rows(db, "SELECT group_concat(ii.name, ',') FROM pragma_index_list('" + table +
                    "') il JOIN pragma_index_info(il.name) ii WHERE il.origin = 'u' GROUP BY il.name ORDER BY 1")) {
    lines.push_back("unique " + row);
  }
  // The catalogue has one row per column of a reference, so grouping by id joins a reference over
  // two columns into one line, such as "element_id,version ->
  // element_version(element_id,version)". Sorting by the column list fixes the order that
  // ExpectedLayout has to follow.
  for (const auto& row :
       Rows(db, "SELECT group_concat(\"from\", ','), \"table\", group_concat(\"to\", ','), on_delete FROM "
                "pragma_foreign_key_list('" +
                    table + "') GROUP BY id ORDER BY 1")) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) {
      f.push_back(row.substr(start, bar - start));
    }
    f.push_back(row.substr(start));
    std::string line = "ref " + f[0] + " -> " + f[1] + "(" + f[2] + ")";
    // NO ACTION is what SQLite reports when a reference names no delete rule, so just the other
    // rules are printed.
    if (f[3] != "NO ACTION") line += " on delete " + f[3];
    lines.push_back(line);
  }
  return lines;
}

// Shared ending of the timestamp columns. Its wording must match how Layout prints them: "not
// null" first, then the default.
const std::string kNow = " not null default CURRENT_TIMESTAMP";

// The final layout, table by table.
const std::map<std::string, std::vector<std::string>>& ExpectedLayout() {
  // Built once, on the first call. The lines of a table are compared in order: columns as
  // declared, then unique constraints, then references sorted by their columns. A migration that
  // adds or changes a table or column needs the same change here.
  static const std::map<std::string, std::vector<std::string>> layout = {
      {"organization", {"id TEXT pk1", "name TEXT not null", "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow}},
      {"org_user", {"id TEXT pk1", "organization_id TEXT not null", "ref organization_id -> organization(id)"}},
      {"swarm_node",
       {"id TEXT pk1", "organization_id TEXT not null", "ip TEXT", "public_key TEXT", "registration_code TEXT",
        "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow, "swarm_id TEXT", "hostname TEXT",
        "ref organization_id -> organization(id)", "ref swarm_id -> swarm_info(id)"}},
      {"swarm_info",
       {"id TEXT pk1", "organization_id TEXT not null", "manager_node_id TEXT not null", "created_at DATETIME" + kNow,
        "updated_at DATETIME" + kNow, "unique manager_node_id", "ref manager_node_id -> swarm_node(id)",
        "ref organization_id -> organization(id)"}},
      {"flow",
       {"id TEXT pk1", "organization_id TEXT not null", "user_id TEXT not null",
        "is_org_accessible BOOLEAN not null default 1", "name TEXT not null", "type TEXT not null",
        "nodes TEXT not null", "edges TEXT not null", "raw_flow TEXT not null", "swarm_id TEXT",
        "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow, "ref organization_id -> organization(id)",
        "ref swarm_id -> swarm_info(id)", "ref user_id -> org_user(id)"}},
      {"deployment",
       {"id TEXT pk1", "flow_id TEXT not null", "swarm_id TEXT not null", "deployed_at DATETIME" + kNow,
        "flow_properties TEXT not null", "cid TEXT not null", "metadata_cid TEXT not null", "watermark TEXT not null",
        "running BOOLEAN not null", "ended_at DATETIME", "details TEXT not null default '{}'",
        "ref swarm_id -> swarm_info(id)"}},
      {"migrations", {"id TEXT pk1", "db_version INT not null"}},
      {"element",
       {"id TEXT pk1", "name TEXT not null", "user_id TEXT not null", "organization_id TEXT not null",
        "is_org_accessible BOOLEAN not null default 1", "is_public_accessible BOOLEAN not null default 0",
        "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow, "is_training BOOLEAN not null default false",
        "is_inference BOOLEAN not null default false", "parent_element_id TEXT", "unique name",
        "ref organization_id -> organization(id)", "ref user_id -> org_user(id)"}},
      {"element_version",
       {"element_id TEXT not null pk1", "version TEXT not null pk2", "is_draft BOOLEAN not null default 1",
        "inputs TEXT not null", "outputs TEXT not null", "settings TEXT not null", "created_at DATETIME" + kNow,
        "updated_at DATETIME" + kNow, "version_major INT", "version_minor INT", "version_patch INT",
        "dev_node_id TEXT", "framework_version TEXT not null default ''", "framework_version_major INT",
        "framework_version_minor INT", "description TEXT not null default ''", "ref element_id -> element(id)"}},
      {"element_version_variant",
       {"id TEXT pk1", "element_id TEXT not null", "version TEXT not null", "type TEXT not null",
        "arch TEXT not null", "path TEXT not null", "os TEXT not null",
        "ref element_id,version -> element_version(element_id,version)"}},
      {"cluster",
       {"id TEXT pk1", "name TEXT not null", "description TEXT not null", "is_local BOOLEAN not null",
        "deleted BOOLEAN not null", "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow}},
      {"computer",
       {"id TEXT pk1", "cluster_id TEXT not null", "user_id TEXT not null", "org_id TEXT not null",
        "friendly_name TEXT not null", "runtime_node_id TEXT not null", "created_at DATETIME" + kNow,
        "updated_at DATETIME" + kNow, "deleted BOOLEAN not null", "ref cluster_id -> cluster(id)",
        "ref org_id -> organization(id)", "ref runtime_node_id -> swarm_node(id)", "ref user_id -> org_user(id)"}},
      {"device",
       {"id TEXT pk1", "cluster_id TEXT not null", "creator_id TEXT not null", "org_id TEXT not null",
        "friendly_name TEXT not null", "type_name TEXT not null", "subtype_name TEXT not null",
        "element_id TEXT not null", "element_version TEXT not null", "settings TEXT not null",
        "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow, "deleted BOOLEAN not null",
        "ref cluster_id -> cluster(id)", "ref creator_id -> org_user(id)", "ref element_id -> element(id)",
        "ref element_id,element_version -> element_version(element_id,version)", "ref org_id -> organization(id)"}},
      {"project",
       {"id TEXT pk1", "name TEXT not null", "creator_id TEXT not null", "org_id TEXT not null",
        "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow, "deleted BOOLEAN not null",
        "ref creator_id -> org_user(id)", "ref org_id -> organization(id)"}},
      {"canvas",
       {"id TEXT pk1", "creator_id TEXT not null", "org_id TEXT not null", "project_id TEXT not null",
        "latest_version_id TEXT", "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow,
        "deleted BOOLEAN not null", "draft_version_id TEXT", "draft_deployment_map_id TEXT",
        "ref creator_id -> org_user(id)", "ref draft_deployment_map_id -> deployment_map(id)",
        "ref draft_version_id -> canvas_version(id)", "ref org_id -> organization(id)",
        "ref project_id -> project(id)"}},
      {"canvas_version",
       {"id TEXT pk1", "creator_id TEXT not null", "org_id TEXT not null", "canvas_id TEXT not null",
        "name TEXT not null", "properties TEXT not null", "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow,
        "deleted BOOLEAN not null", "is_draft BOOLEAN not null default 0",
        "frame_method TEXT not null default 'lossy'", "ref canvas_id -> canvas(id)",
        "ref creator_id -> org_user(id)", "ref org_id -> organization(id)"}},
      {"deployment_map",
       {"id TEXT pk1", "deployer_id TEXT not null", "org_id TEXT not null", "name TEXT not null",
        "description TEXT not null", "mappings TEXT not null", "project_id TEXT not null", "canvas_id TEXT not null",
        "canvas_version_id TEXT not null", "runtime_deployment_id TEXT", "created_at DATETIME" + kNow,
        "updated_at DATETIME" + kNow, "is_draft BOOLEAN not null default 0", "deleted BOOLEAN not null",
        "status TEXT not null default 'stopped'", "cluster_id TEXT not null default ''",
        "ref canvas_id -> canvas(id)", "ref canvas_version_id -> canvas_version(id)",
        "ref deployer_id -> org_user(id)", "ref org_id -> organization(id)", "ref project_id -> project(id)",
        "ref runtime_deployment_id -> deployment(id)"}},
      {"deployment_map_deployment",
       {"deployment_map_id TEXT not null pk1", "runtime_deployment_id TEXT not null pk2",
        "status TEXT not null default 'stopped'", "created_at DATETIME" + kNow, "updated_at DATETIME" + kNow,
        "ref deployment_map_id -> deployment_map(id)", "ref runtime_deployment_id -> deployment(id)"}},
      {"artifact",
       {"id TEXT pk1", "canvas_id TEXT not null", "runtime_deployment_id TEXT not null", "element_key TEXT not null",
        "artifact_type TEXT not null", "properties TEXT not null", "cid TEXT not null", "metadata_cid TEXT not null",
        "watermark TEXT not null", "creator_id TEXT not null", "org_id TEXT not null", "created_at TIMESTAMP not null",
        "name TEXT not null default ''", "updated_at TIMESTAMP", "ref canvas_id -> canvas(id)",
        "ref creator_id -> org_user(id)", "ref org_id -> organization(id)",
        "ref runtime_deployment_id -> deployment(id)"}},
      {"artifact_element",
       {"artifact_id TEXT pk1", "element_id TEXT not null", "ref artifact_id -> artifact(id) on delete CASCADE"}},
      {"element_exception",
       {"runtime_deployment_id TEXT not null", "element_key TEXT not null", "created_at TIMESTAMP not null",
        "stacktrace TEXT not null", "ref runtime_deployment_id -> deployment(id)"}},
      {"connection",
       {"node_id TEXT pk1", "ip TEXT not null", "name TEXT not null", "port INT not null", "public_key TEXT not null",
        "swarm_id TEXT not null", "version TEXT not null", "local BOOLEAN not null", "created_at DATETIME" + kNow,
        "updated_at DATETIME" + kNow}},
      {"approved_peer",
       {"node_id TEXT pk1", "public_key TEXT not null", "label TEXT not null", "approved_at DATETIME" + kNow}},
  };
  return layout;
}

TEST(SchemaTest, NewDatabaseHasTheFinalLayout) {
  TempDir dir;
  // Creates the database through the normal client and closes it, so that the checks below read
  // what was really stored, over a plain connection.
  auto q = OpenMigrated(dir);
  ASSERT_TRUE(q.Close());
  auto db = OpenExisting(dir);

  // The number of the newest embedded file. Adding a file means raising it here and in the other
  // tests that expect 36.
  EXPECT_EQ(Version(*db), 36);
  std::vector<std::string> tables;
  for (const auto& [name, columns] : ExpectedLayout()) tables.push_back(name);
  std::sort(tables.begin(), tables.end());
  EXPECT_EQ(tables.size(), 23u);
  // Names that start with sqlite_ belong to SQLite's own tables. Comparing the complete list also
  // catches a helper table that a migration forgot to drop.
  EXPECT_THAT(Rows(*db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              ElementsAreArray(tables));
  EXPECT_THAT(Rows(*db, "SELECT name FROM sqlite_schema WHERE type = 'view'"), ElementsAre("latest_deployment_map_run"));
  // The indexes that SQLite makes for primary keys and unique constraints have no SQL text and are
  // left out. What remains would be indexes or triggers created by a migration, and there must be
  // none.
  EXPECT_THAT(Rows(*db, "SELECT name FROM sqlite_schema WHERE type IN ('index', 'trigger') AND sql IS NOT NULL"),
              IsEmpty());
  for (const auto& [table, layout] : ExpectedLayout()) {
    EXPECT_THAT(Layout(*db, table), ElementsAreArray(layout)) << table;
  }
  // The column order of the view matters to a reader that selects everything by position, so it is
  // fixed here along with the names.
  EXPECT_THAT(Rows(*db, "SELECT name FROM pragma_table_info('latest_deployment_map_run') ORDER BY cid"),
              ElementsAre("id", "cluster_id", "deployer_id", "org_id", "name", "description", "mappings",
                          "project_id", "canvas_id", "canvas_version_id", "created_at", "updated_at", "is_draft",
                          "deleted", "latest_status", "latest_runtime_deployment_id", "latest_run_created_at",
                          "latest_run_updated_at"));
}

TEST(SchemaTest, NewDatabaseHoldsExactlyTheSeeds) {
  TempDir dir;
  auto q = OpenMigrated(dir);
  ASSERT_TRUE(q.Close());
  auto db = OpenExisting(dir);

  // The comparison in the query prints 1 when both times are equal, which holds for a freshly
  // seeded row without the test knowing the time.
  EXPECT_THAT(Rows(*db, "SELECT id, name, created_at = updated_at FROM organization"),
              ElementsAre(std::string(kOrg) + "|runtime|1"));
  EXPECT_THAT(Rows(*db, "SELECT id, organization_id FROM org_user"), ElementsAre(std::string(kUser) + "|" + kOrg));
  // One row, although dozens of files have run: the first file inserts it and the later ones
  // update it.
  EXPECT_THAT(Rows(*db, "SELECT id, db_version FROM migrations"), ElementsAre("1|36"));
  auto cluster = Rows(*db, "SELECT id, name, description, is_local, deleted FROM cluster");
  ASSERT_EQ(cluster.size(), 1u);
  // The cluster id is random, so its form is checked up to the first bar and the rest of the row
  // is compared exactly.
  EXPECT_TRUE(IsUuidV4(cluster[0].substr(0, cluster[0].find('|')))) << cluster[0];
  EXPECT_EQ(cluster[0].substr(cluster[0].find('|')), "|local|local cluster|1|0");
  std::int64_t rows = 0;
  // Adds up the rows of every table. Organization, user, version record and local cluster make
  // four, so a stray row in some other table would show here.
  for (const auto& [table, layout] : ExpectedLayout()) rows += std::stoll(One(*db, "SELECT count(*) FROM " + table));
  EXPECT_EQ(rows, 4);
}

// The cluster id comes from the generateUUID action when the migration runs. An id written into
// the file would be the same in both databases.
TEST(SchemaTest, EachFreshDatabaseGetsItsOwnLocalCluster) {
  TempDir a, b;
  ASSERT_TRUE(OpenMigrated(a).Close());
  ASSERT_TRUE(OpenMigrated(b).Close());
  std::string first = One(*OpenExisting(a), "SELECT id FROM cluster");
  std::string second = One(*OpenExisting(b), "SELECT id FROM cluster");
  EXPECT_NE(first, second);
}

TEST(SchemaTest, InMemoryDatabaseIsMigratedToo) {
  // Without a folder the client works in memory. The version must be read through the same client,
  // because a second connection would not see that database.
  auto q = NewDatabaseClient(Context::Background(), std::nullopt);
  ASSERT_TRUE(q) << q.error().message();
  auto version = q->CheckSetup(Context::Background());
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, 36);
}

TEST(MigrationFilesTest, EveryFileRunsInItsOwnTransactionAndRecordsItsNumber) {
  std::set<int> numbers;
  for (const auto& [name, text] : EmbeddedMigrations()) {
    int number = NumberOf(name);
    numbers.insert(number);
    // Without comment lines and blanks: the enforcement switch (file 1
    // only), the transaction, the version record as the last statement.
    std::string body;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
      // Skips lines that start with two hyphens in the first column. A comment that is indented or
      // follows a statement stays in the body and can break the checks on its start and end.
      if (line.starts_with("--")) continue;
      for (char c : line) {
        // With the blanks gone, spacing and line breaks don't matter: "UPDATE migrations SET
        // db_version = 7" becomes "UPDATEmigrationsSETdb_version=7".
        if (!std::isspace(static_cast<unsigned char>(c))) body += c;
      }
    }
    std::string head = number == 1 ? "PRAGMAforeign_keys=ON;BEGINTRANSACTION;" : "BEGINTRANSACTION;";
    // The first file creates the version row and later files change it. As the record stands right
    // before COMMIT, it is stored together with the schema change or not at all.
    std::string tail = number == 1 ? "INSERTINTOmigrations(id,db_version)VALUES('1',1);COMMIT;"
                                   : "UPDATEmigrationsSETdb_version=" + std::to_string(number) + "WHEREid='1';COMMIT;";
    EXPECT_TRUE(body.starts_with(head)) << name;
    EXPECT_TRUE(body.ends_with(tail)) << name;
    // "COMMIT;" has seven characters. If its first occurrence starts seven before the end, it is
    // the only one, and no part of the file is committed early.
    EXPECT_EQ(body.find("COMMIT;"), body.size() - 7) << name;
  }
  std::set<int> expected;
  for (int i = 1; i <= 36; ++i) {
    // Number 23 has no file. The runner doesn't mind the gap, as it looks only for numbers above
    // the stored version.
    if (i != 23) expected.insert(i);
  }
  EXPECT_EQ(numbers, expected);
}

TEST(MigrateTest, StoredAtTwentyTwoReachesTheLatest) {
  TempDir dir;
  // Stops at version 22, so the rows below can be stored in the columns that existed then.
  BuildAt(dir, 22);
  {
    auto db = OpenExisting(dir);
    EXPECT_EQ(Version(*db), 22);
    // A map that ran once, a computer and a device, stored before clusters
    // and runs had their own tables.
    ExecOrFail(*db, R"sql(
      INSERT INTO deployment (id, flow_id, swarm_id, flow_properties, cid, metadata_cid, watermark, running)
        VALUES ('dep', 'flow', 'swarm', '{}', 'c', 'm', 'w', 1);
      INSERT INTO deployment_map (id, deployer_id, org_id, name, description, mappings, project_id, canvas_id,
                                  canvas_version_id, runtime_deployment_id, created_at, updated_at, deleted, status)
        VALUES ('map', 'u', 'o', 'n', 'd', '[]', 'p', 'c', 'v', 'dep', '2024-01-02 03:04:05',
                '2024-01-02 03:04:06', 0, 'active');
      INSERT INTO deployment_map (id, deployer_id, org_id, name, description, mappings, project_id, canvas_id,
                                  canvas_version_id, deleted)
        VALUES ('never-ran', 'u', 'o', 'n', 'd', '[]', 'p', 'c', 'v', 0);
      INSERT INTO computer (id, user_id, org_id, friendly_name, runtime_node_id, deleted)
        VALUES ('pc', 'u', 'o', 'f', 'node', 0);
      INSERT INTO device (id, creator_id, org_id, friendly_name, type_name, subtype_name, element_id,
                          element_version, settings, deleted)
        VALUES ('cam', 'u', 'o', 'f', 't', 's', 'e', '1.0', '{}', 0);
    )sql");
    ASSERT_TRUE(db->Close());
  }
  ASSERT_TRUE(OpenMigrated(dir).Close());
  auto db = OpenExisting(dir);
  EXPECT_EQ(Version(*db), 36);
  // This id was generated during the upgrade, so it is read back and then expected in the rows
  // that were stored before clusters existed.
  std::string local = One(*db, "SELECT id FROM cluster WHERE is_local");
  EXPECT_EQ(One(*db, "SELECT cluster_id FROM computer"), local);
  EXPECT_EQ(One(*db, "SELECT cluster_id FROM device"), local);
  EXPECT_THAT(Rows(*db, "SELECT cluster_id FROM deployment_map"), ElementsAre(local, local));
  // The map's deployment became a run row that took over the status and both times of the map. The
  // map that never ran had no deployment to carry over.
  EXPECT_EQ(One(*db, "SELECT * FROM deployment_map_deployment"),
            "map|dep|active|2024-01-02 03:04:05|2024-01-02 03:04:06");
  // The view keeps a map without runs and fills its run columns with NULL. The comparison with the
  // local cluster prints 1 for both maps.
  EXPECT_THAT(
      Rows(*db, "SELECT id, cluster_id = '" + local +
                    "', latest_status, latest_runtime_deployment_id, latest_run_created_at FROM "
                    "latest_deployment_map_run ORDER BY id"),
      ElementsAre("map|1|active|dep|2024-01-02 03:04:05", "never-ran|1|NULL|NULL|NULL"));
  // The stored deployment had no details, so the column has filled in its default.
  EXPECT_EQ(One(*db, "SELECT details FROM deployment"), "{}");
}

// A row stored at an old version that the upgrade is expected to drop: the version to build, the
// statement that stores the row, and the query that must count zero afterwards.
struct LossCase {
  int stored_at;
  std::string insert;
  std::string count;
};

class MigrateLossTest : public ::testing::TestWithParam<LossCase> {};

// Pins down that these upgrades don't carry rows over. A count other than zero means a migration
// now treats stored data differently.
TEST_P(MigrateLossTest, TablesRecreatedByLaterFilesLoseTheirRows) {
  TempDir dir;
  BuildAt(dir, GetParam().stored_at);
  {
    auto db = OpenExisting(dir);
    // The statement has to fit the table as it was at `stored_at`. The first case gives five
    // values, while the final element_version_variant has seven columns.
    ExecOrFail(*db, GetParam().insert);
    ASSERT_TRUE(db->Close());
  }
  ASSERT_TRUE(OpenMigrated(dir).Close());
  EXPECT_EQ(One(*OpenExisting(dir), GetParam().count), "0");
}

// Each case stores its row before the table is recreated. Deployments are lost from version 11 and
// devices from 15, while the test above shows that both survive from 22, so the files that
// recreate them lie in between.
INSTANTIATE_TEST_SUITE_P(
    StoredVersions, MigrateLossTest,
    ::testing::Values(
        LossCase{1, "INSERT INTO element_version_variant VALUES ('v', 'ev', 'python', 'arm64', 'macos')",
                 "SELECT count(*) FROM element_version_variant"},
        LossCase{11, "INSERT INTO deployment (id, flow_id, swarm_id, flow_properties) VALUES ('d', 'f', 's', '{}')",
                 "SELECT count(*) FROM deployment"},
        LossCase{15,
                 "INSERT INTO device (id, creator_id, org_id, friendly_name, type_name, subtype_name, element_id, "
                 "settings, deleted) VALUES ('d', 'u', 'o', 'f', 't', 's', 'e', '{}', 0)",
                 "SELECT count(*) FROM device"}));

TEST(MigrateTest, FileFiveSplitsVersionTexts) {
  TempDir dir;
  BuildAt(dir, 4);
  {
    auto db = OpenExisting(dir);
    ExecOrFail(*db, R"sql(
      INSERT INTO element_version (element_id, version, inputs, outputs, settings) VALUES
        ('e', '1.2.3', '[]', '[]', '[]'), ('e', '2.10', '[]', '[]', '[]'), ('e', '7', '[]', '[]', '[]'),
        ('e', '1.2.3-beta', '[]', '[]', '[]'), ('e', 'v1.x', '[]', '[]', '[]');
    )sql");
    // The database is at 4, so of these files just number 5 runs, on the connection that stored
    // the rows.
    ASSERT_TRUE(Migrate(Context::Background(), db, UpTo(5)));
    // Missing parts become 0, and leading digits count, so "3-beta" gives patch 3. A text without
    // a dot lands in the minor number: "7" is stored as 0, 7, 0. "v1.x" has no leading digit in
    // either part and gives zeros.
    EXPECT_THAT(Rows(*db, "SELECT version, version_major, version_minor, version_patch FROM element_version "
                          "ORDER BY rowid"),
                ElementsAre("1.2.3|1|2|3", "2.10|2|10|0", "7|0|7|0", "1.2.3-beta|1|2|3", "v1.x|0|0|0"));
  }
}

TEST(MigrateTest, FileSixGivesStoredRowsTheBuiltInOrganisation) {
  TempDir dir;
  BuildAt(dir, 5);
  {
    auto db = OpenExisting(dir);
    // These rows fit the tables at version 5: element still has element_type_id, which the final
    // layout lacks. They carry the organization "old", which has no row of its own.
    ExecOrFail(*db, R"sql(
      INSERT INTO element (id, name, element_type_id, user_id, organization_id) VALUES ('e', 'n', '1', 'u', 'old');
      INSERT INTO flow (id, organization_id, user_id, name, type, nodes, edges, raw_flow)
        VALUES ('f', 'old', 'u', 'n', 't', '[]', '[]', '');
      INSERT INTO swarm_node (id, organization_id) VALUES ('n', 'old');
      INSERT INTO swarm_info (id, organization_id, manager_node_id) VALUES ('s', 'old', 'n');
    )sql");
    ASSERT_TRUE(db->Close());
  }
  ASSERT_TRUE(OpenMigrated(dir).Close());
  auto db = OpenExisting(dir);
  // "old" was replaced in these four tables, whatever the row held before.
  for (const char* table : {"element", "flow", "swarm_node", "swarm_info"}) {
    EXPECT_EQ(One(*db, std::string("SELECT organization_id FROM ") + table), kOrg) << table;
  }
  // File 7 kept the element through the table swap.
  EXPECT_EQ(One(*db, "SELECT id, name, is_training, is_inference FROM element"), "e|n|0|0");
}

TEST(MigrateTest, UpToDateOrNewerDatabaseRunsNothing) {
  TempDir dir;
  ASSERT_TRUE(OpenMigrated(dir).Close());
  {
    auto db = OpenExisting(dir);
    // Puts the stored version above the number of every file, as if a newer program had used the
    // database.
    ExecOrFail(*db, "UPDATE migrations SET db_version = 40");
    ASSERT_TRUE(db->Close());
  }
  // A file numbered 35 would fail if it ran.
  MigrationFiles files = EmbeddedMigrations();
  files.emplace("version-35.sql", "BEGIN TRANSACTION; SELECT * FROM no_such_table; COMMIT;");
  auto db = OpenExisting(dir);
  auto r = Migrate(Context::Background(), db, files);
  ASSERT_TRUE(r) << r.error().message();
  // The runner doesn't lower a version it finds, so the database stays at 40.
  EXPECT_EQ(Version(*db), 40);
}

TEST(MigrateTest, UnreadableVersionCountsAsZeroAndFailsOnTheFirstTable) {
  TempDir dir;
  ASSERT_TRUE(OpenMigrated(dir).Close());
  {
    auto db = OpenExisting(dir);
    // Without this table the version can't be read. The runner then takes zero and starts again at
    // the first file, although the other tables exist.
    ExecOrFail(*db, "DROP TABLE migrations");
    ASSERT_TRUE(db->Close());
  }
  auto q = NewDatabaseClient(Context::Background(), dir.path());
  ASSERT_FALSE(q);
  // The text before the colon is added by Migrate, the rest comes from SQLite.
  EXPECT_EQ(q.error().message(), "cannot run schema file: table organization already exists");
  // The failed file changed nothing.
  EXPECT_EQ(One(*OpenExisting(dir), "SELECT count(*) FROM sqlite_schema WHERE name = 'migrations'"), "0");
}

// A file name that the runner must refuse, with the complete error message expected for it.
struct NameCase {
  std::string name;
  std::string error;
};

class MigrateNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MigrateNameTest, BadFileNameStopsBeforeAnyFileRuns) {
  TempDir dir;
  MigrationFiles files = EmbeddedMigrations();
  // This script has no transaction, so its table would remain if it ran.
  files.emplace(GetParam().name, "CREATE TABLE never (id TEXT);");
  auto db = OpenExisting(dir);
  auto r = Migrate(Context::Background(), db, files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
  // An empty catalogue shows that not even the first embedded file ran. That holds for a bad name
  // late in name order too, because the names are checked in a pass of their own.
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_schema"), "0");
}

// In order: no hyphen, two hyphens, a letter in front of the digits, and nothing after the hyphen.
INSTANTIATE_TEST_SUITE_P(Names, MigrateNameTest,
                         ::testing::Values(NameCase{"init.sql", "invalid filename found"},
                                           NameCase{"v-1-2.sql", "invalid filename found"},
                                           NameCase{"version-x1.sql", "strconv.Atoi: parsing \"x1\": invalid syntax"},
                                           NameCase{"zz-.sql", "strconv.Atoi: parsing \"\": invalid syntax"}));

TEST(MigrateTest, AnyPrefixAndLeadingZerosAreAccepted) {
  TempDir dir;
  MigrationFiles files = UpTo(34);
  // The name has no .sql ending, and its underscore doesn't split it. "0035" is read as 35, which
  // is above 34, so the file runs.
  files.emplace("zz_extra-0035", "BEGIN TRANSACTION; CREATE TABLE extra (id TEXT); COMMIT;");
  auto db = OpenExisting(dir);
  ASSERT_TRUE(Migrate(Context::Background(), db, files));
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_schema WHERE name = 'extra'"), "1");
  // The script doesn't record its number, and the runner doesn't do it either, so the version
  // stays at 34 even though the table was created.
  EXPECT_EQ(Version(*db), 34);
}

TEST(MigrateTest, FileFailingHalfWayLeavesThePreviousVersionAndTheNextOpenCompletes) {
  TempDir dir;
  MigrationFiles files = UpTo(30);
  // Takes the place of the real file 31. Its first two statements succeed before the third fails,
  // so there is something to undo when the error comes.
  files.emplace("version-31.sql", R"sql(
    BEGIN TRANSACTION;
    CREATE TABLE cluster (id TEXT PRIMARY KEY);
    INSERT INTO cluster (id) VALUES ('half');
    INSERT INTO no_such_table VALUES (1);
    UPDATE migrations SET db_version = 31 WHERE id = '1';
    COMMIT;
  )sql");
  {
    auto db = OpenExisting(dir);
    auto r = Migrate(Context::Background(), db, files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot run schema file: no such table: no_such_table");
    // The rollback removed the new table and its row, and the version record was not reached.
    EXPECT_EQ(Version(*db), 30);
    EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_schema WHERE name = 'cluster'"), "0");
    // The connection is usable afterwards: no transaction was left open.
    ExecOrFail(*db, "BEGIN; COMMIT;");
    ASSERT_TRUE(db->Close());
  }
  // This open uses the embedded files, so the real number 31 and the ones after it run from the
  // stored version 30.
  ASSERT_TRUE(OpenMigrated(dir).Close());
  auto db = OpenExisting(dir);
  EXPECT_EQ(Version(*db), 36);
  // A leftover of the failed file would have made the real one fail or shown up as a second
  // cluster.
  EXPECT_EQ(One(*db, "SELECT name FROM cluster"), "local");
}

TEST(MigrateTest, FileWithoutTransactionStatementsAppliesStatementByStatement) {
  // Files carry their own transaction; one that does not gets no hidden one.
  TempDir dir;
  MigrationFiles files = UpTo(34);
  files.emplace("version-35.sql", "CREATE TABLE extra (id TEXT); INSERT INTO no_such_table VALUES (1);");
  auto db = OpenExisting(dir);
  // Outside a transaction SQLite commits each statement by itself. The CREATE is therefore stored
  // before the INSERT fails, and RunFile finds no open transaction to roll back.
  ASSERT_FALSE(Migrate(Context::Background(), db, files));
  EXPECT_EQ(Version(*db), 34);
  EXPECT_EQ(One(*db, "SELECT count(*) FROM sqlite_schema WHERE name = 'extra'"), "1");
}

TEST(MigrateTest, TemplateErrorStopsTheRun) {
  TempDir dir;
  MigrationFiles files = UpTo(34);
  // The action is on the second line of the script, which is the 2 in the expected message.
  files.emplace("version-35.sql", "BEGIN TRANSACTION;\nSELECT '{{ nowAndThen }}';\nCOMMIT;");
  auto db = OpenExisting(dir);
  auto r = Migrate(Context::Background(), db, files);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "template: uuidTemplate:2: function \"nowAndThen\" not defined");
  // The template is expanded before the script is handed to the database, so no statement of this
  // file ran. The files up to 34 remain applied.
  EXPECT_EQ(Version(*db), 34);
}

TEST(MigrationTemplateTest, EachUseGetsAFreshUuid) {
  int n = 0;
  // A counter in place of random values shows how often the generator is called and in which
  // order.
  auto next = [&n] { return "uuid" + std::to_string(++n); };
  auto r = ExpandMigrationTemplate("a {{ generateUUID }} b {{generateUUID}} c {{- generateUUID -}} \n d", next);
  ASSERT_TRUE(r) << r.error().message();
  // The third action trims on both sides: the blank after "c" goes, and so do the blank, the line
  // break and the blank before "d".
  EXPECT_EQ(*r, "a uuid1 b uuid2 cuuid3d");
  // Single braces are ordinary text and pass through unchanged.
  EXPECT_EQ(*ExpandMigrationTemplate("no actions { } here", next), "no actions { } here");
  auto unclosed = ExpandMigrationTemplate("x\n{{ generateUUID", next);
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().message(), "template: uuidTemplate:2: unclosed action");
}

TEST(ForeignKeyTest, OnlyTheCreatingConnectionEnforcesReferences) {
  TempDir dir;
  auto creating = OpenMigrated(dir);
  Context ctx = Context::Background();
  auto refused = creating.CreateArtifactElement(ctx, {"no-such-artifact", "e"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("FOREIGN KEY constraint failed"));
  ASSERT_TRUE(creating.Close());

  // SQLite keeps that setting per connection and not in the database file. This connection has no
  // first file to run, so the same insert goes through.
  auto normal = OpenMigrated(dir);
  EXPECT_TRUE(normal.CreateArtifactElement(ctx, {"no-such-artifact", "e"}));
  ASSERT_TRUE(normal.Close());
}

TEST(ForeignKeyTest, NormalStartLeavesTheArtifactElementOfADeletedArtifact) {
  TempDir dir;
  // Creates the database and closes it at once, so the next client is a normal start that doesn't
  // enforce references.
  ASSERT_TRUE(OpenMigrated(dir).Close());
  auto q = OpenMigrated(dir);
  Context ctx = Context::Background();
  // Neither the canvas "c" nor the deployment "d" exists; the insert passes for the same reason.
  ASSERT_TRUE(q.CreateArtifact(ctx, {"a", "c", "d", "n", "k", "t", "{}", "cid", "mcid", "w", kUser, kOrg}));
  ASSERT_TRUE(q.CreateArtifactElement(ctx, {"a", "e"}));
  ASSERT_TRUE(q.Close());
  auto db = OpenExisting(dir);
  // The reference declares ON DELETE CASCADE, but SQLite carries that out only on connections that
  // enforce foreign keys. The element row therefore outlives its artifact.
  ExecOrFail(*db, "DELETE FROM artifact WHERE id = 'a'");
  EXPECT_EQ(One(*db, "SELECT count(*) FROM artifact_element"), "1");
}

TEST(BusyTimeoutTest, SecondConnectionWaitsBrieflyForALock) {
  TempDir dir;
  auto q = OpenMigrated(dir);
  auto other = OpenExisting(dir);
  // IMMEDIATE takes the write lock right away, before anything is written, so the other connection
  // can't start its own write.
  ExecOrFail(*other, "BEGIN IMMEDIATE");
  auto start = std::chrono::steady_clock::now();
  auto r = q.CreateOrganization(Context::Background(), {"o", "n"});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("database is locked"));
  // Shows that the client waited for the lock and didn't give up on the first try. Only a lower
  // bound is checked, since a busy machine may take much longer.
  EXPECT_GE(waited, std::chrono::milliseconds(4));
  ExecOrFail(*other, "ROLLBACK");
  // The failed attempt left nothing behind, so the same organization id can be stored once the
  // lock is gone.
  EXPECT_TRUE(q.CreateOrganization(Context::Background(), {"o", "n"}));
}

TEST(OpenTest, FolderNameMayHoldAQuestionMark) {
  TempDir parent;
  // In an SQLite URI filename a plain question mark ends the path and starts the parameters, so a
  // folder with one in its name must reach SQLite in full.
  std::string folder = parent.path() + "/what?now";
  std::filesystem::create_directory(folder);
  auto q = NewDatabaseClient(Context::Background(), folder);
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_TRUE(q->Close());
  // Looks for the file in that exact folder, as a shortened path could also open without an error.
  EXPECT_TRUE(std::filesystem::exists(folder + "/control.sqlite"));
}

TEST(OpenTest, MissingFolderFailsToOpen) {
  TempDir dir;
  // SQLite creates a missing database file but not the folders above it, so opening has to fail
  // here.
  auto q = NewDatabaseClient(Context::Background(), dir.path() + "/missing/deeper");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "unable to open database: unable to open database file");
}

}  // namespace
}  // namespace qanto::api::services::db
