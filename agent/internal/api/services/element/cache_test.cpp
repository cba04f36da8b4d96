/*
 * Runs the element, version and variant caches against a database and compares what they return
 * with the rows, read by plain SQL. The fixture builds the caches in the order they depend on each
 * other, and its reload replaces them with new ones, so a test can tell what was stored from what
 * was merely cached. Tables of cases cover visibility, version order and number splitting. The
 * last test sends writes through a transaction and checks them after a rollback, a commit and an
 * unfinished end.
 */
#include "agent/internal/api/services/element/cache.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"

namespace qanto::api::services::element {
namespace {

class CacheTest : public db::QueriesTest {
 protected:
  void SetUp() override {
    db::QueriesTest::SetUp();
    // One shared Queries object serves the three caches, as well as the transactions that a test
    // begins on it.
    queries_ = std::make_shared<db::Queries>(*q_);
    Reload();
  }
  // Fresh caches over the same database, loaded as the element service does.
  void Reload() {
    // Variants come first because the version cache holds a pointer to them and asks for counts
    // during its own Load.
    variants_ = std::make_shared<VariantCache>(queries_);
    ASSERT_TRUE(variants_->Load());
    versions_ = std::make_shared<VersionCache>(queries_, variants_);
    ASSERT_TRUE(versions_->Load());
    elements_ = std::make_shared<ElementCache>(queries_);
    ASSERT_TRUE(elements_->Load());
  }
  // The access flags are left at their defaults, so tests that need others set them on the result.
  model::Element MakeElement(std::string id, std::string name) {
    model::Element e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.user_id = kUser;
    e.organization_id = kOrg;
    return e;
  }
  // Inputs, outputs and settings stay unset, which the cache stores as null.
  static model::ElementVersion Version(std::string text, bool draft = false, std::string framework = "") {
    model::ElementVersion v;
    v.version = std::move(text);
    v.is_draft = draft;
    v.framework_version = std::move(framework);
    return v;
  }
  static model::ElementVariant Variant(std::string id, std::string element, std::string version) {
    // Filled by position: the empty text is the path and the last "any" is the operating system.
    return {std::move(id), std::move(element), std::move(version), "native", "any", "", "any"};
  }
  void AddElement(const std::string& id) {
    auto r = elements_->Add(ctx_, MakeElement(id, "name-" + id));
    // An ASSERT in a helper leaves the helper, not the calling test, which goes on with the
    // failure recorded.
    ASSERT_TRUE(r) << r.error().message();
  }
  void AddVersion(const std::string& element, const std::string& version, bool draft = false) {
    auto r = versions_->Add(ctx_, element, Version(version, draft));
    ASSERT_TRUE(r) << r.error().message();
  }

  std::shared_ptr<db::Queries> queries_;
  std::shared_ptr<VariantCache> variants_;
  std::shared_ptr<VersionCache> versions_;
  std::shared_ptr<ElementCache> elements_;
};

TEST_F(CacheTest, GetAllForIdentityFollowsTheAccessFlags) {
  // A second organisation lets the cases separate the organisation flag from membership of the
  // organisation.
  const std::string other_org = "11111111-0000-0000-0000-000000000000";
  Exec("INSERT INTO organization (id, name) VALUES ('" + other_org + "', 'other')");
  struct Case {
    std::string id;
    std::string user;
    std::string org;
    bool org_access;
    bool public_access;
    bool visible;
  };
  // Each row isolates one reason: public, own, or shared within the organisation. The last two
  // fail by one condition each, the missing flag and the wrong organisation.
  const std::vector<Case> cases = {
      {"public-elsewhere", "someone", other_org, false, true, true},
      {"own-private", kUser, kOrg, false, false, true},
      {"org-accessible", "someone", kOrg, true, false, true},
      {"private-of-colleague", "someone", kOrg, false, false, false},
      {"org-accessible-elsewhere", "someone", other_org, true, false, false},
  };
  std::set<std::string> want;
  for (const auto& c : cases) {
    model::Element e = MakeElement(c.id, c.id);
    e.user_id = c.user;
    e.organization_id = c.org;
    e.is_org_accessible = c.org_access;
    e.is_public_accessible = c.public_access;
    auto r = elements_->Add(ctx_, e);
    ASSERT_TRUE(r) << c.id << ": " << r.error().message();
    if (c.visible) want.insert(c.id);
  }
  // Sets are compared, so the order in which the cache lists its elements does not matter.
  std::set<std::string> got;
  for (const auto& e : elements_->GetAllForIdentity(kUser, kOrg)) got.insert(e.id);
  EXPECT_EQ(got, want);

  // The same after a restart, from the rows.
  Reload();
  got.clear();
  for (const auto& e : elements_->GetAllForIdentity(kUser, kOrg)) got.insert(e.id);
  EXPECT_EQ(got, want);
}

TEST_F(CacheTest, ElementAddRefusesTrainingAndInferenceBeforeWriting) {
  auto e = MakeElement("both", "both");
  e.is_training = e.is_inference = true;
  auto r = elements_->Add(ctx_, e);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorElementTypeInferenceTraining()));
  // Zero rows show that the refusal came before the statement, not from the database.
  EXPECT_EQ(Select("SELECT count(*) FROM element WHERE id = 'both'"), "0");

