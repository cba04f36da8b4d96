/*
 * Fixes the JSON that agents exchange in request bodies. One table encodes filled-in records and
 * compares them with exact text; the other test decodes and checks which members text can reach.
 * Key order and key spelling are part of the expectation, including small differences such as
 * "elementID" and "elementId".
 */
#include "agent/internal/api/request/request.h"

#include <gtest/gtest.h>

namespace qanto::api::request {
namespace {
namespace json = utils::json;

TEST(RequestJsonTest, GoldenForms) {
  struct Case {
    const char* name;
    // Keeps the whole result, so that a failed encoding is reported with its case name in the loop
    // and not while the table is built.
    Result<std::string> got;
    const char* want;
  };
  // The inner braces fill the embedded ContainsNodeID. It is written inline, so nodeId appears at
  // the top level after the other keys and not in an object of its own.
  VerifyNode verify{"o1", "10.0.0.5", "host", {"n1"}};
  ElementImport plain;
  plain.arch = "any";
  plain.os = "any";
  plain.path = "/tmp/e.zip";
  // Differs from plain in one override only, which shows that each empty override is left out
  // separately.
  ElementImport renamed = plain;
  renamed.override_name = "other";
  // Properties and options stay unset and are expected as null, while the unset strings are
  // written as "".
  NewArtifactRequest artifact;
  artifact.name = "run";
  artifact.artifact_type = "training_run";
  std::vector<Case> cases = {
      {"PreRegisterWithoutNodeId", json::Encode(PreRegisterNode{std::nullopt, "h"}), R"({"nodeId":null,"hostname":"h"})"},
      {"PreRegisterWithNodeId", json::Encode(PreRegisterNode{"n", "h"}), R"({"nodeId":"n","hostname":"h"})"},
      {"VerifyNodeIdLast", json::Encode(verify),
       R"({"organizationId":"o1","nodeIp":"10.0.0.5","nodeHostname":"host","nodeId":"n1"})"},
      {"NodeDetails", json::Encode(NodeDetails{"n2", {"n1"}}), R"({"requestedNodeId":"n2","nodeId":"n1"})"},
      {"ImportWithoutOverrides", json::Encode(plain), R"({"arch":"any","os":"any","path":"/tmp/e.zip"})"},
      {"ImportWithOverride", json::Encode(renamed),
       R"({"overrideName":"other","arch":"any","os":"any","path":"/tmp/e.zip"})"},
      {"ElementException", json::Encode(NewElementException{"d", "k", "a\nb"}),
       R"({"DeploymentID":"d","ElementKey":"k","Stacktrace":"a\nb"})"},
      {"ElementDetails", json::Encode(GetElementDetails{"v", "n"}), R"({"variantID":"v","nodeId":"n"})"},
      {"ElementVariant", json::Encode(GetElementVariant{"e", "1", "n"}),
       R"({"elementID":"e","version":"1","nodeId":"n"})"},
      {"Artifact", json::Encode(artifact),
       R"({"name":"run","runtimeDeploymentId":"","elementKey":"","artifactType":"training_run","properties":null,)"
       R"("cid":"","metadataCid":"","watermark":"","options":null})"},
      {"Connection", json::Encode(NewConnection{"10.0.0.2", "peer", 3001, "u1", "lab"}),
       R"({"ip":"10.0.0.2","name":"peer","port":3001,"label":"lab"})"},
  };
  for (const Case& c : cases) {
    // Must come before the dereference below; ASSERT ends the test at the first failed encoding.
    ASSERT_TRUE(c.got) << c.name;
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
  EXPECT_EQ(verify.GetNodeID(), "n1");
}

TEST(RequestJsonTest, ReadingFillsEmbeddedNodeIdAndNeverTheUser) {
  auto verify = json::Decode<VerifyNode>(R"({"nodeId":"n9","organizationId":"o"})");
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->GetNodeID(), "n9");
  // NewConnection has no JSON key for the user, so both spellings are skipped without an error and
  // user_id stays empty. The receiving side has to set it after decoding; decoding first and
  // filling in later is the required order.
  auto connection = json::Decode<NewConnection>(R"({"ip":"h","port":80,"userId":"intruder","UserID":"x"})");
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->user_id, "");
  EXPECT_EQ(connection->port, 80);
}

}  // namespace
}  // namespace qanto::api::request
