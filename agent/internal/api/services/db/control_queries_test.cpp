// The control query set over a real database file.

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Sorting the ids lets tests use ElementsAre on query results without relying on the order in
// which rows come back. It works for any row type with a string ID field.
template <typename T>
std::vector<std::string> IDs(const std::vector<T>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Adds swarm helpers to the shared query fixture, which supplies q_, ctx_ and the kOrg and kUser
// ids.
class SwarmQueriesTest : public QueriesTest {
 protected:
  // Without a code the node is stored with a null registration code, which suits tests that
  // address nodes by id.
  SwarmNode Node(const std::string& id, std::optional<std::string> code = std::nullopt) {
    return Must(q_->CreateSwarmNode(ctx_, {id, kOrg, std::move(code)}));
  }
  // A manager with an address, a swarm and a worker in it.
  void MakeSwarm() {
    // The nodes must be created before the address and assignment calls below, because those
    // succeed silently on unknown ids and would leave the swarm empty.
    Node("manager");
    Node("worker");
    Must(q_->UpdateSwarmNodeAddress(ctx_, {"10.0.0.1", "manager.local", "manager"}));
    Must(q_->UpdateSwarmNodeAddress(ctx_, {"10.0.0.2", "worker.local", "worker"}));
    // This names the manager, while the AssignSwarmNode calls set each node's own swarm id. Both
    // are needed: the manager address is found from a node through its swarm.
    Must(q_->CreateSwarmInfo(ctx_, {"swarm", kOrg, "manager"}));
    Must(q_->AssignSwarmNode(ctx_, {"swarm", "manager"}));
    Must(q_->AssignSwarmNode(ctx_, {"swarm", "worker"}));
  }
};

TEST_F(SwarmQueriesTest, CreateSwarmNodeReturnsTheStoredRow) {
  SwarmNode created = Node("n1", "code-1");
  EXPECT_EQ(created.ID, "n1");
  EXPECT_EQ(created.OrganizationID, kOrg);
  EXPECT_EQ(created.RegistrationCode, "code-1");
  EXPECT_EQ(created.Ip, std::nullopt);
  EXPECT_EQ(created.PublicKey, std::nullopt);
  EXPECT_EQ(created.SwarmID, std::nullopt);
  EXPECT_EQ(created.Hostname, std::nullopt);
  // A fresh row has equal stamps, so a later difference between them shows that an update ran.
  EXPECT_EQ(created.CreatedAt, created.UpdatedAt);
  auto now = std::chrono::system_clock::now();
  // The five seconds allow for a slow run, yet a stamp read in the wrong time zone would be off by
  // at least several minutes and fail.
  EXPECT_LT(std::chrono::abs(now - created.CreatedAt), std::chrono::seconds(5));

  GetSwarmNodeRow read = Must(q_->GetSwarmNode(ctx_, "n1"));
  EXPECT_EQ(read.ID, created.ID);
  EXPECT_EQ(read.RegistrationCode, created.RegistrationCode);
  EXPECT_EQ(read.CreatedAt, created.CreatedAt);
  EXPECT_EQ(read.UpdatedAt, created.UpdatedAt);
  EXPECT_FALSE(read.IsManager);
  EXPECT_EQ(read.ManagerIp, std::nullopt);

  // A taken id is a constraint error here, not the no-rows result that CreateUser gives for a
  // taken user id.
  auto twice = q_->CreateSwarmNode(ctx_, {"n1", kOrg, std::nullopt});
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error().message(), HasSubstr("UNIQUE constraint failed: swarm_node.id"));
}

TEST_F(SwarmQueriesTest, GetSwarmNodeTellsManagersAndTheirAddress) {
  MakeSwarm();
  // A node outside the swarm covers the case where there is no manager to look up.
  Node("loner");
  struct Case {
    std::string id;
    bool is_manager;
    std::optional<std::string> manager_ip;
  };
  for (const Case& c : {Case{"loner", false, std::nullopt}, Case{"manager", true, "10.0.0.1"},
                        Case{"worker", false, "10.0.0.1"}}) {
    // The Result is kept rather than unwrapped so that a failure can print the id of the case.
    auto row = q_->GetSwarmNode(ctx_, c.id);
    ASSERT_TRUE(row) << c.id;
    EXPECT_EQ(row->IsManager, c.is_manager) << c.id;
    EXPECT_EQ(row->ManagerIp, c.manager_ip) << c.id;
  }
  // A manager without an address.
  Must(q_->UpdateSwarmNodeAddress(ctx_, {std::nullopt, std::nullopt, "manager"}));
  // The worker still belongs to the swarm and its manager still exists; only the address is gone,
  // and the row is found all the same.
  EXPECT_EQ(Must(q_->GetSwarmNode(ctx_, "worker")).ManagerIp, std::nullopt);
  EXPECT_TRUE(IsNoRows(q_->GetSwarmNode(ctx_, "nobody")));
}

