/*
 * Checks that the element catalogue survives its trip as a sync payload: DumpCache writes what the
 * caches hold, DecodeSyncResponse reads it back, and SyncRegistry takes in the bytes that
 * FakeRegistry serves. Catalogues are compared as text: Caches() gathers the three cache snapshots
 * into one SyncResponse and Describe() renders it, levelling out differences that say nothing
 * about the content. Restart() between steps loads the caches from the database again, so a
 * comparison after it covers the stored rows too. The remaining tests decode a stream whose
 * records have other members, and thousands of random or damaged inputs.
 */
#include <random>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agent/internal/api/services/element/service_testing.h"
#include "agent/internal/api/services/element/sync_payload.h"
#include "agent/internal/utils/wire/wire.h"

namespace qanto::api::services::element {
namespace {

// A registry that answers its catalogue payload and remembers the users it
// was asked to act for.
class FakeRegistry : public RegistryApi {
 public:
  explicit FakeRegistry(std::string payload) : payload_(std::move(payload)) {}

  std::shared_ptr<RegistryApi> CreateRegistryAPI(const std::string& user_id) const override {
    users.push_back(user_id);
    // The registry made for a user serves the same payload but starts with an empty user list of
    // its own, so only the object that the test holds records the ID.
    return std::make_shared<FakeRegistry>(payload_);
  }
  Result<std::vector<model::ElementVariant>> GetRegistryElementVariants(const std::string&,
                                                                       const std::string&) const override {
    // An error rather than an empty list: a sync that came to rely on one of these calls would get
    // a failure instead of a catalogue that looks empty.
    return Error::New("not used");
  }
  Result<model::ElementVersion> GetRegistryElementVersion(const std::string&, const std::string&) const override {
    return Error::New("not used");
  }
  Result<std::vector<model::ElementVersion>> GetRegistryElementVersions(const std::string&) const override {
    return Error::New("not used");
  }
  Result<std::vector<model::ElementWithLatestVersion>> GetRegistryElements() const override {
    return Error::New("not used");
  }
  Result<std::string> SyncRegistryElements() const override { return payload_; }
  void WaitForConnect() const override {}

  // Mutable because CreateRegistryAPI is const and still has to note its caller.
  mutable std::vector<std::string> users;

 private:
  std::string payload_;
};

// Gives the encoder's error message in place of the text when encoding fails, so the failure shows
// up inside the compared text.
template <typename T>
std::string JSON(const T& value) {
  auto text = utils::json::Encode(value);
  return text ? *text : text.error().message();
}

class SyncTest : public ServiceTest {
 protected:
  // The catalogue as the caches hold it.
  SyncResponse Caches() const {
    // These are three separate snapshots, which fit together only while no create or sync is in
    // progress; the tests call this between such steps.
    SyncResponse r;
    r.VariantCache = service_->variants().Snapshot();
    r.VersionCache = service_->versions().Snapshot();
    r.ElementCache = service_->elements().Snapshot();
    return r;
  }