  // A duplicate ID fails in the database and leaves the cached record.
  AddElement("e");
  // The statement fails first, so the cached name must still be that of the first element.
  ASSERT_FALSE(elements_->Add(ctx_, MakeElement("e", "another")));
  EXPECT_EQ(elements_->Get("e")->name, "name-e");
  EXPECT_EQ(elements_->Get("missing").error().message(), "element missing not found");

  // Remove drops only the cached entry.
  ASSERT_TRUE(elements_->Remove(ctx_, "e"));
  // The cache misses while the row is still counted, so a reload would bring the element back.
  EXPECT_FALSE(elements_->Get("e"));
  EXPECT_EQ(Select("SELECT count(*) FROM element WHERE id = 'e'"), "1");
}

TEST_F(CacheTest, GetLatestVersion) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> versions;  // text, draft
    std::string want;                                    // or the error
  };
  // In the first case text order would end with 1.9.9, but 10 is greater than 9, so 1.10.0 wins.
  // In the last, both texts parse to (1, 2, 3) and the shorter one is met first.
  const std::vector<Case> cases = {
      {"numeric order", {{"1.2.0", false}, {"1.10.0", false}, {"1.9.9", false}}, "1.10.0"},
      {"zero only", {{"0.0.0", false}}, "no valid versions found for element zero only"},
      {"draft wins", {{"1.0.0", false}, {"2.0.0", true}}, "2.0.0"},
      {"two numbers never chosen", {{"1.2", false}, {"0.0.1", false}}, "0.0.1"},
      // Equal triples: the first one met (the cache walks versions in text order).
      {"tail ignored", {{"1.2.3.4", false}, {"1.2.3", false}}, "1.2.3"},
  };
  // The case name doubles as the element ID, which is why the expected errors contain it.
  for (const auto& c : cases) {
    AddElement(c.name);
    for (const auto& [text, draft] : c.versions) {
      // A two-number version goes in as the database holds it from older agents.
      if (std::count(text.begin(), text.end(), '.') == 1) {
        // Written by SQL, so the running caches do not know of this row yet.
        Exec("INSERT INTO element_version (element_id, version, framework_version, is_draft, inputs, outputs, "
             "settings, created_at, updated_at, description) VALUES ('" + c.name + "', '" + text +
             "', '0.0.0', 0, 'null', 'null', 'null', datetime(), datetime(), '')");
        continue;
      }
      AddVersion(c.name, text, draft);
    }
    // Needed just for the case with the row inserted by SQL; the other cases read what Add cached.
    if (c.versions.front().first == "1.2") Reload();
    auto latest = versions_->GetLatestVersion(c.name);
    EXPECT_EQ(latest ? *latest : latest.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(versions_->GetLatestVersion("none").error().message(), "no versions found for element none");
}

TEST_F(CacheTest, VersionAddStoresSplitNumbersAndEncodedLists) {
  AddElement("e");
  struct Case {
    std::string version;
    std::string framework;
    std::string want;  // the stored row's numbers, or the error
  };
  const std::vector<Case> cases = {
      {"3", "", "3|0|0|0.0.0|0|0"},
      {"1.2.3.4", "0.4.1", "1|2|3|0.4.1|0|4"},
      {"1.0.0-beta", "", "cannot parse version: "},
      {"2.0.0", "x.1", "cannot parse framework version: "},
  };
  for (const auto& c : cases) {
    auto r = versions_->Add(ctx_, "e", Version(c.version, false, c.framework));
    if (!r) {
      // Just the prefix is compared, because the wrapped parser error follows it.
      EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.version << ": " << r.error().message();
      EXPECT_EQ(Select("SELECT count(*) FROM element_version WHERE version = '" + c.version + "'"), "0");
      EXPECT_FALSE(versions_->Get("e", c.version));
      continue;
    }
    EXPECT_EQ(Select("SELECT version_major, version_minor, version_patch, framework_version, "
                     "framework_version_major, framework_version_minor FROM element_version WHERE version = '" +
                     c.version + "'"),
              c.want)
        << c.version;
    // The cache keeps the framework version as given.
    EXPECT_EQ(versions_->Get("e", c.version)->framework_version.text(), c.framework);
  }

  // Lists: absent is stored as null and reads back empty; given ones round-trip.
  model::ElementVersion v = Version("5.0.0");
  // Outputs stay unset on purpose, to follow an absent list through storage.
  v.inputs = std::vector<model::ElementSlot>{{"in", "image/png"}};
  v.settings = std::vector<model::ElementSettings>{{{"key", "k"}}};
  ASSERT_TRUE(versions_->Add(ctx_, "e", v));
  // The columns are joined by a bar, so the null in the middle is the absent outputs.
  EXPECT_EQ(Select("SELECT inputs, outputs, settings FROM element_version WHERE version = '5.0.0'"),
            R"([{"name":"in","contentType":"image/png"}]|null|[{"key":"k"}])");
  Reload();
  auto loaded = versions_->Get("e", "5.0.0");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->inputs->at(0).content_type, "image/png");
  // The list is present but empty now, though it was absent when added: the reload went through
  // the stored null.
  ASSERT_TRUE(loaded->outputs);
  EXPECT_TRUE(loaded->outputs->empty());
  EXPECT_EQ(loaded->settings->at(0).at("key").as_string(), "k");
  // After a reload the text comes from the row, so the empty framework version reads as 0.0.0.
  EXPECT_EQ(loaded->framework_version.text(), "0.0.0");
}