TEST_F(SwarmQueriesTest, RegistrationHappensOnceAndIsReadBackByCode) {
  Node("n1", "code-1");
  // Both stamps are aged first; otherwise registration could fall within the same clock tick as
  // creation and the greater-than check below would prove nothing.
  Age("swarm_node", {"created_at", "updated_at"});
  // The order is address, hostname, public key, code. All are strings, so swapped arguments would
  // compile; the field checks below catch them.
  Must(q_->RegisterSwarmNode(ctx_, {"10.0.0.5", "host-a", "key-a", "code-1"}));
  GetSwarmNodeWithSwarmRow first = Must(q_->GetSwarmNodeWithSwarm(ctx_, "code-1"));
  EXPECT_EQ(first.ID, "n1");
  EXPECT_EQ(first.Ip, "10.0.0.5");
  EXPECT_EQ(first.Hostname, "host-a");
  EXPECT_EQ(first.PublicKey, "key-a");
  EXPECT_GT(first.UpdatedAt, first.CreatedAt);
  EXPECT_FALSE(first.IsManager);

  // A second registration with the same code changes nothing.
  Must(q_->RegisterSwarmNode(ctx_, {"10.9.9.9", "host-b", "key-b", "code-1"}));
  EXPECT_EQ(Must(q_->GetSwarmNodeWithSwarm(ctx_, "code-1")), first);

  EXPECT_TRUE(IsNoRows(q_->GetSwarmNodeWithSwarm(ctx_, std::nullopt)));
  EXPECT_TRUE(IsNoRows(q_->GetSwarmNodeWithSwarm(ctx_, "other-code")));
  // Success here does not mean that a node was registered, since no node has this code.
  EXPECT_TRUE(q_->RegisterSwarmNode(ctx_, {"1.1.1.1", "h", "k", "other-code"}));
}

TEST_F(SwarmQueriesTest, GetSwarmNodeWithSwarmTellsTheManager) {
  Node("m", "code-m");
  Must(q_->CreateSwarmInfo(ctx_, {"s", kOrg, "m"}));
  // The node joins the swarm it manages, which is what makes SwarmID read "s" below.
  Must(q_->AssignSwarmNode(ctx_, {"s", "m"}));
  auto row = Must(q_->GetSwarmNodeWithSwarm(ctx_, "code-m"));
  EXPECT_TRUE(row.IsManager);
  EXPECT_EQ(row.SwarmID, "s");
}

TEST_F(SwarmQueriesTest, UpdatesByIdStampTheTimeAndIgnoreUnknownIds) {
  Node("n1");
  Age("swarm_node", {"created_at", "updated_at"});
  // The id goes last in this call, but it also goes last in AssignSwarmNode, where the swarm id
  // takes the first place.
  Must(q_->UpdateSwarmNodeAddress(ctx_, {"10.0.0.7", "h7", "n1"}));
  auto moved = Must(q_->GetSwarmNode(ctx_, "n1"));
  EXPECT_EQ(moved.Ip, "10.0.0.7");
  EXPECT_EQ(moved.Hostname, "h7");
  EXPECT_GT(moved.UpdatedAt, moved.CreatedAt);

  // No swarm "s1" was ever created; the id is stored anyway, as references are not enforced.
  Must(q_->AssignSwarmNode(ctx_, {"s1", "n1"}));
  EXPECT_EQ(Must(q_->GetSwarmNode(ctx_, "n1")).SwarmID, "s1");
  Must(q_->AssignSwarmNode(ctx_, {std::nullopt, "n1"}));
  EXPECT_EQ(Must(q_->GetSwarmNode(ctx_, "n1")).SwarmID, std::nullopt);

  EXPECT_TRUE(q_->UpdateSwarmNodeAddress(ctx_, {"1.1.1.1", "h", "nobody"}));
  EXPECT_TRUE(q_->AssignSwarmNode(ctx_, {"s1", "nobody"}));
  // The count stays at one, so updates on unknown ids do not insert a row.
  EXPECT_EQ(Select("SELECT count(*) FROM swarm_node"), "1");
}

