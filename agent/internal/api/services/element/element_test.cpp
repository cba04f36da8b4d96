#include "agent/internal/api/services/element/element.h"

#include <set>

#include <gtest/gtest.h>

#include "agent/internal/api/services/db/db_testing.h"
#include "agent/internal/api/services/element/service_testing.h"
#include "agent/internal/installer/publish.h"

namespace qanto::api::services::element {
namespace {

class ElementServiceTest : public ServiceTest {};

// A forced ID is accepted in braces and upper case but stored bare and in lower case. A malformed
// ID, or a request with both kinds set, is refused before a row is written.
TEST_F(ElementServiceTest, CreateElementTakesTheForcedIDInCanonicalForm) {
  auto req = Request("forced");
  req.ForceID = "{ABCDEF01-2345-6789-ABCD-EF0123456789}";
  // An empty parent means no parent: the row read back below holds NULL, not an empty string.
  req.ParentElementID = "";
  auto id = service_->CreateElement(ctx_, req);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "abcdef01-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(Select("SELECT id, parent_element_id FROM element WHERE name = 'forced'"),
            "abcdef01-2345-6789-abcd-ef0123456789|NULL");

  auto bad = Request("bad");
  bad.ForceID = "not-a-uuid";
  EXPECT_FALSE(service_->CreateElement(ctx_, bad));
  auto both = Request("both");
  both.IsTraining = both.IsInference = true;
  auto refused = service_->CreateElement(ctx_, both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "element cannot be both inference and training");
  // Counts rows by the names of the two refused requests, so an insert that happened despite the
  // error would show here.
  EXPECT_EQ(Select("SELECT count(*) FROM element WHERE name IN ('bad', 'both')"), "0");

  // A fresh ID is a version 4 UUID.
  auto fresh = MustCreate("fresh");
  EXPECT_EQ(fresh.size(), 36u);
  // The version digit opens the third group: 8 digits, a dash, 4 digits and a dash put it at index
  // 14.
  EXPECT_EQ(fresh[14], '4');
}

TEST_F(ElementServiceTest, ElementsForOrganizationSkipsElementsWithoutVersions) {
  auto with = MustCreate("with");
  auto without = MustCreate("without");
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, with, Version("1.0.0")));
  // The draft counts for the latest version too: the list is expected to report 1.1.0, not the
  // released 1.0.0.
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, with, Version("1.1.0", true)));
  auto list = service_->GetElementsForOrganization(ctx_, kUser, kOrg);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).id, with);
  EXPECT_EQ(list->at(0).latest_version, "1.1.0");
}

TEST_F(ElementServiceTest, ElementsListTextFollowsTheCaches) {
  // The kept text must be the list's text after every change of the
  // elements or their versions, and each user's own.
  auto same = [&](const std::string& user, const std::string& why) {
    // The text and the list are fetched separately, and the list is encoded here, so kept text
    // that missed a change differs from it. A failed ASSERT leaves just this lambda; the test goes
    // on with its next step.
    auto text = service_->GetElementsForOrganizationJSON(ctx_, user, kOrg);
    ASSERT_TRUE(text) << why << ": " << text.error().message();
    EXPECT_EQ(*text, *utils::json::Encode(*service_->GetElementsForOrganization(ctx_, user, kOrg))) << why;
  };
  same(kUser, "empty");
  auto shared = Request("first");
  shared.PublicAccess = true;
  auto created = service_->CreateElement(ctx_, shared);
  ASSERT_TRUE(created) << created.error().message();
  const std::string first = *created;
  // The element has no version yet, so the list does not show it; the next step checks that its
  // first version makes it appear.
  same(kUser, "element without a version");
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, first, Version("1.0.0", true)));
  same(kUser, "a version");
  // Nothing changed since the previous check, so this asks again for text that may already be
  // kept.
  same(kUser, "kept");
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, first, Version("1.2.0", true)));
  same(kUser, "a later version");
  auto own = MustCreate("private");
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, own, Version("0.1.0", true)));
  same(kUser, "the user's own element");
  same("someone-else", "another user does not see it");
  // Of the two elements with versions, this user sees the public one and not kUser's private one.
  EXPECT_EQ(service_->GetElementsForOrganization(ctx_, "someone-else", kOrg)->size(), 1u);
  // With the draft 1.2.0 gone, the latest version has to fall back to 1.0.0, in the list and in
  // its text.
  ASSERT_TRUE(service_->RemoveDraftElementVersion(ctx_, first, "1.2.0"));
  same(kUser, "a version removed");
  EXPECT_NE(service_->GetElementsForOrganizationJSON(ctx_, kUser, kOrg)->find(R"("latestVersion":"1.0.0")"),
            std::string::npos);
}

