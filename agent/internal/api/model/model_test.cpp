/*
 * Pins the JSON text and the access rules of the model records, mainly by comparing exact strings,
 * so key order, a left-out key and null as against an empty list all count as behaviour. Tests
 * either decode text and look at the fields, or fill in a record and compare its encoding with a
 * golden string; some do both. Node data has reading rules of its own that turn a single node ID
 * into a distribution, and its form must hold a JSON value before the node can be written. The
 * access rules of elements run from a table of callers and flags.
 */
#include <gtest/gtest.h>

#include "agent/internal/api/model/artifact.h"
#include "agent/internal/api/model/element.h"
#include "agent/internal/api/model/flow.h"
#include "agent/internal/api/model/swarm.h"

namespace qanto::api::model {
namespace {
namespace json = utils::json;

// Calls UnmarshalJSON directly, so the reading rules are tested without a surrounding record. It
// checks with EXPECT because ASSERT returns from a void function only; after a failure the caller
// goes on with whatever data then holds.
NodeData ReadNodeData(std::string_view text) {
  NodeData data;
  auto r = data.UnmarshalJSON(text);
  // The streamed operands are evaluated only when the expectation fails, so error() is not reached
  // on a success.
  EXPECT_TRUE(r) << text << ": " << r.error().message();
  return data;
}

TEST(NodeDataTest, OlderFormWithSingleNodeReadsAsDistribution) {
  // The text has neither frameMethod nor distribution, so both values checked below come from the
  // reading rules.
  NodeData data = ReadNodeData(R"({"elementId":"e1","version":"1.0.0","nodeId":"n1","form":{}})");
  EXPECT_EQ(data.frame_method, "lossy");
  ASSERT_TRUE(data.distribution);
  EXPECT_EQ(data.distribution->min_instances, 1);
  EXPECT_EQ(data.distribution->max_instances, 1);
  // Conversion from nodeId leaves the manager empty, unlike NewSingleNodeDistribution("n1"), which
  // also names n1 as manager.
  EXPECT_EQ(data.distribution->manager_node_id, "");
  ASSERT_EQ(data.distribution->placements->size(), 1u);
  EXPECT_EQ(data.distribution->placements->at(0).node_id, "n1");
  // Writing uses the newer form only: the top-level nodeId is gone and n1 appears just as a
  // placement.
  EXPECT_EQ(*json::Encode(data),
            R"({"elementId":"e1","version":"1.0.0","form":{},"frameMethod":"lossy",)"
            R"("distribution":{"minInstances":1,"maxInstances":1,"managerNodeId":"","placements":[{"nodeId":"n1"}]}})");
}

// The comparison is case-sensitive, and a value that does not match falls back to "lossy" without
// an error. Even null and the empty string end there, so a reader of NodeData sees one of two
// values.
TEST(NodeDataTest, FrameMethodIsLosslessOnlyWhenSpeltExactly) {
  struct Case {
    const char* frame_method;
    const char* want;
  };
  // Each frame_method is a JSON fragment pasted into the text as it stands. That is why the
  // strings carry their own quotes and null can be given as a bare literal.
  for (const Case& c : std::vector<Case>{{R"("lossless")", "lossless"},
                                         {R"("Lossless")", "lossy"},
                                         {R"("lossy")", "lossy"},
                                         {R"("")", "lossy"},
                                         {R"("fast")", "lossy"},
                                         {"null", "lossy"}}) {
    std::string text = std::string(R"({"form":null,"frameMethod":)") + c.frame_method + "}";
    EXPECT_EQ(ReadNodeData(text).frame_method, c.want) << text;
  }
}

TEST(NodeDataTest, DistributionNullOrAbsentIsMadeFromNodeId) {
  // An explicit null and a missing key must act alike: both give one placement on n2.
  for (const char* text : {R"({"distribution":null,"nodeId":"n2","form":1})", R"({"nodeId":"n2","form":1})"}) {
    NodeData data = ReadNodeData(text);
    ASSERT_TRUE(data.distribution) << text;
    EXPECT_EQ(data.distribution->placements->at(0).node_id, "n2");
  }
  // Without a node ID the one placement has an empty node ID.
  EXPECT_EQ(ReadNodeData("{}").distribution->placements->at(0).node_id, "");
  // A distribution that is given is taken as it is.
  NodeData given = ReadNodeData(
      R"({"nodeId":"old","distribution":{"minInstances":2,"maxInstances":3,"managerNodeId":"m","placements":[]}})");
  // The older nodeId "old" is ignored here: the empty placement list stays empty, and no placement
  // is added for it.
  EXPECT_EQ(given.distribution->manager_node_id, "m");
  EXPECT_EQ(given.distribution->min_instances, 2);
  EXPECT_TRUE(given.distribution->placements->empty());
}

// Reading is all or nothing, so a caller can keep using the previous value after a failure.
TEST(NodeDataTest, ReadingErrorSetsNothing) {
  NodeData data;
  data.element_id = "kept";
  // elementId comes before the bad version, so a reader that assigned members as it went would
  // have left "e" in element_id.
  EXPECT_FALSE(data.UnmarshalJSON(R"({"elementId":"e","version":5})"));
  EXPECT_FALSE(data.UnmarshalJSON("{"));
  EXPECT_EQ(data.element_id, "kept");
  // The default distribution, too, is made only when reading succeeds.
  EXPECT_FALSE(data.distribution);
}

// A missing form is accepted on reading and fails only on writing. The error rises from the node
// through the whole flow, so one such node makes the flow unwritable.
TEST(NodeFormTest, FormWithoutTextCannotBeWritten) {
  auto flow = json::Decode<Flow>(R"({"id":"f","nodes":[{"id":"a","data":{"elementId":"e"}}]})");
  ASSERT_TRUE(flow) << flow.error().message();
  EXPECT_FALSE(flow->nodes->at(0).data.form.HasValue());
  auto text = json::Encode(*flow);
  // Has to stop the test here, since error() below is meaningful only on a failed result.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "node form holds no JSON value");

  // A null form is a JSON value and is written back as null.
  auto with_null = json::Decode<Flow>(R"({"nodes":[{"id":"a","data":{"form":null}}]})");
  ASSERT_TRUE(with_null);
  EXPECT_NE(json::Encode(*with_null)->find(R"("form":null)"), std::string::npos);
}

// The type is looked up in the form when asked for, so a malformed form shows up in this call and
// not when the form is built.
TEST(NodeFormTest, GetElementType) {
  struct Case {
    std::optional<std::string> form;
    // Holds either the expected type or the expected error, whose message is compared.
    Result<std::string> want;
  };
  // An object without "type" and a null form both give the empty type and no error. An array or a
  // numeric type is an error, and a form without text fails like empty input. Callers therefore
  // have to tell an empty type from a failure.
  std::vector<Case> cases = {
      {R"({"type":"camera","other":1})", std::string("camera")},
      {R"({"other":1})", std::string("")},
      {"null", std::string("")},
      {"[1]", Error::New("json: cannot unmarshal array into value of type object")},
      {R"({"type":3})", Error::New("json: cannot unmarshal number 3 into field type of type text")},
      {std::nullopt, Error::New("unexpected end of JSON input")},
  };
  for (const Case& c : cases) {
    // The default constructor gives the form without a value; the other one takes parsed JSON.
    NodeForm form = c.form ? NodeForm(*json::Parse(*c.form)) : NodeForm();
    auto got = form.GetElementType();
    // Both sides must agree on success before either is dereferenced below.
    ASSERT_EQ(bool(got), bool(c.want)) << c.form.value_or("(none)");
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
  }
  // Spaces of the source text do not survive, because the form is written from the parsed value.
  EXPECT_EQ(*NodeForm(*json::Parse(R"({ "a" : [ 1 , 2 ] })")).MarshalJSON(), R"({"a":[1,2]})");
}

// The flow's members and those added for running it share one object, with no nesting. Lists keep
// the difference between unset and empty: edges is not assigned and becomes null, while elements
// is assigned an empty vector and becomes [].
TEST(FlowTest, RunFlowMessageIsOneFlatObjectWithNullEdges) {
  RunFlowMessage message;
  message.id = "f1";
  message.name = "flow";
  message.swarm_id = "s1";
  message.organization_id = "o1";
  FlowNode node;
  node.id = "a";
  node.data.element_id = "e1";
  node.data.version = "1.0.0";
  // An empty object is still a value; a default NodeForm would make the encoding fail.
  node.data.form = NodeForm(boost::json::object{});
  node.data.frame_method = std::string(FrameMethodTypeLossless);
  node.data.distribution = NewSingleNodeDistribution("n1");
  message.nodes = std::vector<FlowNode>{node};
  // The half second is written back as ".5", without padding zeros.
  message.created_at = *json::Time::Parse("2024-05-01T10:00:00.5Z");
  message.updated_at = message.created_at;
  message.elements = std::vector<ElementDetails>{};
  message.deployment_id = "d1";
  auto text = json::Encode(message);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"({"id":"f1","name":"flow","swarmId":"s1","organizationId":"o1","nodes":[{"id":"a","data":)"
            R"({"elementId":"e1","version":"1.0.0","form":{},"frameMethod":"lossless","distribution":)"
            R"({"minInstances":1,"maxInstances":1,"managerNodeId":"n1","placements":[{"nodeId":"n1"}]}}}],)"
            R"("edges":null,"createdAt":"2024-05-01T10:00:00.5Z","updatedAt":"2024-05-01T10:00:00.5Z",)"
            R"("elements":[],"deploymentId":"d1"})");
  // JSON() gives the same object without deploymentId. The expected text is made by cutting at the
  // comma before that key and closing the brace again.
  EXPECT_EQ(*message.JSON(), text->substr(0, text->find(R"(,"deploymentId")")) + "}");

