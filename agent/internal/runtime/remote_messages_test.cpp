/*
 * Checks that an agent message is signed as one exact JSON text and that this text survives the
 * trip through the signed payload. The tests build a message from the flow fixture, sign it with a
 * fresh key pair, embed the signed text in a payload, decode it again and hold the signature
 * against the text itself, not against the parsed value. A Python script repeats the check from
 * the payload bytes alone. The last test pins the JSON form of RemoteHostEvent.
 */
#include "agent/internal/runtime/remote_messages.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/internal/utils/json/json.h"
#include "agent/internal/utils/shell_testing.h"

namespace qanto::runtime {
namespace {
namespace fs = std::filesystem;
namespace json = utils::json;

const fs::path kFlows = fs::path(QANTO_SOURCE_DIR) / "tests/fixtures/flows";

// EXPECT and not ASSERT, because a fatal gtest assertion returns without a value and so cannot
// stand in a function that returns one.
config::KeyPair NewPair() {
  auto keys = config::GenerateNewKeyPair();
  EXPECT_TRUE(keys);
  config::KeyPair pair;
  pair.public_key = keys->first;
  pair.private_key = keys->second;
  return pair;
}

ParsedFlow ThreeNodes() {
  // Binary mode and a whole-stream read hand the decoder the fixture's bytes unchanged.
  std::ifstream in(kFlows / "three_nodes.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto message = json::Decode<api::model::RunFlowMessage>(text.str());
  EXPECT_TRUE(message) << message.error().message();
  return ParseConfig(*message);
}

// The set-up message of the flow's first element (no predecessors) and of
// its last one (no successors).
AgentMessage MessageFor(const ParsedFlow& flow, std::size_t index,
                        std::map<std::string, std::vector<HostDefinition>> next_hosts) {
  // One index picks both the edge and the element, so flow.edges and flow.elements must stay
  // parallel.
  return AgentMessage{"remote-agent-deploy/" + flow.deployment_id + "/" + flow.elements[index].key, "swarm-1",
                      flow.deployment_id, flow.edges[index], flow.elements[index], std::move(next_hosts)};
}

using utils::testing::Shell;

TEST(SignedAgentMessageTest, PayloadEmbedsTheSignedTextInOrder) {
  ParsedFlow flow = ThreeNodes();
  // The checks below need a first and a last element that differ, and size() - 1 would wrap round
  // on an empty list.
  ASSERT_GE(flow.elements.size(), 3u);
  config::KeyPair keys = NewPair();

  AgentMessage first = MessageFor(flow, 0, {{"default", {HostDefinition{"b", "", "default"}}}});
  auto signed_first = SignAgentMessage(first, keys);
  ASSERT_TRUE(signed_first) << signed_first.error().message();
  EXPECT_EQ(signed_first->message, *json::Encode(first));
  // A 64-byte signature in base64: 21 full groups of 3 bytes and 1 byte left over make 22 groups
  // of 4 characters, so 88 with padding.
  EXPECT_EQ(signed_first->signature.size(), 88u);
  EXPECT_EQ(*keys.VerifyJSON(signed_first->message, signed_first->signature), true);

  std::string payload = EncodeSignedAgentMessage(*signed_first);
  // The signed text goes in as a raw JSON value, neither quoted nor encoded again, so the receiver
  // can cut out the very bytes that were signed.
  EXPECT_EQ(payload, "{\"message\":" + signed_first->message + ",\"signature\":\"" + signed_first->signature + "\"}");
  const std::string& text = signed_first->message;
  std::size_t at = 0;
  // Each search starts where the last key was found, so a key that is present but out of order
  // fails just like a missing one.
  for (const char* key : {"\"replyTopic\":", "\"swarmId\":", "\"deploymentId\":", "\"edgeConfig\":",
                          "\"elementConfig\":", "\"nextHosts\":"}) {
    std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  // The first element has no predecessors, and its prevSlots must be written as null, not left out
  // or written as an empty list.
  EXPECT_NE(text.find("\"prevSlots\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"nextHosts\":{\"default\":[{\"key\":\"b\",\"host\":\"\",\"slot\":\"default\"}]}"),
            std::string::npos)
      << text;

  AgentMessage last = MessageFor(flow, flow.elements.size() - 1, {});
  auto signed_last = SignAgentMessage(last, keys);
  ASSERT_TRUE(signed_last);
  // Unlike prevSlots, an empty host map must be written as {} and not as null.
  EXPECT_NE(signed_last->message.find("\"nextHosts\":{}"), std::string::npos) << signed_last->message;
}

// Verifies with a second implementation, which shows what is really signed: not the message text,
// but the ASCII bytes of the lower-case hex SHA-256 of that text.
TEST(SignedAgentMessageTest, PythonCryptographyVerifiesTheRawMessageText) {
  ParsedFlow flow = ThreeNodes();
  config::KeyPair keys = NewPair();
  auto signed_message = SignAgentMessage(MessageFor(flow, 1, {}), keys);
  ASSERT_TRUE(signed_message);
  std::string payload = EncodeSignedAgentMessage(*signed_message);

  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char dir_template[] = "/tmp/remote_messages_test_XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  fs::path dir = dir_template;
  // The temporary stream closes at the end of the statement, so the file is complete before Python
  // opens it.
  std::ofstream(dir / "payload", std::ios::binary) << payload;
  // The script takes the raw text between the fixed head and the last signature member. Searching
  // from the end keeps a like-named member inside the message from cutting the text short.
  std::ofstream(dir / "check.py") << R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import serialization
payload = open(sys.argv[1], "rb").read()
public = serialization.load_der_public_key(base64.b64decode(sys.argv[2]))
# The "message" member exactly as it stands in the payload.
head, tail = b'{"message":', b',"signature":'
assert payload.startswith(head)
raw = payload[len(head):payload.rindex(tail)]
signature = json.loads(payload)["signature"]
assert json.loads(raw) == json.loads(payload)["message"]
public.verify(base64.b64decode(signature), hashlib.sha256(raw).hexdigest().encode())
print("verified", end="")
)";
  // Standard error joins the output so that a Python traceback shows up in the failure text; on
  // success the script prints "verified" without a newline.
  auto [out, status] = Shell("/usr/bin/python3 " + (dir / "check.py").string() + " " + (dir / "payload").string() +
                           " " + *keys.PublicKeyToString() + " 2>&1");
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "verified");
}

// The decoder must return a slice of the payload, not a re-encoded value: spacing and key order
// inside the message stay, while white space around it goes. The second case hides a bracket, a
// brace and an escaped quote in a string, so finding the end by counting brackets must skip
// strings.
TEST(SignedAgentMessageTest, DecodingKeepsTheMessageTextAsReceived) {
  struct Case {
    std::string payload;
    std::string message;
    std::string signature;
  };
  // The last two cases show that another letter case is accepted when no exact name exists, that a
  // string value "message" is not taken for the member, that the message may be a plain number,
  // and that a missing signature decodes as empty.
  for (const Case& c : std::vector<Case>{
           {R"({"message":{"a":1},"signature":"c2ln"})", R"({"a":1})", "c2ln"},
           {" { \"signature\" : \"x\" ,\n \"message\" : {\"b\": [1, {\"c\": \"}]\\\"\"}] ,\"a\":2} } ",
            "{\"b\": [1, {\"c\": \"}]\\\"\"}] ,\"a\":2}", "x"},
           // The exact spelling wins over another letter case.
           {R"({"Message":{"x":1},"message":{"y":2},"signature":"s"})", R"({"y":2})", "s"},
           {R"({"MESSAGE":{"x":1}})", R"({"x":1})", ""},
           {R"({"other":"message","message":3})", "3", ""},
       }) {
    auto decoded = DecodeSignedAgentMessage(c.payload);
    ASSERT_TRUE(decoded) << c.payload << ": " << decoded.error().message();
    EXPECT_EQ(decoded->message, c.message) << c.payload;
    EXPECT_EQ(decoded->signature, c.signature) << c.payload;
  }
  // A missing or null message is refused, and so is a signature that is not a string, although a
  // missing signature passes above.
  for (const char* bad : {"", "not json", "[1]", R"({"signature":"s"})", R"({"message":null})",
                          R"({"message":{},"signature":5})"}) {
    EXPECT_FALSE(DecodeSignedAgentMessage(bad)) << bad;
  }
}

TEST(SignedAgentMessageTest, OnlyTheTextAsSignedVerifies) {
  config::KeyPair keys = NewPair();
  ParsedFlow flow = ThreeNodes();
  auto signed_message = SignAgentMessage(MessageFor(flow, 0, {}), keys);
  ASSERT_TRUE(signed_message);
  auto decoded = DecodeSignedAgentMessage(EncodeSignedAgentMessage(*signed_message));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->message, signed_message->message);
  // VerifyJSON answers a mismatch with the value false and not with an error, so both results here
  // can be dereferenced.
  EXPECT_EQ(*keys.VerifyJSON(decoded->message, decoded->signature), true);
  // The same value with other white space is another text.
  EXPECT_EQ(*keys.VerifyJSON(" " + decoded->message, decoded->signature), false);