TEST_F(CacheTest, VersionLoadStopsAtUndecodableSettings) {
  AddElement("e");
  // Add encodes its lists itself, so text that is not JSON has to be inserted by SQL.
  Exec("INSERT INTO element_version (element_id, version, framework_version, is_draft, inputs, outputs, settings, "
       "created_at, updated_at, description) VALUES ('e', '1.0.0', '0.0.0', 0, 'null', 'null', '{not json', "
       "datetime(), datetime(), '')");
  // A separate cache is used because Reload asserts that loading succeeds.
  auto versions = std::make_shared<VersionCache>(queries_, variants_);
  EXPECT_FALSE(versions->Load());
  EXPECT_FALSE(versions->Get("e", "1.0.0"));
}

TEST_F(CacheTest, VariantsCountLookUpAndRemove) {
  AddElement("e");
  // Added as a draft so that the removal further down deletes its row as well.
  AddVersion("e", "1.0.0", true);
  model::ElementVariant v = Variant("v1", "e", "1.0.0");
  ASSERT_TRUE(variants_->Add(ctx_, "e", "1.0.0", v));
  // The version was cached before the variant existed, so a 1 here shows that the count is taken
  // at the time of reading.
  EXPECT_EQ(versions_->Get("e", "1.0.0")->variant_count, 1);
  EXPECT_EQ(versions_->GetAll("e").at(0).variant_count, 1);
  EXPECT_EQ(variants_->GetElementVersion("v1")->Version, "1.0.0");
  // The same ID again fails in the database and changes nothing.
  ASSERT_FALSE(variants_->Add(ctx_, "e", "1.0.0", v));
  // The refused duplicate must not raise the count.
  EXPECT_EQ(variants_->GetCount("e", "1.0.0"), 1);

  Reload();
  EXPECT_EQ(variants_->Get("e", "1.0.0", "v1")->arch, "any");
  EXPECT_EQ(versions_->Get("e", "1.0.0")->variant_count, 1);

  ASSERT_TRUE(variants_->Remove(ctx_, "e", "1.0.0", "v1"));
  EXPECT_TRUE(variants_->GetAll("e", "1.0.0").empty());
  EXPECT_EQ(variants_->GetCount("e", "1.0.0"), 0);
  // The version's map is empty but still there, so the variant is reported missing. For 9.9.9,
  // which never had a variant, the version is named instead.
  EXPECT_EQ(variants_->Get("e", "1.0.0", "v1").error().message(), "variant v1 not found");
  EXPECT_EQ(variants_->Get("e", "9.9.9", "v1").error().message(), "variants for version 9.9.9 not found");
  EXPECT_EQ(variants_->GetElementVersion("v1").error().message(), "variant v1 not found");
  EXPECT_EQ(Select("SELECT count(*) FROM element_version_variant"), "0");

  // Remove deletes drafts only; a published version's row stays.
  AddVersion("e", "2.0.0");
  ASSERT_TRUE(versions_->Remove(ctx_, "e", "1.0.0"));
  EXPECT_EQ(versions_->Get("e", "1.0.0").error().message(), "version 1.0.0 not found");
  // Joins the versions left in the table; with the draft gone, 2.0.0 stands alone.
  EXPECT_EQ(Select("SELECT group_concat(version) FROM element_version WHERE element_id = 'e'"), "2.0.0");
  EXPECT_EQ(versions_->Get("x", "1.0.0").error().message(), "element ID x not found");
}

