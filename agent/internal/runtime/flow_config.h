#pragma once

// The per-element records of a deployment, made on the swarm's manager from
// the flow message and carried to the nodes that run the elements: what
// each element runs and with which settings (ElementConfig), how it is
// linked (EdgeConfig, EdgeSlot), where its successors listen
// (HostDefinition) and where it listens itself (NodePort).
//
// JSON forms: members in the order listed; slot lists that ParseConfig
// builds by appending are null when nothing was appended; lists taken over
// from the flow message keep the form they arrived in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/internal/api/model/element.h"
#include "agent/internal/api/model/flow.h"
#include "common/result.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime {

// Raw bytes held as they came; in JSON standard padded base64, or null when
// there are none.
struct ConfigBytes {
  std::optional<std::string> bytes;
};
Result<void> JsonEncode(const ConfigBytes& value, boost::json::value& out);
Result<void> JsonDecode(const boost::json::value& in, ConfigBytes& value);

// How often element metrics are read when the settings say nothing valid.
inline constexpr std::int64_t DefaultMetricsInterval = 5;

// One element instance of the flow.
struct ElementConfig {
  // The flow node's ID: the element key everywhere in the deployment.
  std::string key;
  // The flow node's optional "type"; it never leaves the manager.
  std::string element_name;
  // The element, version and variant that the node runs.
  api::model::ElementDetails element;
  // The node's form (the element's settings as JSON text).
  ConfigBytes config;
  // All zero when the node carries none.
  api::model::Distribution distribution;
  api::model::FrameMethodType frame_method;

  // True when the variant's type is exactly "native".
  bool IsNative() const;
  // True when an output slot of the version has the content type exactly
  // "preview".
  bool CanPreview() const;
  // The settings' "metrics"."enabled" (false when absent). Settings that
  // cannot be read are logged ("cannot unmarshal element config") and count
  // as enabled.
  bool IsMetricsEnabled() const;
  // The settings' "metrics"."interval" (0 when absent); settings that cannot
  // be read are logged and give DefaultMetricsInterval.
  std::int64_t GetMetricsInterval() const;
};
QANTO_JSON_RECORD(ElementConfig, (),
                  (key, "key"),
                  (element, "element"),
                  (config, "config"),
                  (distribution, "distribution"),
                  (frame_method, "frameMethod"))

// One link, seen from the element that owns the edge configuration.
struct EdgeSlot {
  // The element at the other end.
  std::string key;
  // The other element's slot: the predecessor's output slot of an incoming
  // link, the successor's input slot of an outgoing one.
  std::string slot;
  // This element's own slot.
  std::string source_slot;
};
QANTO_JSON_RECORD(EdgeSlot, (), (key, "key"), (slot, "slot"), (source_slot, "sourceSlot"))

// The links of one element, in flow edge order.
struct EdgeConfig {
  std::string key;
  std::optional<std::vector<EdgeSlot>> prev_slots;
  std::optional<std::vector<EdgeSlot>> next_slots;
};
QANTO_JSON_RECORD(EdgeConfig, (), (key, "key"), (prev_slots, "prevSlots"), (next_slots, "nextSlots"))

// One successor of an output slot. The manager leaves `host` empty; the
// host side fills in the successor's address.
struct HostDefinition {
  std::string key;
  std::string host;
  std::string slot;
};
QANTO_JSON_RECORD(HostDefinition, (), (key, "key"), (host, "host"), (slot, "slot"))

// Where one element's frame server listens, as its host reported it.
struct NodePort {
  std::string node_id;
  std::string public_key;
  std::uint32_t port = 0;
};
QANTO_JSON_RECORD(NodePort, (), (node_id, "nodeId"), (public_key, "publicKey"), (port, "port"))

// The records of one flow message.
struct ParsedFlow {
  // One per flow node, in node order.
  std::vector<ElementConfig> elements;
  std::vector<EdgeConfig> edges;
  std::string deployment_id;
};

// Turns a flow message into its element and edge configurations. Each node
// gets a copy of the element details whose element ID and version match its
// data (the later of two equal ones; empty details when none matches); each
// edge adds a slot to every edge configuration of its source and of its
// target, an empty handle named "default". A node without a distribution is
// logged ("no distribution found for element instance") and keeps a zero
// one. Never fails.
ParsedFlow ParseConfig(const api::model::RunFlowMessage& message);

}  // namespace qanto::runtime