  // With only the public half set, signing must return an error and not an empty or meaningless
  // signature.
  config::KeyPair no_private;
  no_private.public_key = keys.public_key;
  auto refused = SignAgentMessage(MessageFor(flow, 0, {}), no_private);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot sign when no private key provided");
}

TEST(RemoteHostEventTest, MembersAndDecoding) {
  RemoteHostEvent event{"k", "pk", "remote-agent-deploy/d/k",
                        api::response::ElementDeploymentDetails{.lossless = true, .element_server_port = 7001,
                                                                .public_key = "pk"}};
  // The capital R of ReplyTopic belongs to the expected form, and flags left at false are still
  // written out.
  EXPECT_EQ(*json::Encode(event),
            R"({"key":"k","publicKey":"pk","ReplyTopic":"remote-agent-deploy/d/k","elementDeploymentDetails":)"
            R"({"lossless":true,"firstElement":false,"finalElement":false,"isInference":false,"isTraining":false,)"
            R"("elementServerPort":7001,"publicKey":"pk"}})");
  auto back = json::Decode<RemoteHostEvent>(*json::Encode(event));
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->element_deployment_details);
  EXPECT_EQ(back->element_deployment_details->element_server_port, 7001u);
  // Null details leave the optional empty, and the absent publicKey and ReplyTopic do not make
  // decoding fail.
  auto without = json::Decode<RemoteHostEvent>(R"({"key":"k","elementDeploymentDetails":null})");
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->element_deployment_details);
}

}  // namespace
}  // namespace qanto::runtime