TEST_F(SwarmQueriesTest, NodesInSwarmAndOrphans) {
  MakeSwarm();
  Node("orphan-with-address");
  // A null hostname does not matter for the orphan list; having an address does.
  Must(q_->UpdateSwarmNodeAddress(ctx_, {"10.0.0.3", std::nullopt, "orphan-with-address"}));
  Node("orphan-without-address");

  EXPECT_THAT(IDs(Must(q_->GetNodesInSwarm(ctx_, "swarm"))), ElementsAre("manager", "worker"));
  // Two nodes without a swarm exist at this point, so the empty result shows that a null argument
  // is not matched against null swarm ids.
  EXPECT_THAT(Must(q_->GetNodesInSwarm(ctx_, std::nullopt)), IsEmpty());
  EXPECT_THAT(Must(q_->GetNodesInSwarm(ctx_, "other")), IsEmpty());
  // The second orphan has no address and is left out, and so are the two nodes already in the
  // swarm.
  EXPECT_THAT(IDs(Must(q_->GetOrphanNodes(ctx_))), ElementsAre("orphan-with-address"));
  // Rows equal the single reads.
  auto in_swarm = Must(q_->GetNodesInSwarm(ctx_, "swarm"));
  for (const auto& n : in_swarm) {
    // The list and the single read are separate statements, so their values are compared to catch
    // a column mapped differently in one of them.
    auto one = Must(q_->GetSwarmNode(ctx_, n.ID));
    EXPECT_EQ(n.Ip, one.Ip);
    EXPECT_EQ(n.UpdatedAt, one.UpdatedAt);
  }
}

TEST_F(SwarmQueriesTest, SwarmsBelongToOneOrganisationAndHaveOneManager) {
  Node("m");
  SwarmInfo created = Must(q_->CreateSwarmInfo(ctx_, {"s", kOrg, "m"}));
  // Reading the row back through a different query checks that the row returned by the insert
  // equals the stored one.
  EXPECT_EQ(created, Must(q_->GetSwarm(ctx_, {"s", kOrg})));
  EXPECT_EQ(created.ManagerNodeID, "m");
  // The swarm exists, so the missing result comes from the organization alone.
  EXPECT_TRUE(IsNoRows(q_->GetSwarm(ctx_, {"s", "another-org"})));
  EXPECT_TRUE(IsNoRows(q_->GetSwarm(ctx_, {"nope", kOrg})));

  // The swarm id is new, which leaves the repeated manager "m" as the one thing that can collide.
  auto second = q_->CreateSwarmInfo(ctx_, {"s2", kOrg, "m"});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message(), HasSubstr("UNIQUE constraint failed: swarm_info.manager_node_id"));
}

TEST_F(SwarmQueriesTest, SwarmsForOrganisationCarryTheirManagerNode) {
  MakeSwarm();
  // A swarm whose manager row is missing is left out.
  Must(q_->CreateSwarmInfo(ctx_, {"ghost-swarm", kOrg, "ghost"}));
  Node("elsewhere-manager");
  // This swarm has a real manager row, so only its organization keeps it out of the result.
  Must(q_->CreateSwarmInfo(ctx_, {"elsewhere", "other-org", "elsewhere-manager"}));

  auto rows = Must(q_->GetSwarmsForOrganization(ctx_, kOrg));
  // Three swarms are stored, but just one has both the right organization and an existing manager
  // node. The assert also guards the rows[0] reads.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "swarm");
  EXPECT_EQ(rows[0].ManagerNodeID, "manager");
  auto nodes = Must(q_->GetNodesInSwarm(ctx_, "swarm"));
  // The manager is searched for by id because the order of the list is not relied on.
  auto manager = std::find_if(nodes.begin(), nodes.end(), [](const SwarmNode& n) { return n.ID == "manager"; });
  // Stops the test before the iterator is dereferenced if the manager is not in the list.
  ASSERT_NE(manager, nodes.end());
  EXPECT_EQ(rows[0].SwarmNode, *manager);
  EXPECT_EQ(rows[0].SwarmNode.Ip, "10.0.0.1");
  EXPECT_THAT(Must(q_->GetSwarmsForOrganization(ctx_, "nobody")), IsEmpty());
}