TEST_F(ElementServiceTest, VariantsOfEachKind) {
  auto e = MustCreate("e");
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, e, Version("1.0.0")));
  installer_->package_id = "from-publish-file";
  CreateElementVariantRequest native{e, "1.0.0", kVariantNative, "amd64", "linux", "/src/e"};
  ASSERT_TRUE(service_->CreateElementVariant(ctx_, native));
  CreateElementVariantRequest image{e, "1.0.0", kVariantImage, "arm64", "linux", "registry/e:1"};
  ASSERT_TRUE(service_->CreateElementVariant(ctx_, image));
  CreateElementVariantRequest other{e, "1.0.0", "wasm", "any", "any", ""};
  EXPECT_EQ(service_->CreateElementVariant(ctx_, other).error().message(),
            "cannot use unsupported variant type: wasm");

  // One call for two variants: the image variant needs no packaging, and the unsupported type is
  // refused before the installer is reached.
  EXPECT_EQ(installer_->Calls(), std::vector<std::string>{"Package /src/e"});
  EXPECT_EQ(storage_->Added(), std::vector<std::string>{"from-publish-file"});
  std::map<std::string, std::string> paths;
  for (const auto& v : service_->GetElementVariants(ctx_, e, "1.0.0")) paths[v.type] = v.path;
  // The native variant does not keep its source path /src/e, while the image variant keeps its
  // registry reference.
  EXPECT_EQ(paths, (std::map<std::string, std::string>{{"image", "registry/e:1"}, {"native", ""}}));

  // A failing installer or store writes nothing.
  auto f = MustCreate("f");
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, f, Version("1.0.0")));
  // The same failure is sent through the three ways to create a variant; each puts its own prefix
  // before the installer's text.
  installer_->fail = "no space";
  EXPECT_EQ(service_->CreateElementVariant(ctx_, {f, "1.0.0", kVariantNative, "any", "any", "/src/f"}).error().message(),
            "cannot package variant: no space");
  EXPECT_EQ(service_->CreatePackagedElementVariant(ctx_, f, "1.0.0", "any", "any", "/f.zip", false).error().message(),
            "cannot create packaged variant: no space");
  EXPECT_EQ(service_->CreateDevElementVariant(ctx_, f, "1.0.0", "any", "any", "/src/f").error().message(),
            "cannot create dev variant: no space");
  // The installer has to work again for the next call to get as far as the store.
  installer_->fail.clear();
  storage_->fail = "store down";
  EXPECT_EQ(service_->CreatePackagedElementVariant(ctx_, f, "1.0.0", "any", "any", "/f.zip", false).error().message(),
            "cannot add variant to storage: store down");
  // Four attempts failed for this version, one of them after a successful import, and none may
  // leave a variant behind.
  EXPECT_TRUE(service_->GetElementVariants(ctx_, f, "1.0.0").empty());

  // Skipping the import only records the variant, under the derived ID.
  storage_->fail.clear();
  // The last argument skips the import, so the empty package path is not a mistake.
  ASSERT_TRUE(service_->CreatePackagedElementVariant(ctx_, f, "1.0.0", "any", "any", "", true));
  auto details = service_->GetElementDetailsForVariant(ctx_, installer::GenerateVariantUUID(f, "1.0.0"));
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->element.name, "f");
  // The count is 1, so the failed attempts above did not raise it.
  EXPECT_EQ(details->version.variant_count, 1);
  EXPECT_EQ(details->variant.type, "native");
  EXPECT_EQ(service_->GetElementDetailsForVariant(ctx_, "nope").error().message(), "variant nope not found");
}

TEST_F(ElementServiceTest, RemoveDraftVersionRemovesItsVariantsAndUninstalls) {
  auto e = MustCreate("e");
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, e, Version("1.0.0", true)));
  auto dev = service_->CreateDevElementVariant(ctx_, e, "1.0.0", "any", "any", "/src/e");
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(*dev, installer::GenerateVariantUUID(e, "1.0.0"));
  // A dev variant is installed from its source on this node and is not handed to the package
  // store.
  EXPECT_TRUE(storage_->Added().empty());

  ASSERT_TRUE(service_->RemoveDraftElementVersion(ctx_, e, "1.0.0"));
  // The uninstall must name the variant's derived ID, the same one that its creation returned.
  EXPECT_EQ(installer_->Calls(), (std::vector<std::string>{"InstallSource /src/e", "Uninstall " + *dev}));
  EXPECT_FALSE(service_->GetElementVersion(ctx_, e, "1.0.0"));
  EXPECT_EQ(Select("SELECT count(*) FROM element_version_variant"), "0");
  EXPECT_EQ(Select("SELECT count(*) FROM element_version"), "0");

  // The same element with a version that is not a draft: removal is refused, and with a different
  // message than for an unknown version.
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, e, Version("2.0.0")));
  EXPECT_EQ(service_->RemoveDraftElementVersion(ctx_, e, "2.0.0").error().message(),
            "cannot remove non draft element versions");
  EXPECT_EQ(service_->RemoveDraftElementVersion(ctx_, e, "3.0.0").error().message(), "version 3.0.0 not found");
}