  // Read back, the message is the same, whatever the letter case of the keys.
  auto back = json::Decode<RunFlowMessage>(*text);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the two encodings covers all written members at once, including the null edges.
  EXPECT_EQ(*json::Encode(*back), *text);
  // Keys that differ from the written ones only in case still match, at the top level and inside
  // the nodes. The absent edges stay unset.
  auto upper = json::Decode<RunFlowMessage>(R"({"DEPLOYMENTID":"d2","SwarmId":"s2","Nodes":[{"ID":"x","Data":{}}]})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->deployment_id, "d2");
  EXPECT_EQ(upper->swarm_id, "s2");
  EXPECT_EQ(upper->nodes->at(0).id, "x");
  EXPECT_FALSE(upper->edges);
}

// An absent type, position or distribution drops its key instead of writing null. The empty
// frameMethod is written as it is, because the "lossy" default applies on reading and not on
// writing.
TEST(FlowTest, NodeTypeAndPositionAreLeftOutWhenAbsent) {
  FlowNode node;
  node.id = "a";
  // A JSON null, so that the node can be written at all.
  node.data.form = NodeForm(nullptr);
  EXPECT_EQ(*json::Encode(node), R"({"id":"a","data":{"elementId":"","version":"","form":null,"frameMethod":""}})");
  // Once set, type goes between id and data, and position comes last.
  node.type = "camera";
  node.position = FlowNodePosition{10.5, 20};
  EXPECT_EQ(*json::Encode(node), R"({"id":"a","type":"camera","data":{"elementId":"","version":"","form":null,)"
                                 R"("frameMethod":""},"position":{"x":10.5,"y":20}})");
}

// One row of the access table: an element, a caller and the two outcomes. CanAccess looks at the
// organization alone, while CanUpdate also needs the user.
struct AccessCase {
  // Becomes part of the test's name, so it must be unique in the table and consist of letters and
  // digits.
  const char* name;
  Element element;
  const char* user;
  const char* org;
  const char* access_error;  // empty: allowed
  const char* update_error;
};

// The two flags are easy to swap: the first opens the element to its own organization, the second
// to everyone. For example, (false, true) is a public element that only its owner may update.
Element MakeElement(const char* org, const char* owner, bool org_accessible, bool public_accessible) {
  Element e;
  e.organization_id = org;
  e.user_id = owner;
  e.is_org_accessible = org_accessible;
  e.is_public_accessible = public_accessible;
  return e;
}

class ElementAccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(ElementAccessTest, FollowsTheAccessRules) {
  const AccessCase& c = GetParam();
  auto access = c.element.CanAccess(c.org);
  auto update = c.element.CanUpdate(c.user, c.org);
  // Success counts as the empty text, so one comparison checks both whether the call is allowed
  // and which error refuses it.
  EXPECT_EQ(access ? "" : access.error().message(), c.access_error);
  EXPECT_EQ(update ? "" : update.error().message(), c.update_error);
}

// Membership is tested before ownership: u2 from o2 is neither a member nor the owner, and the
// expected error is kNotMember.
constexpr const char* kNoAccess = "cannot access from this organization";
constexpr const char* kNotMember = "cannot update as user is not part of organization";
constexpr const char* kNotOwner = "cannot update as user is not owner of element";

// Being public opens an element for access from other organizations but not for updates. Inside
// the organization, the organization flag lets any member update; without it only the owner may,
// though other members still have access. Organization IDs are compared as plain strings: ""
// matches "" and is allowed, whereas "O1" and "o1" differ. Being the owner does not help from
// another organization, as PrivateOtherOrg shows.
INSTANTIATE_TEST_SUITE_P(
    Table, ElementAccessTest,
    ::testing::Values(AccessCase{"PublicOtherOrg", MakeElement("o1", "u1", false, true), "u2", "o2", "", kNotMember},
                      AccessCase{"PrivateOtherOrg", MakeElement("o1", "u1", true, false), "u1", "o2", kNoAccess,
                                 kNotMember},
                      AccessCase{"OrgAccessibleAnyUser", MakeElement("o1", "u1", true, false), "u2", "o1", "", ""},
                      AccessCase{"PrivateOwner", MakeElement("o1", "u1", false, false), "u1", "o1", "", ""},
                      AccessCase{"PrivateOtherUser", MakeElement("o1", "u1", false, false), "u2", "o1", "", kNotOwner},
                      AccessCase{"EmptyOrgPrivate", MakeElement("o1", "u1", false, false), "u1", "", kNoAccess,
                                 kNotMember},
                      AccessCase{"EmptyOrgPublic", MakeElement("o1", "u1", false, true), "u1", "", "", kNotMember},
                      AccessCase{"EmptyOrgOnBoth", MakeElement("", "u1", false, false), "u1", "", "", ""},
                      AccessCase{"OrgDiffersInCase", MakeElement("O1", "u1", true, false), "u1", "o1", kNoAccess,
                                 kNotMember}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ElementTest, JsonFormAndEmbeddedRecords) {
  ElementWithLatestVersion e;
  e.id = "e1";
  e.name = "detector";
  e.is_public_accessible = true;
  e.created_at = json::Time::Now();  // not in JSON
  e.latest_version = "1.2.0";
  EXPECT_EQ(*json::Encode(e), R"({"id":"e1","name":"detector","userId":"","organizationId":"","orgAccessible":false,)"
                              R"("publicAccessible":true,"isTraining":false,"isInference":false,)"
                              R"("parentElementId":null,"latestVersion":"1.2.0"})");
  // The access rules work on the derived record too, and the public flag admits an organization
  // that was never named.
  EXPECT_TRUE(e.CanAccess("any"));
  // createdAt is ignored on reading as well, so text from outside cannot set the time; it stays
  // zero.
  auto read = json::Decode<Element>(R"({"createdAt":"2024-01-01T00:00:00Z","parentElementId":"p"})");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->created_at.IsZero());
  EXPECT_EQ(read->parent_element_id, "p");

  ElementVersionWithDetails v;
  v.version = "1.0.0";
  v.has_native = true;
  v.settings = std::vector<ElementSettings>{boost::json::object{{"name", "threshold"}, {"default", 0.5}}};
  // Unlike Element, a version does write its times, under keys with underscores, and a time that
  // was not set appears as the first day of year 1. Unset inputs and outputs are null.
  EXPECT_EQ(*json::Encode(v), R"({"version":"1.0.0","isDraft":false,"inputs":null,"outputs":null,)"
                              R"("settings":[{"name":"threshold","default":0.5}],)"
                              R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z",)"
                              R"("variantCount":0,"devNodeId":null,"frameworkVersion":"","description":"",)"
                              R"("hasImage":false,"hasNative":true})");

  // The three records are nested under keys of their own, and mixed letter case in those keys
  // still reaches them.
  auto details = json::Decode<ElementDetails>(R"({"Element":{"id":"e"},"version":{"version":"2"},"Variant":{"os":"macos"}})");
  ASSERT_TRUE(details);
  EXPECT_EQ(details->element.id, "e");
  EXPECT_EQ(details->version.version, "2");
  EXPECT_EQ(details->variant.os, "macos");
}

// An empty display name falls back to the name: "" gives "mod", while "Sub" is used as given.
// Sub-elements have the same shape, and an absent list stays unset instead of becoming empty.
TEST(PublishTest, DisplayNameAndSubElements) {
  auto publish = json::Decode<Publish>(
      R"({"id":"p","name":"mod","displayName":"","subElements":[{"id":"s","name":"sub","displayName":"Sub"}]})");
  ASSERT_TRUE(publish) << publish.error().message();
  EXPECT_EQ(publish->GetDisplayName(), "mod");
  EXPECT_EQ(publish->sub_elements->at(0).GetDisplayName(), "Sub");
  EXPECT_FALSE(publish->sub_elements->at(0).sub_elements);
}

// Properties are held as parsed JSON and lose their spaces when written. The snapshot was not set
// and becomes null, whereas unset strings are written as "".
TEST(ArtifactTest, RawMembersAreWrittenCompact) {
  Artifact a;
  a.id = "a1";
  a.artifact_type = std::string(ArtifactTypeTrainingRun);
  a.properties = *json::Parse(R"({ "epochs" : 3 })");
  a.options = std::vector<ArtifactOption>{{"e1"}};
  EXPECT_EQ(*json::Encode(a), R"({"id":"a1","name":"","canvasId":"","runtimeDeploymentId":"","elementKey":"",)"
                              R"("artifactType":"training_run","properties":{"epochs":3},)"
                              R"("runtimeDeploymentSnapshot":null,"cid":"","metadataCid":"","watermark":"",)"
                              R"("creatorId":"","orgId":"","createdAt":"0001-01-01T00:00:00Z",)"
                              R"("options":[{"elementId":"e1"}]})");
  // The members are given by position; the {} is the creation time, left at zero. The keys of this
  // record start with capitals, so they cannot be unified with the artifact's.
  EXPECT_EQ(*json::Encode(ElementException{"d", "k", {}, "trace"}),
            R"({"RuntimeDeploymentID":"d","ElementKey":"k","CreatedAt":"0001-01-01T00:00:00Z","Stacktrace":"trace"})");
}

}  // namespace
}  // namespace qanto::api::model