TEST_F(SwarmQueriesTest, OrganisationsAndUsers) {
  Must(q_->CreateOrganization(ctx_, {"org-2", "Second"}));
  Organization org = Must(q_->GetOrganization(ctx_, "org-2"));
  EXPECT_EQ(org.Name, "Second");
  EXPECT_EQ(org.CreatedAt, org.UpdatedAt);
  EXPECT_TRUE(IsNoRows(q_->GetOrganization(ctx_, "org-3")));
  // A repeated organization id is an error, in contrast to the repeated user id below.
  EXPECT_FALSE(q_->CreateOrganization(ctx_, {"org-2", "Again"}));

  EXPECT_EQ(Must(q_->CreateUser(ctx_, {"user-2", "org-2"})), "user-2");
  // The same user id with another organization gives no rows, and the read that follows shows the
  // user still in org-2.
  EXPECT_TRUE(IsNoRows(q_->CreateUser(ctx_, {"user-2", kOrg})));
  GetUserRow user = Must(q_->GetUser(ctx_, "user-2"));
  EXPECT_EQ(user.ID, "user-2");
  EXPECT_EQ(user.OrganizationID, "org-2");
  // The user row nests the full organization, so it can be compared with the one read directly.
  EXPECT_EQ(user.Organization, org);

  // This user is not created in the test; it comes with the fixture's database, along with the
  // organization named "runtime".
  GetUserRow local = Must(q_->GetUser(ctx_, kUser));
  EXPECT_EQ(local.Organization.Name, "runtime");

  // Normal starts do not enforce references; a user of a missing
  // organisation is still not stored.
  EXPECT_TRUE(IsNoRows(q_->CreateUser(ctx_, {"user-3", "missing-org"})));
  // Counts in the table itself, since GetUser might also find nothing for a stored user whose
  // organization is missing.
  EXPECT_EQ(Select("SELECT count(*) FROM org_user WHERE id = 'user-3'"), "0");
  EXPECT_TRUE(IsNoRows(q_->GetUser(ctx_, "nobody")));
}

TEST_F(SwarmQueriesTest, CheckSetupReadsTheHighestVersion) {
  // The fixture's database starts at version 36. Adding a row with version 40 raises the result to
  // 40 although the older row is still there.
  EXPECT_EQ(Must(q_->CheckSetup(ctx_)), 36);
  Exec("INSERT INTO migrations VALUES ('2', 40)");
  EXPECT_EQ(Must(q_->CheckSetup(ctx_)), 40);
  Exec("DELETE FROM migrations");
  // An empty table is told apart from the dropped one below: the first is no rows, the second a
  // plain error that names the table.
  EXPECT_TRUE(IsNoRows(q_->CheckSetup(ctx_)));
  Exec("DROP TABLE migrations");
  auto missing = q_->CheckSetup(ctx_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("no such table: migrations"));
}

// Supplies valid parameters for elements and versions, so that each test changes only the fields
// it is about.
class CatalogueQueriesTest : public QueriesTest {
 protected:
  // Of the four flags, organization access and inference are true, public access and training
  // false. They are positional booleans, so reordering the fields of the struct would compile and
  // silently change their meaning.
  CreateElementParams ElementParams(const std::string& id, const std::string& name) {
    return {id, name, "registry-user", "registry-org", true, false, true, false, std::nullopt};
  }
  // The numbers are fixed and not parsed from the version text: 1, 2, 3 are the version parts and
  // 1, 4 the framework's. A row made for "2.0.0" still has minor 2 and patch 3, so tests must not
  // expect the two to agree.
  CreateElementVersionParams VersionParams(const std::string& element, const std::string& version, bool draft) {
    return {element, version, "1.4", draft, R"([{"name":"in"}])", "[]", "[]", 1, 2, 3, 1, 4, "dev-node", "about"};
  }
};

TEST_F(CatalogueQueriesTest, ElementsAreStoredWithEveryFlag) {
  // Three flags are flipped from the defaults, so parent and child differ in them and a swapped
  // column shows up in one of the two rows.
  auto child = ElementParams("child", "Child");
  child.ParentElementID = "parent";
  child.IsTraining = true;
  child.IsInference = false;
  child.IsPublicAccessible = true;
  Must(q_->CreateElement(ctx_, ElementParams("parent", "Parent")));
  Must(q_->CreateElement(ctx_, child));

  auto all = Must(q_->GetAllElements(ctx_));
  ASSERT_EQ(all.size(), 2u);
  // Row order is not assumed. With exactly two rows, the second is taken when the first is not the
  // child, and the name check confirms the choice.
  const Element& c = all[0].ID == "child" ? all[0] : all[1];
  EXPECT_EQ(c.Name, "Child");
  EXPECT_EQ(c.UserID, "registry-user");
  EXPECT_EQ(c.OrganizationID, "registry-org");
  EXPECT_TRUE(c.IsOrgAccessible);
  EXPECT_TRUE(c.IsPublicAccessible);
  EXPECT_TRUE(c.IsTraining);
  EXPECT_FALSE(c.IsInference);
  EXPECT_EQ(c.ParentElementID, "parent");
  EXPECT_EQ(c.CreatedAt, c.UpdatedAt);
  const Element& p = all[0].ID == "parent" ? all[0] : all[1];
  EXPECT_EQ(p.ParentElementID, std::nullopt);
  EXPECT_TRUE(p.IsInference);

  // The id is new and the name is taken, which shows that names are unique across elements and not
  // just ids.
  auto same_name = q_->CreateElement(ctx_, ElementParams("other", "Parent"));
  ASSERT_FALSE(same_name);
  EXPECT_THAT(same_name.error().message(), HasSubstr("UNIQUE constraint failed: element.name"));
}