  // The catalogue as text; the times only `with_times` (the database sets
  // its own when a record is added). An empty list and an absent one read
  // alike (the payload leaves both out, the database stores "[]"), so do
  // the empty framework version and "0.0.0"; counts are checked apart.
  static std::string Describe(const SyncResponse& r, bool with_times = false) {
    // Generic because slots and settings are lists of different types. A list that is absent or
    // has items is left alone.
    auto absent_if_empty = [](auto& list) {
      if (list && list->empty()) list.reset();
    };
    std::string out;
    // The maps iterate in key order, so equal catalogues give equal text whatever order their
    // entries were added in.
    for (const auto& [key, variants] : r.VariantCache) {
      out += "variants " + key.ElementID + "/" + key.Version + " " + JSON(variants) + "\n";
    }
    // Copies, not references: the loop body changes the versions, while the caller's response has
    // to keep its own values for later checks.
    for (auto [id, versions] : r.VersionCache) {
      for (auto& [text, v] : versions) {
        if (!with_times) v.created_at = v.updated_at = utils::json::Time();
        absent_if_empty(v.inputs);
        absent_if_empty(v.outputs);
        absent_if_empty(v.settings);
        // Going through its own text form gives an empty framework version and "0.0.0" the same
        // spelling.
        v.framework_version = v.framework_version.ToString();
        // A payload's count need not match the one kept here: the sync test below sends 9 and
        // expects 1 after a single variant was added.
        v.variant_count = 0;
      }
      out += "versions " + id + " " + JSON(versions) + "\n";
    }
    for (const auto& [id, e] : r.ElementCache) {
      out += "element " + id + " " + JSON(e);
      // The JSON text of an element has no times in it, so they are appended separately when they
      // matter.
      if (with_times) out += " " + JSON(e.created_at) + " " + JSON(e.updated_at);
      out += "\n";
    }
    return out;
  }

};

// Both sides are described with their times, since both stem from the same reloaded caches.
TEST_F(SyncTest, DumpCacheGivesTheCatalogueBack) {
  auto e = MustCreate("e");
  NewVersion v;
  v.Version = "1.2.3";
  v.FrameworkVersion = "0.3.0";
  // The second slot holds two empty texts and must survive as an item, whereas the Outputs list
  // without items comes back absent.
  v.Inputs = std::vector<model::ElementSlot>{{"in", "image/jpeg"}, {"", ""}};
  v.Outputs = std::vector<model::ElementSlot>{};
  // Covers a fraction, an integer, texts, null, both booleans and a list within a list, each of
  // which has to return with the same JSON text.
  v.Settings = std::vector<model::ElementSettings>{
      boost::json::parse(R"({"name":"t","default":0.5,"options":[1,"two",null,true,{"deep":[[]]}],)"
                         R"("meta":{"label":"","visible":false}})")
          .as_object()};
  v.Description = "";
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, e, v));
  // The draft uses members that the first version leaves unset.
  NewVersion draft;
  draft.Version = "2.0.0";
  draft.IsDraft = true;
  draft.DevNodeID = "node-1";
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, e, draft));
  ASSERT_TRUE(service_->CreateElementVariant(ctx_, {e, "1.2.3", kVariantImage, "arm64", "linux", "registry/e:1"}));
  // An element without a version still has to travel, hence the two elements expected below.
  auto child = MustCreate("child");
  // The caches as a start loads them, with the database's times.
  Restart();

  auto dump = service_->DumpCache();
  ASSERT_TRUE(dump) << dump.error().message();
  auto back = DecodeSyncResponse(*dump);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Describe(*back, true), Describe(Caches(), true));
  EXPECT_EQ(back->ElementCache.size(), 2u);
  const auto& version = back->VersionCache.at(e).at("1.2.3");
  // Lists that were empty are not written and come back absent; the empty
  // texts and false inside a setting travel as they are.
  EXPECT_FALSE(version.outputs.has_value());
  EXPECT_EQ(JSON(version.settings), JSON(v.Settings));
  EXPECT_EQ(back->VersionCache.at(e).at("2.0.0").dev_node_id, "node-1");
  EXPECT_TRUE(back->VersionCache.at(e).at("2.0.0").is_draft);
  // Backs up the text comparison, which would also hold if both sides had lost their times.
  EXPECT_FALSE(back->ElementCache.at(child).created_at.IsZero());
}

