/*
 * Checks how a flow message becomes element and edge records, how metrics settings are read, and
 * what the records look like as JSON. The three-node flow is parsed from a fixture and compared
 * both with golden files and member by member; the remaining tests build small inputs in place.
 * Where logging is part of the behaviour, a LogCapture is set up before the call so that its
 * messages can be counted.
 */
#include "agent/internal/runtime/flow_config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/core/log_capture.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime {
namespace {
namespace fs = std::filesystem;
namespace json = utils::json;
using api::model::RunFlowMessage;

const fs::path kFlows = fs::path(QANTO_SOURCE_DIR) / "tests/fixtures/flows";

// A file that cannot be opened gives an empty string rather than an error, so a missing fixture
// shows up as a failed comparison or decode.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Compares with a golden file; QANTO_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& actual, const std::string& name) {
  fs::path path = kFlows / name;
  // The variable's presence is what counts, whatever its value. The temporary stream is closed at
  // the end of this statement, so the read below sees the new text and the comparison passes if
  // the write succeeded.
  if (std::getenv("QANTO_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << actual;
  EXPECT_EQ(actual, ReadFile(path)) << "golden file " << path;
}

RunFlowMessage ThreeNodes() {
  auto message = json::Decode<RunFlowMessage>(ReadFile(kFlows / "three_nodes.json"));
  EXPECT_TRUE(message) << message.error().message();
  return *message;
}

TEST(ParseConfigTest, ThreeNodeFlowGivesTheGoldenRecords) {
  log::LogCapture logs;
  ParsedFlow flow = ParseConfig(ThreeNodes());

  EXPECT_EQ(flow.deployment_id, "9b2f7a10-3c4d-4e5f-8a6b-7c8d9e0f1a2b");
  // The golden files end with a newline that the encoder does not write, so it is added here.
  ExpectGolden(*json::Encode(flow.elements) + "\n", "three_nodes.elements.json");
  ExpectGolden(*json::Encode(flow.edges) + "\n", "three_nodes.edges.json");

  // Only the node without data has no distribution.
  auto warnings = logs.WithMessage("no distribution found for element instance");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  EXPECT_EQ(warnings[0].attrs["instance id"], "recorder");
}

TEST(ParseConfigTest, RecordsOfTheThreeNodes) {
  log::LogCapture logs;
  ParsedFlow flow = ParseConfig(ThreeNodes());
  ASSERT_EQ(flow.elements.size(), 3u);
  ASSERT_EQ(flow.edges.size(), 3u);
  // The names refer to the records inside flow and copy nothing, so flow must stay alive and its
  // list unchanged while they are used.
  const auto& [camera, detector, recorder] = std::tie(flow.elements[0], flow.elements[1], flow.elements[2]);

  // The later of two equal element versions wins; the copy is the node's own.
  EXPECT_EQ(camera.element.variant.id, "fcdbd6c9-3335-54ae-8daf-4f5f6e98a65d");
  EXPECT_EQ(camera.element_name, "elementNode");
  EXPECT_EQ(camera.config.bytes, R"({"device":0,"metrics":{"enabled":true,"interval":10}})");
  EXPECT_EQ(camera.frame_method, "lossless");
  EXPECT_TRUE(camera.IsNative());
  EXPECT_TRUE(camera.CanPreview());
  EXPECT_TRUE(camera.IsMetricsEnabled());
  EXPECT_EQ(camera.GetMetricsInterval(), 10);

  // No element of that version: empty details. The older "nodeId" made a
  // one-instance distribution.
  EXPECT_EQ(*json::Encode(detector.element), *json::Encode(api::model::ElementDetails{}));
  // A node without a form leaves the bytes unset, which is different from an empty text.
  EXPECT_FALSE(detector.config.bytes);
  EXPECT_EQ(detector.frame_method, "lossy");
  EXPECT_EQ(detector.distribution.max_instances, 1);

  // No data at all: zero distribution, which deploying refuses later.
  EXPECT_EQ(recorder.element_name, "sink");
  EXPECT_EQ(recorder.distribution.max_instances, 0);
  EXPECT_FALSE(recorder.distribution.placements);

  // Edge records stand in node order, so each index matches the element at the same index.
  const auto& [source, middle, sink] = std::tie(flow.edges[0], flow.edges[1], flow.edges[2]);
  EXPECT_FALSE(source.prev_slots);
  ASSERT_TRUE(source.next_slots);
  EXPECT_EQ(source.next_slots->at(0).slot, "default");
  EXPECT_EQ(source.next_slots->at(0).source_slot, "default");
  // The self-loop is in both lists of the detector, after the camera's link.
  ASSERT_TRUE(middle.prev_slots && middle.next_slots);
  ASSERT_EQ(middle.prev_slots->size(), 2u);
  EXPECT_EQ(middle.prev_slots->at(1).key, "detector");
  // The self-loop runs from the handle "feedback" to the handle "hint". Seen as an incoming link,
  // the far slot is "feedback" and the own slot "hint"; seen as an outgoing link below, the two
  // are swapped.
  EXPECT_EQ(middle.prev_slots->at(1).slot, "feedback");
  EXPECT_EQ(middle.prev_slots->at(1).source_slot, "hint");
  ASSERT_EQ(middle.next_slots->size(), 2u);
  EXPECT_EQ(middle.next_slots->at(0).slot, "hint");
  EXPECT_EQ(middle.next_slots->at(0).source_slot, "feedback");
  EXPECT_FALSE(sink.next_slots);
}

TEST(ParseConfigTest, NodesSharingAnIdEachGetTheEdgesSlots) {
  RunFlowMessage message;
  // Makes the optional list hold three default nodes, to be named next. Two of them share the ID
  // "a", so the single edge from "a" must reach both of their records.
  message.nodes.emplace(3);
  (*message.nodes)[0].id = "a";
  (*message.nodes)[1].id = "a";
  (*message.nodes)[2].id = "b";
  api::model::FlowEdge edge;
  edge.source = "a";
  edge.source_handle = "out";
  edge.target = "b";
  message.edges = {edge};
  log::LogCapture logs;
  ParsedFlow flow = ParseConfig(message);
  ASSERT_EQ(flow.edges.size(), 3u);
  EXPECT_EQ(flow.edges[0].next_slots->size(), 1u);
  EXPECT_EQ(flow.edges[1].next_slots->size(), 1u);
  EXPECT_EQ(flow.edges[2].prev_slots->size(), 1u);
  // The edge has no target handle, so b's own slot falls back to "default".
  EXPECT_EQ(flow.edges[2].prev_slots->at(0).source_slot, "default");
}

// Here the optional lists are absent altogether, which must count as having no nodes and no edges.
TEST(ParseConfigTest, AnEmptyMessageGivesEmptyLists) {
  ParsedFlow flow = ParseConfig(RunFlowMessage{});
  EXPECT_TRUE(flow.elements.empty());
  EXPECT_TRUE(flow.edges.empty());
}

struct MetricsCase {
  // No value means that the element has no stored form at all, as opposed to an empty one.
  std::optional<std::string> form;
  bool enabled;
  std::int64_t interval;
  bool logged;
};

class MetricsTest : public testing::TestWithParam<MetricsCase> {};

TEST_P(MetricsTest, ReadsTheSettingsMetrics) {
  log::LogCapture logs;
  ElementConfig element;
  element.config.bytes = GetParam().form;
  EXPECT_EQ(element.IsMetricsEnabled(), GetParam().enabled);
  EXPECT_EQ(element.GetMetricsInterval(), GetParam().interval);
  auto errors = logs.WithMessage("cannot unmarshal element config");
  // Each of the two getters decodes the form itself, so one unreadable form is logged twice.
  EXPECT_EQ(errors.size(), GetParam().logged ? 2u : 0u);
  for (auto& e : errors) {
    EXPECT_EQ(e.level, log::Level::kError);
    EXPECT_FALSE(e.attrs["error"].empty());
  }
}

// Readable settings without metrics, and JSON null, give false and 0 without a log entry.
// Unreadable ones give true and 5. One bad member spoils the whole form: an interval of 2.5 is no
// integer, so enabled also falls back to true, although an absent member in a readable form means
// false.
INSTANTIATE_TEST_SUITE_P(
    Forms, MetricsTest,
    testing::Values(MetricsCase{R"({"metrics":{"enabled":true,"interval":10}})", true, 10, false},
                    MetricsCase{R"({"metrics":{}})", false, 0, false},
                    MetricsCase{R"({})", false, 0, false},
                    MetricsCase{R"({"threshold":0.5})", false, 0, false},
                    MetricsCase{"null", false, 0, false},
                    MetricsCase{"", true, 5, true},
                    MetricsCase{std::nullopt, true, 5, true},
                    MetricsCase{R"({"metrics":)", true, 5, true},
                    MetricsCase{R"({"metrics":{"interval":2.5}})", true, 5, true},
                    MetricsCase{R"([1,2])", true, 5, true}));

TEST(ElementConfigTest, VariantTypeAndPreviewSlotsAreComparedExactly) {
  ElementConfig element;
  element.element.variant.type = "Native";
  // Neither a different case nor a trailing space counts as "preview".
  element.element.version.outputs = {{"a", "image"}, {"b", "PREVIEW"}, {"c", "preview "}};
  EXPECT_FALSE(element.IsNative());
  EXPECT_FALSE(element.CanPreview());
  element.element.variant.type = "native";
  element.element.version.outputs->push_back({"d", "preview"});
  EXPECT_TRUE(element.IsNative());
  EXPECT_TRUE(element.CanPreview());
  // An absent output list must answer false rather than be walked.
  element.element.version.outputs.reset();
  EXPECT_FALSE(element.CanPreview());
}

TEST(ElementConfigTest, JsonFormLeavesTheNameOutAndReadsBack) {
  ElementConfig element;
  element.key = "k";
  element.element_name = "never sent";
  // The byte 0xff is not valid UTF-8, so this text could not travel as a plain JSON string. Its
  // base64 form contains a slash, which also pins the standard alphabet instead of the URL-safe
  // one.
  element.config.bytes = std::string("{\"a\":\"\xff\"}");
  element.frame_method = "lossy";
  auto text = json::Encode(element);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("never sent"), std::string::npos);
  EXPECT_NE(text->find(R"("config":"eyJhIjoi/yJ9")"), std::string::npos) << *text;

  auto back = json::Decode<ElementConfig>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->config.bytes, element.config.bytes);
  // Compared as text because the element name is not part of the JSON and does not come back.
  EXPECT_EQ(*json::Encode(*back), *text);