TEST_F(CatalogueQueriesTest, VersionsAreReadWholeAndRemovedOnlyAsDrafts) {
  Must(q_->CreateElementVersion(ctx_, VersionParams("e", "1.2.3", false)));
  auto draft = VersionParams("e", "2.0.0", true);
  // Clears two optional columns to check that nulls survive the round trip instead of turning into
  // 0 or an empty string.
  draft.VersionMajor = std::nullopt;
  draft.DevNodeID = std::nullopt;
  Must(q_->CreateElementVersion(ctx_, draft));
  // A version of another element makes the filter visible: three versions in all, two for "e".
  Must(q_->CreateElementVersion(ctx_, VersionParams("other", "1.0.0", false)));

  ElementVersion published = Must(q_->GetElementVersion(ctx_, {"e", "1.2.3"}));
  EXPECT_FALSE(published.IsDraft);
  EXPECT_EQ(published.Inputs, R"([{"name":"in"}])");
  EXPECT_EQ(published.FrameworkVersion, "1.4");
  EXPECT_EQ(published.VersionMajor, 1);
  EXPECT_EQ(published.VersionMinor, 2);
  EXPECT_EQ(published.VersionPatch, 3);
  EXPECT_EQ(published.FrameworkVersionMajor, 1);
  EXPECT_EQ(published.FrameworkVersionMinor, 4);
  EXPECT_EQ(published.DevNodeID, "dev-node");
  EXPECT_EQ(published.Description, "about");
  ElementVersion read_draft = Must(q_->GetElementVersion(ctx_, {"e", "2.0.0"}));
  EXPECT_EQ(read_draft.VersionMajor, std::nullopt);
  EXPECT_EQ(read_draft.DevNodeID, std::nullopt);

  EXPECT_EQ(Must(q_->GetAllVersions(ctx_)).size(), 3u);
  auto of_e = Must(q_->GetElementVersions(ctx_, "e"));
  EXPECT_THAT(of_e, UnorderedElementsAre(published, read_draft));
  EXPECT_THAT(Must(q_->GetElementVersions(ctx_, "none")), IsEmpty());
  EXPECT_TRUE(IsNoRows(q_->GetElementVersion(ctx_, {"e", "9.9.9"})));

  // The draft flag differs from the stored row, yet the insert fails: a draft cannot share element
  // and version with a published one.
  auto again = q_->CreateElementVersion(ctx_, VersionParams("e", "1.2.3", true));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("UNIQUE constraint failed"));

  // All three removals succeed, but only 2.0.0, the draft, is deleted. 1.2.3 is published and
  // "missing" matches nothing.
  Must(q_->RemoveElementVersion(ctx_, {"e", "1.2.3"}));
  Must(q_->RemoveElementVersion(ctx_, {"e", "2.0.0"}));
  Must(q_->RemoveElementVersion(ctx_, {"e", "missing"}));
  EXPECT_THAT(Must(q_->GetElementVersions(ctx_, "e")), ElementsAre(published));
}