TEST_F(CacheTest, TransactionWritesReachTheCachesOnlyOnCommit) {
  // The rollback runs first, and each run has its own ID, so neither can hide what the other left
  // behind.
  for (bool commit : {false, true}) {
    const std::string id = commit ? "committed" : "rolled-back";
    auto tx = Transaction::Begin(ctx_, *queries_);
    ASSERT_TRUE(tx) << tx.error().message();
    // Refers to the context inside the transaction object, so it is valid as long as tx lives.
    const Context& tctx = (*tx)->context();
    ASSERT_TRUE(elements_->Add(tctx, MakeElement(id, id)));
    ASSERT_TRUE(versions_->Add(tctx, id, Version("1.0.0")));
    ASSERT_TRUE(variants_->Add(tctx, id, "1.0.0", Variant("v-" + id, id, "1.0.0")));
    // Nothing shows before the commit.
    EXPECT_FALSE(elements_->Get(id));
    // The caches miss although the statements have succeeded, because their changes sit in the
    // transaction's queue.
    EXPECT_FALSE(versions_->Get(id, "1.0.0"));
    EXPECT_EQ(variants_->GetCount(id, "1.0.0"), 0);
    ASSERT_TRUE(commit ? (*tx)->Commit() : (*tx)->Rollback());
    EXPECT_EQ(bool(elements_->Get(id)), commit) << id;
    EXPECT_EQ(bool(versions_->Get(id, "1.0.0")), commit) << id;
    EXPECT_EQ(variants_->GetCount(id, "1.0.0"), commit ? 1 : 0) << id;
    // The row count must agree with the caches after either ending.
    EXPECT_EQ(Select("SELECT count(*) FROM element WHERE id = '" + id + "'"), commit ? "1" : "0");
  }

  // A transaction dropped unfinished is rolled back, its writes with it.
  {
    // Neither Commit nor Rollback is called; leaving the block destroys the transaction, and its
    // destructor rolls back.
    auto tx = Transaction::Begin(ctx_, *queries_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(elements_->Add((*tx)->context(), MakeElement("dropped", "dropped")));
  }
  EXPECT_FALSE(elements_->Get("dropped"));
  EXPECT_EQ(Select("SELECT count(*) FROM element WHERE id = 'dropped'"), "0");
}

}  // namespace
}  // namespace qanto::api::services::element