  auto bad = json::Decode<ElementConfig>(R"({"config":"not base64!"})");
  ASSERT_FALSE(bad);
  // Counting from 0, byte 3 is the space after "not", the first character outside the alphabet.
  EXPECT_EQ(bad.error().message(), "illegal base64 data at input byte 3");
  EXPECT_FALSE(json::Decode<ElementConfig>(R"({"config":"=="})"));
  // Empty text gives bytes that are present with length 0, while null gives no bytes.
  EXPECT_FALSE(json::Decode<ElementConfig>(R"({"config":""})")->config.bytes->size());
  EXPECT_FALSE(json::Decode<ElementConfig>(R"({"config":null})")->config.bytes);
}

// Decoding and encoding again must reproduce the file exactly, so a member lost or reordered on
// either way fails here.
TEST(ElementConfigTest, GoldenElementsReadBackUnchanged) {
  auto elements = json::Decode<std::vector<ElementConfig>>(ReadFile(kFlows / "three_nodes.elements.json"));
  ASSERT_TRUE(elements) << elements.error().message();
  EXPECT_EQ(*json::Encode(*elements) + "\n", ReadFile(kFlows / "three_nodes.elements.json"));
}

// The map sorts its keys, so "camera" is written before "sink" although it is listed second. Its
// port, 4294967295, is the largest 32-bit unsigned value; one more, or a negative number, must be
// refused and not wrapped round.
TEST(NodePortTest, BeginPayloadMapsKeysInOrder) {
  std::map<std::string, NodePort> ports{
      {"sink", {"n2", "pk2", 20107}},
      {"camera", {"n1", "pk1", 4294967295u}},
  };
  EXPECT_EQ(*json::Encode(ports),
            R"({"camera":{"nodeId":"n1","publicKey":"pk1","port":4294967295},)"
            R"("sink":{"nodeId":"n2","publicKey":"pk2","port":20107}})");
  EXPECT_FALSE(json::Decode<NodePort>(R"({"port":4294967296})"));
  EXPECT_FALSE(json::Decode<NodePort>(R"({"port":-1})"));
}

// An empty host is written as "" and not left out, and a slot without successors keeps its key
// with null.
TEST(HostDefinitionTest, HostStartsEmpty) {
  std::map<std::string, std::optional<std::vector<HostDefinition>>> next_hosts{
      {"default", std::vector<HostDefinition>{{"b", "", "in"}}}, {"unused", std::nullopt}};
  EXPECT_EQ(*json::Encode(next_hosts), R"({"default":[{"key":"b","host":"","slot":"in"}],"unused":null})");
}

}  // namespace
}  // namespace qanto::runtime
