/*
 * Checks the exact text of a deployment's run answer, and the reading of nested import results.
 * What matters is which values are dropped when unset, and that reading fills the gaps with
 * defaults.
 */
#include <gtest/gtest.h>

#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/api/response/response.h"

namespace qanto::api::response {
namespace {
namespace json = utils::json;

TEST(ResponseJsonTest, DeploymentDetailsLeaveOutUnsetPorts) {
  DeploymentRunResponse run;
  run.deployment_id = "d1";
  // Indexing creates the entry with default values. "b" is filled before "a" on purpose: the map
  // sorts its keys, so "a" still comes first in the text.
  run.details["b"].first_element = true;
  run.details["b"].preview_port = 10501;
  run.details["b"].public_key = "k";
  run.details["a"].lossless = true;
  run.details["a"].element_server_port = 20106;
  // Only the ports are left out at zero: "a" has no previewPort and "b" no elementServerPort.
  // False flags and the empty public key are still written.
  EXPECT_EQ(*json::Encode(run),
            R"({"deploymentId":"d1","details":{)"
            R"("a":{"lossless":true,"firstElement":false,"finalElement":false,"isInference":false,)"
            R"("isTraining":false,"elementServerPort":20106,"publicKey":""},)"
            R"("b":{"lossless":false,"firstElement":true,"finalElement":false,"isInference":false,)"
            R"("isTraining":false,"previewPort":10501,"publicKey":"k"}}})");
  auto back = json::Decode<DeploymentRunResponse>(*json::Encode(run));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->details.at("a").element_server_port, 20106u);
}

// The sub-element gives only its ID, so keys may be missing at any depth. Its own absent list
// stays unset, which ends the nesting.
TEST(ResponseJsonTest, DevImportReadsSubElements) {
  auto imported = json::Decode<DevElementImport>(
      R"({"elementId":"e","versionId":"1.0.0","variantId":"v","subElements":[{"elementId":"s"}]})");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->version_id, "1.0.0");
  // Stops the test before at(0) if the list does not have its one entry.
  ASSERT_EQ(imported->sub_elements->size(), 1u);
  EXPECT_EQ(imported->sub_elements->at(0).element_id, "s");
  EXPECT_FALSE(imported->sub_elements->at(0).sub_elements);
}

}  // namespace
}  // namespace qanto::api::response