TEST_F(CatalogueQueriesTest, VariantsBindOsBeforePath) {
  // The parameters end with OS then path, while the row type expected below ends with path then
  // OS. Both are strings, so a mix-up would compile and store "macos" as the path.
  Must(q_->CreateElementVariant(ctx_, {"v1", "e", "1.0", "python", "arm64", "macos", "/pkg/v1.zip"}));
  Must(q_->CreateElementVariant(ctx_, {"v2", "e", "1.0", "python", "x86_64", "linux", "/pkg/v2.zip"}));
  auto all = Must(q_->GetAllVariants(ctx_));
  EXPECT_THAT(all, UnorderedElementsAre(ElementVersionVariant{"v1", "e", "1.0", "python", "arm64", "/pkg/v1.zip", "macos"},
                                        ElementVersionVariant{"v2", "e", "1.0", "python", "x86_64", "/pkg/v2.zip", "linux"}));
  // The variant exists but belongs to "e", so the wrong element id leaves both rows in place.
  Must(q_->RemoveElementVariant(ctx_, {"v1", "another-element"}));
  EXPECT_EQ(Must(q_->GetAllVariants(ctx_)).size(), 2u);
  Must(q_->RemoveElementVariant(ctx_, {"v1", "e"}));
  EXPECT_THAT(IDs(Must(q_->GetAllVariants(ctx_))), ElementsAre("v2"));
  // The architecture and OS differ from the stored v2, so the id alone causes the refusal.
  EXPECT_FALSE(q_->CreateElementVariant(ctx_, {"v2", "e", "1.0", "python", "arm64", "macos", "/p"}));
}

TEST_F(CatalogueQueriesTest, FlowsAreCreatedAsInferenceAndUpdatedWhole) {
  Flow created = Must(q_->CreateFlow(ctx_, {"f1", "Flow", kUser, kOrg, "swarm", "[1]", "[2]"}));
  // Type, raw flow and organization access are not among the arguments; the insert sets them
  // itself.
  EXPECT_EQ(created.Type, "inference");
  EXPECT_EQ(created.RawFlow, "");
  EXPECT_TRUE(created.IsOrgAccessible);
  EXPECT_EQ(created.SwarmID, "swarm");
  EXPECT_EQ(created, Must(q_->GetFlowByID(ctx_, "f1")));
  // A flow in another organization, which the two organization queries below must leave out. It is
  // also the one row left at the end.
  Must(q_->CreateFlow(ctx_, {"f2", "Other", kUser, "org-2", std::nullopt, "[]", "[]"}));
  EXPECT_THAT(Must(q_->GetFlowsForOrganization(ctx_, kOrg)), ElementsAre(created));
  // The list query has its own row type, so each field is spelled out from the created flow to
  // check the mapping.
  EXPECT_THAT(Must(q_->GetFlowListForOrganization(ctx_, kOrg)),
              ElementsAre(GetFlowListForOrganizationRow{created.ID, created.Name, created.SwarmID,
                                                        created.OrganizationID, created.Nodes, created.Edges,
                                                        created.CreatedAt, created.UpdatedAt}));

  // Ageing both stamps lets the check after the update prove that updated_at was written again.
  Age("flow", {"created_at", "updated_at"});
  // The id comes last. The update also moves the flow to another organization, as the current one
  // is not part of the match.
  Flow updated = Must(q_->UpdateFlow(ctx_, {"Renamed", "org-2", std::nullopt, "[3]", "[4]", "f1"}));
  EXPECT_EQ(updated, Must(q_->GetFlowByID(ctx_, "f1")));
  EXPECT_EQ(updated.Name, "Renamed");
  EXPECT_EQ(updated.OrganizationID, "org-2");
  EXPECT_EQ(updated.SwarmID, std::nullopt);
  EXPECT_EQ(updated.Nodes, "[3]");
  EXPECT_EQ(updated.Edges, "[4]");
  EXPECT_GT(updated.UpdatedAt, updated.CreatedAt);
  EXPECT_TRUE(IsNoRows(q_->UpdateFlow(ctx_, {"x", kOrg, std::nullopt, "[]", "[]", "missing"})));

  Must(q_->DeleteFlow(ctx_, "f1"));
  Must(q_->DeleteFlow(ctx_, "missing"));
  EXPECT_TRUE(IsNoRows(q_->GetFlowByID(ctx_, "f1")));
  EXPECT_EQ(Select("SELECT count(*) FROM flow"), "1");
}

