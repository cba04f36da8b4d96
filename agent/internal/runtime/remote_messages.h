#pragma once

// The messages by which a swarm's manager asks a node to set an element up
// and the node answers. The set-up message is signed: the signature covers
// the exact text of its "message" member, so that text is carried as it was
// serialised and checked as it was received, never re-serialised.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/api/response/deployment_details.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/runtime/flow_config.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::runtime {

// What the manager asks of a node for one element.
struct AgentMessage {
  // Where the node answers: "remote-agent-deploy/<deployment>/<key>".
  std::string reply_topic;
  std::string swarm_id;
  std::string deployment_id;
  EdgeConfig edge_conf;
  // Its element name never leaves the manager.
  ElementConfig element_conf;
  // Each own output slot's successors; {} without successors.
  std::map<std::string, std::vector<HostDefinition>> next_hosts;
};
QANTO_JSON_RECORD(AgentMessage, (),
                  (reply_topic, "replyTopic"),
                  (swarm_id, "swarmId"),
                  (deployment_id, "deploymentId"),
                  (edge_conf, "edgeConfig"),
                  (element_conf, "elementConfig"),
                  (next_hosts, "nextHosts"))

// {"message": <the AgentMessage's JSON, as signed>, "signature": "..."}.
struct SignedAgentMessage {
  // The serialised AgentMessage, byte for byte the signed text.
  std::string message;
  // Base64 of the Ed25519 signature over the hex SHA-256 of `message`.
  std::string signature;
};

// Serialises the message and signs exactly that text.
Result<SignedAgentMessage> SignAgentMessage(const AgentMessage& message, const config::KeyPair& key_pair);

// The payload: "message" embedded as JSON, then "signature".
std::string EncodeSignedAgentMessage(const SignedAgentMessage& signed_message);

// Reads a payload, keeping the "message" member's text exactly as it stands
// in `payload`; the payload must be a JSON object with a "message" member.
Result<SignedAgentMessage> DecodeSignedAgentMessage(std::string_view payload);

// The text of the top-level member `key` of the JSON object `object`, as it
// stands there; matched as records match keys (the exact spelling first,
// else regardless of letter case). `object` must be valid JSON.
std::optional<std::string_view> RawMemberText(std::string_view object, std::string_view key);

// A node's answer to one set-up message.
struct RemoteHostEvent {
  std::string key;
  std::string public_key;
  // The reply topic it answers ("ReplyTopic", capitalised).
  std::string reply_topic;
  // Absent (null) in a reply that carries none.
  std::optional<api::response::ElementDeploymentDetails> element_deployment_details;
};
QANTO_JSON_RECORD(RemoteHostEvent, (),
                  (key, "key"),
                  (public_key, "publicKey"),
                  (reply_topic, "ReplyTopic"),
                  (element_deployment_details, "elementDeploymentDetails"))

}  // namespace qanto::runtime