TEST_F(ElementServiceTest, VersionDetailsFollowAccessAndSurviveARestart) {
  const std::string other_org = "11111111-0000-0000-0000-000000000000";
  Exec("INSERT INTO organization (id, name) VALUES ('" + other_org + "', 'other')");
  auto priv = MustCreate("private");
  auto req = Request("public");
  req.PublicAccess = true;
  auto pub = *service_->CreateElement(ctx_, req);
  for (const auto& id : {priv, pub}) ASSERT_TRUE(service_->CreateElementVersion(ctx_, id, Version("1.0.0")));

  // The new service has not seen the calls above, so the answers below must come from what its
  // caches load out of the database.
  Restart();
  EXPECT_TRUE(service_->GetElementVersionDetails(ctx_, kOrg, priv, "1.0.0"));
  // The same element is readable from kOrg, so the refusal depends on the asking organization; the
  // public element is readable from both.
  EXPECT_EQ(service_->GetElementVersionDetails(ctx_, other_org, priv, "1.0.0").error().message(),
            "cannot access from this organization");
  EXPECT_TRUE(service_->GetElementVersionDetails(ctx_, other_org, pub, "1.0.0"));
  EXPECT_EQ(service_->GetElementVersions(ctx_, pub).size(), 1u);
  EXPECT_TRUE(service_->GetElementVersions(ctx_, "unknown").empty());
}

TEST_F(ElementServiceTest, CreateElementException) {
  request::NewElementException req{"dep-1", "key-1", "Traceback"};
  auto made = service_->CreateElementException(ctx_, req);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->runtime_deployment_id, "dep-1");
  EXPECT_EQ(made->stacktrace, "Traceback");
  // The request carries no time, so a set value shows that it was filled in on creation.
  EXPECT_FALSE(made->created_at.IsZero());
}

// Runs ChooseVariant over a table of cases. An exact match on system and architecture wins, then
// one that fits through "any", then the lowest ID; an empty list gives no variant.
TEST(ChooseVariantTest, TheNodesOwnSystemFirstThenAnyThenTheLowestID) {
  // The record takes the architecture before the system, with the path between them, while this
  // helper takes the system first.
  auto v = [](std::string id, std::string os, std::string arch) {
    return model::ElementVariant{std::move(id), "e", "1.0.0", "native", std::move(arch), "", std::move(os)};
  };
  struct Case {
    std::string what;
    std::vector<model::ElementVariant> variants;
    std::string os, arch;
    std::optional<std::string> chosen;
  };
  for (const Case& c : {
           Case{"arm64 and any on Linux x86_64", {v("a", "linux", "arm64"), v("b", "any", "any")}, "linux", "amd64",
                "b"},
           Case{"the exact one before any", {v("a", "any", "any"), v("b", "linux", "x86_64")}, "linux", "amd64", "b"},
           Case{"half any fits", {v("c", "darwin", "arm64"), v("b", "linux", "any")}, "linux", "amd64", "b"},
           Case{"lowest ID among equals", {v("z", "any", "any"), v("m", "any", "any")}, "linux", "amd64", "m"},
           Case{"aarch64 is arm64", {v("a", "any", "any"), v("b", "darwin", "aarch64")}, "darwin", "arm64", "b"},
           Case{"none fits: the lowest ID", {v("y", "darwin", "arm64"), v("x", "windows", "amd64")}, "linux",
                "amd64", "x"},
           Case{"no variants", {}, "linux", "amd64", std::nullopt},
       }) {
    // Puts the case's description into a failure message, which would otherwise not tell which row
    // of the table failed.
    SCOPED_TRACE(c.what);
    auto chosen = ChooseVariant(c.variants, c.os, c.arch);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen);
  }
}

TEST_F(ElementServiceTest, DetailsForADeploymentNameTheVersionOnFailure) {
  auto e = MustCreate("e");
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, e, Version("1.0.0")));
  // A version without variants is an error, not an empty result, and its text names the element
  // and version as id:version.
  EXPECT_EQ(service_->GetElementDetailsForDeployment(ctx_, e, "1.0.0").error().message(),
            "no variants found for " + e + ":1.0.0");
  ASSERT_TRUE(service_->CreatePackagedElementVariant(ctx_, e, "1.0.0", "any", "any", "", true));
  auto details = service_->GetElementDetailsForDeployment(ctx_, e, "1.0.0");
  ASSERT_TRUE(details) << details.error().message();
  EXPECT_EQ(details->variant.id, installer::GenerateVariantUUID(e, "1.0.0"));
}

}  // namespace
}  // namespace qanto::api::services::element