// The stream is built from wire types by hand, because EncodeSyncResponse could not write unknown
// members. "Colour" and "Extra" stand first in their records, so the decoder has to read past
// their values before it reaches a member it knows, and has to match by name rather than position.
TEST_F(SyncTest, MembersOfANewerRegistryAreSkipped) {
  namespace wire = utils::wire;
  using wire::Type;
  // A registry whose element record has a member more and most members
  // fewer, and whose response has a member more.
  auto element = Type::Record("Element", {{"Colour", Type::Text()}, {"ID", Type::Text()}, {"Name", Type::Text()},
                                          {"IsTraining", Type::Flag()}});
  auto response = Type::Record("SyncResponse", {{"Extra", Type::List(Type::Dynamic())},
                                                {"ElementCache", Type::Map(Type::Text(), element)}});
  // Values follow the order of the declared members: in the element, "red" is Colour, "e1" is ID,
  // "name" is Name and true is IsTraining.
  wire::Value value = wire::Fields{
      wire::Value(wire::Items{wire::Value(boost::json::value("x"))}),
      wire::Value(wire::Entries{{wire::Value(std::string("e1")),
                                 wire::Value(wire::Fields{wire::Value(std::string("red")),
                                                          wire::Value(std::string("e1")),
                                                          wire::Value(std::string("name")), wire::Value(true)})}})};
  auto bytes = wire::Encode(response, value);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto back = DecodeSyncResponse(*bytes);
  ASSERT_TRUE(back) << back.error().message();
  const auto& e = back->ElementCache.at("e1");
  // Members that the stream lacks keep their defaults: empty texts, false and a null parent.
  EXPECT_EQ(JSON(e), R"({"id":"e1","name":"name","userId":"","organizationId":"","orgAccessible":false,)"
                     R"("publicAccessible":false,"isTraining":true,"isInference":false,"parentElementId":null})");
  EXPECT_TRUE(back->VersionCache.empty() && back->VariantCache.empty());
}

TEST_F(SyncTest, APayloadAddsOnlyWhatIsMissingAndWhatHasAPlace) {
  // The local version is described as "local" and those of the payload as "registry", so the
  // stored description tells which side a row came from.
  auto local = MustCreate("local");
  NewVersion v1;
  v1.Version = "1.0.0";
  v1.Description = "local";
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, local, v1));

  SyncResponse payload;
  auto element = [](std::string id, std::string name) {
    model::Element e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.user_id = kUser;
    e.organization_id = kOrg;
    e.is_org_accessible = true;
    return e;
  };
  // The version itself gets no element ID here; the outer key of VersionCache says which element
  // it belongs to.
  auto version = [](std::string text, bool draft = false) {
    model::ElementVersion v;
    v.version = std::move(text);
    v.is_draft = draft;
    v.description = "registry";
    v.variant_count = 9;
    return v;
  };
  auto variant = [](std::string id, std::string element_id, std::string text) {
    return model::ElementVariant{std::move(id), std::move(element_id), std::move(text), "image", "any", "p", "any"};
  };
  // A known ID under another name: the element stays "local", yet its missing versions and
  // variants are still taken in.
  payload.ElementCache[local] = element(local, "renamed");
  payload.ElementCache["n"] = element("n", "new");
  // Its name is taken: the element is skipped, and so are its versions.
  payload.ElementCache["clash"] = element("clash", "local");
  payload.VersionCache[local]["1.0.0"] = version("1.0.0");
  payload.VersionCache[local]["2.0.0"] = version("2.0.0");
  // Neither this suffixed version nor its variant "v-beta" is among the rows expected below.
  payload.VersionCache[local]["1.0.0-beta"] = version("1.0.0-beta");
  payload.VersionCache["n"]["0.1.0"] = version("0.1.0", true);
  payload.VersionCache["clash"]["1.0.0"] = version("1.0.0");
  // No element of this ID exists on either side, so the version has no place.
  payload.VersionCache["nowhere"]["1.0.0"] = version("1.0.0");
  // Version 1.0.0 was here before the sync, and the variant it lacks is added to it all the same.
  payload.VariantCache[{local, "1.0.0"}]["v-new"] = variant("v-new", local, "1.0.0");
  payload.VariantCache[{local, "2.0.0"}]["v2"] = variant("v2", local, "2.0.0");
  payload.VariantCache[{local, "1.0.0-beta"}]["v-beta"] = variant("v-beta", local, "1.0.0-beta");
  payload.VariantCache[{"n", "0.1.0"}]["vn"] = variant("vn", "n", "0.1.0");
  payload.VariantCache[{"clash", "1.0.0"}]["v-clash"] = variant("v-clash", "clash", "1.0.0");
  // No entry of VersionCache names 9.9.9, so this variant is left out.
  payload.VariantCache[{local, "9.9.9"}]["v-orphan"] = variant("v-orphan", local, "9.9.9");
  auto bytes = EncodeSyncResponse(payload);
  ASSERT_TRUE(bytes) << bytes.error().message();

  FakeRegistry registry(*bytes);
  service_->SyncRegistry(ctx_, registry, "user-u", kOrg);
  EXPECT_EQ(registry.users, std::vector<std::string>{"user-u"});

  // Taken before Restart(), so that the caches as the sync left them can be set against those
  // loaded from the rows.
  const std::string expected = Describe(Caches());
  EXPECT_EQ(Select("SELECT group_concat(name, ',') FROM (SELECT name FROM element ORDER BY name)"), "local,new");
  EXPECT_EQ(Select("SELECT group_concat(element_id || ' ' || version || ' ' || is_draft || ' ' || description, ',') "
                   "FROM (SELECT * FROM element_version ORDER BY element_id, version)"),
            local + " 1.0.0 0 local," + local + " 2.0.0 0 registry,n 0.1.0 1 registry");
  EXPECT_EQ(Select("SELECT group_concat(id, ',') FROM (SELECT id FROM element_version_variant ORDER BY id)"),
            "v-new,v2,vn");
  // The one variant is "v2"; the payload's count of 9 is not taken over.
  EXPECT_EQ(service_->versions().Get(local, "2.0.0")->variant_count, 1);

  // The caches were written at the commit, as the database is.
  Restart();
  EXPECT_EQ(Describe(Caches()), expected);

  // A second sync of the same payload adds nothing.
  service_->SyncRegistry(ctx_, registry, "user-u", kOrg);
  EXPECT_EQ(Describe(Caches()), expected);
}