TEST_F(CatalogueQueriesTest, DeploymentsStartWithEmptyDetailsAndEndWithAStamp) {
  // The fourth argument holds the flow properties. Details are a separate column that starts as
  // "{}" and is filled later by PublishDeploymentDetails.
  Deployment created = Must(q_->CreateDeployment(ctx_, {"d1", "f1", "s1", R"({"a":1})", "cid", "mcid", "wm", true}));
  EXPECT_EQ(created.Details, "{}");
  EXPECT_TRUE(created.Running);
  EXPECT_EQ(created.EndedAt, std::nullopt);
  EXPECT_EQ(created, Must(q_->GetDeployment(ctx_, "d1")));
  Must(q_->CreateDeployment(ctx_, {"d2", "f1", "s1", "{}", "c", "m", "w", true}));
  // Same flow but another swarm, so listing by "s1" must return d1 and d2 without it.
  Must(q_->CreateDeployment(ctx_, {"d3", "f1", "s2", "{}", "c", "m", "w", true}));
  EXPECT_THAT(IDs(Must(q_->GetDeployments(ctx_, "s1"))), ElementsAre("d1", "d2"));
  EXPECT_THAT(Must(q_->GetDeployments(ctx_, "empty-swarm")), IsEmpty());
  EXPECT_TRUE(IsNoRows(q_->GetDeployment(ctx_, "missing")));

  // Wrong swarm: nothing changes.
  Must(q_->EndDeployment(ctx_, {"s2", "d1"}));
  EXPECT_TRUE(Must(q_->GetDeployment(ctx_, "d1")).Running);
  Must(q_->EndDeployment(ctx_, {"s1", "d1"}));
  Deployment ended = Must(q_->GetDeployment(ctx_, "d1"));
  EXPECT_FALSE(ended.Running);
  // Must hold before later lines dereference the end time.
  ASSERT_TRUE(ended.EndedAt.has_value());
  // Ending again stamps the time again.
  Exec("UPDATE deployment SET ended_at = '2000-01-01 00:00:00' WHERE id = 'd1'");
  // The stored end time was just set back to the year 2000, so any newer value can only come from
  // this second call, even if both calls fall within one second.
  Must(q_->EndDeployment(ctx_, {"s1", "d1"}));
  EXPECT_GT(*Must(q_->GetDeployment(ctx_, "d1")).EndedAt, *ParseTime("2000-01-01 00:00:00"));

  Must(q_->PublishDeploymentDetails(ctx_, {R"({"elements":[]})", "d2"}));
  // An unknown deployment is ignored, and d2 below keeps its own details.
  Must(q_->PublishDeploymentDetails(ctx_, {"{}", "missing"}));
  Deployment published = Must(q_->GetDeployment(ctx_, "d2"));
  EXPECT_EQ(published.Details, R"({"elements":[]})");
  EXPECT_EQ(published.DeployedAt, Must(q_->GetDeployment(ctx_, "d2")).DeployedAt);
  // Publishing details leaves the deployment running.
  EXPECT_TRUE(published.Running);

  Must(q_->EndAllDeployments(ctx_));
  // Checks both marks of an ended deployment at once: no row may still run and none may lack an
  // end time.
  EXPECT_EQ(Select("SELECT count(*) FROM deployment WHERE running OR ended_at IS NULL"), "0");
  EXPECT_EQ(Select("SELECT ended_at > '2000-01-01 00:00:00' FROM deployment WHERE id = 'd1'"), "1");
}

// Prepares one mapped deployment and three elements, so that each test adds only the artifact or
// exception it needs.
class ArtifactQueriesTest : public QueriesTest {
 protected:
  // The base SetUp has to run first, because q_ and ctx_ are used right after it.
  void SetUp() override {
    QueriesTest::SetUp();
    Must(q_->CreateDeployment(ctx_, {"dep", "flow", "swarm", R"({"nodes":1})", "c", "m", "w", true}));
    // The deployment map is filled with plain SQL. The second insert ties "map" to the deployment
    // "dep", and that link is what the canvas lookup follows.
    Exec(R"sql(
      INSERT INTO deployment_map (id, deployer_id, org_id, name, description, mappings, project_id, canvas_id,
                                  canvas_version_id, deleted, cluster_id)
        VALUES ('map', 'deployer', 'org', 'n', 'd', '[]', 'p', 'canvas', 'v', 0, 'local');
      INSERT INTO deployment_map_deployment (deployment_map_id, runtime_deployment_id, status)
        VALUES ('map', 'dep', 'active');
    )sql");
    CreateElementParams parent{"parent", "Parent", "u", "o", true, false, true, false, std::nullopt};
    // Only this element has a parent. "parent" and "orphan" have none and serve as the cases that
    // find nothing.
    CreateElementParams child{"child", "Child", "u", "o", true, false, true, false, "parent"};
    CreateElementParams orphan{"orphan", "Orphan", "u", "o", true, false, true, false, std::nullopt};
    for (const auto& e : {parent, child, orphan}) Must(q_->CreateElement(ctx_, e));
  }

  // Refers to the deployment "dep" from SetUp, whose row GetArtifactForElement needs.
  CreateArtifactParams ArtifactParams(const std::string& id) {
    return {id, "canvas", "dep", "Result", "key-1", "image", R"({"w":2})", "cid", "mcid", "wm", kUser, kOrg};
  }
};

TEST_F(ArtifactQueriesTest, DeploymentMapRunNamesCanvasDeployerAndOrganisation) {
  auto row = Must(q_->GetCanvasAndUserAndOrgForDeployment(ctx_, "dep"));
  // The parentheses keep the commas inside the braces from being read as extra macro arguments.
  EXPECT_EQ(row, (GetCanvasAndUserAndOrgForDeploymentRow{"canvas", "deployer", "org"}));
  // The deployment exists here, so the empty result comes from the missing map entry.
  Must(q_->CreateDeployment(ctx_, {"never-mapped", "flow", "swarm", "{}", "c", "m", "w", true}));
  EXPECT_TRUE(IsNoRows(q_->GetCanvasAndUserAndOrgForDeployment(ctx_, "never-mapped")));
}

TEST_F(ArtifactQueriesTest, ArtifactIsFoundThroughAChildOfItsElement) {
  Artifact created = Must(q_->CreateArtifact(ctx_, ArtifactParams("a1")));
  EXPECT_EQ(created.Name, "Result");
  EXPECT_EQ(created.ElementKey, "key-1");
  // The update time of an artifact is optional, so it is checked before being dereferenced.
  ASSERT_TRUE(created.UpdatedAt.has_value());
  EXPECT_EQ(*created.UpdatedAt, created.CreatedAt);
  // The link is made to "parent", not to the child used in the lookup below.
  ArtifactElement link = Must(q_->CreateArtifactElement(ctx_, {"a1", "parent"}));
  EXPECT_EQ(link, (ArtifactElement{"a1", "parent"}));

  // The path is child, then its parent, then the link from "parent" to a1, and then the artifact
  // and its deployment.
  GetArtifactForElementRow row = Must(q_->GetArtifactForElement(ctx_, {"a1", "child"}));
  EXPECT_EQ(row.Artifact, created);
  EXPECT_EQ(row.ArtifactElement, link);
  // This value was stored with the deployment in SetUp, not with the artifact, whose own
  // properties are {"w":2}.
  EXPECT_EQ(row.FlowProperties, R"({"nodes":1})");

  // The element itself, an element without a parent and a missing artifact
  // find nothing.
  EXPECT_TRUE(IsNoRows(q_->GetArtifactForElement(ctx_, {"a1", "parent"})));
  EXPECT_TRUE(IsNoRows(q_->GetArtifactForElement(ctx_, {"a1", "orphan"})));
  EXPECT_TRUE(IsNoRows(q_->GetArtifactForElement(ctx_, {"a2", "child"})));

  // One element per artifact.
  auto second = q_->CreateArtifactElement(ctx_, {"a1", "orphan"});
  ASSERT_FALSE(second);
  // The element differs from the first link, so the artifact id alone is what must be unique.
  EXPECT_THAT(second.error().message(), HasSubstr("UNIQUE constraint failed: artifact_element.artifact_id"));
  EXPECT_FALSE(q_->CreateArtifact(ctx_, ArtifactParams("a1")));
}

TEST_F(ArtifactQueriesTest, ArtifactWithoutItsDeploymentIsNotFound) {
  auto params = ArtifactParams("a1");
  // The insert accepts a deployment id that has no row, since references are not enforced.
  params.RuntimeDeploymentID = "gone";
  Must(q_->CreateArtifact(ctx_, params));
  Must(q_->CreateArtifactElement(ctx_, {"a1", "parent"}));
  // The same link and child find the artifact in the previous test; only the deployment row is
  // absent here.
  EXPECT_TRUE(IsNoRows(q_->GetArtifactForElement(ctx_, {"a1", "child"})));
}

TEST_F(ArtifactQueriesTest, ElementExceptionsAreStampedNow) {
  // No time is passed in; the insert sets the creation stamp itself.
  ElementException created = Must(q_->CreateElementException(ctx_, {"dep", "key-1", "Traceback ..."}));
  EXPECT_EQ(created.RuntimeDeploymentID, "dep");
  EXPECT_EQ(created.ElementKey, "key-1");
  EXPECT_EQ(created.Stacktrace, "Traceback ...");
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - created.CreatedAt), std::chrono::seconds(5));
  // Reads the table directly, so the stored row is checked and not just the returned one. Select
  // joins the columns with a bar.
  EXPECT_EQ(Select("SELECT runtime_deployment_id, element_key, stacktrace FROM element_exception"),
            "dep|key-1|Traceback ...");
}

}  // namespace
}  // namespace qanto::api::services::db