TEST_F(SyncTest, RandomAndMutatedPayloadsNeverCrashTheDecoder) {
  auto e = MustCreate("e");
  NewVersion v;
  v.Version = "1.0.0";
  v.Settings = std::vector<model::ElementSettings>{boost::json::parse(R"({"a":[1,{"b":"c"}],"d":null})").as_object()};
  ASSERT_TRUE(service_->CreateElementVersion(ctx_, e, v));
  ASSERT_TRUE(service_->CreateElementVariant(ctx_, {e, "1.0.0", kVariantImage, "any", "any", "registry/e:1"}));
  auto good = service_->DumpCache();
  ASSERT_TRUE(good) << good.error().message();

  // The fixed seed gives the same inputs on each run, so a failing one can be reproduced.
  std::mt19937 random(20261227);
  // A number from 0 to n - 1, or 0 when n is 0, which avoids a remainder by zero once a cut has
  // emptied the input.
  auto below = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(random() % n); };
  int decoded = 0;
  for (int i = 0; i < 10000; ++i) {
    std::string input;
    // Every fourth input, 2500 in all, is noise of 0 to 299 bytes; the other 7500 start as the
    // good payload and take one to six changes.
    if (i % 4 == 0) {
      input.resize(below(300));
      for (auto& c : input) c = static_cast<char>(random());
    } else {
      input = *good;
      for (std::size_t n = 1 + below(6); n > 0; --n) {
        switch (below(4)) {
          case 0:  // flip a byte
            input[below(input.size())] = static_cast<char>(random());
            break;
          case 1:  // cut the end
            // The + 1 lets the new length equal the old one, so a cut may also remove nothing.
            input.resize(below(input.size() + 1));
            break;
          case 2:  // repeat a slice
            if (!input.empty()) {
              auto at = below(input.size());
              // Up to 39 bytes are doubled in place. substr copies them first, so the insertion
              // does not read from the text it is shifting.
              input.insert(at, input.substr(at, below(40)));
            }
            break;
          default:  // a large varint byte
            // With its top bit set, the byte makes a varint run on into the next one, which yields
            // oversized lengths and counts.
            if (!input.empty()) input[below(input.size())] = static_cast<char>(0xff);
        }
      }
    }
    auto r = DecodeSyncResponse(input);
    if (r) {
      ++decoded;
    } else {
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(r.error().message().rfind("cannot decode sync response, error: ", 0), 0u) << r.error().message();
    }
  }
  // Most mutations break the stream; the test is that none crashed.
  EXPECT_LT(decoded, 10000);
}

}  // namespace
}  // namespace qanto::api::services::element
