/*
 * Turns a flow message into one element record and one edge record per node, and reads the metrics
 * settings back out of an element's stored form. ParseConfig first indexes the element details,
 * then makes both records for each node, and last walks the edges, which need the edge records to
 * exist already. The metrics getters decode the stored bytes anew on each call, so an unreadable
 * form is logged each time it is asked about.
 */
#include "agent/internal/runtime/flow_config.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/config/base64.h"
#include "agent/internal/core/log.h"

namespace qanto::runtime {
namespace json = utils::json;
namespace {

// The part of an element's settings that the agent reads.
struct MetricsConfig {
  bool enabled = false;
  std::int64_t interval = 0;
};
QANTO_JSON_RECORD(MetricsConfig, (), (enabled, "enabled", kOmitEmpty), (interval, "interval", kOmitEmpty))

struct Configuration {
  MetricsConfig metrics;
};
QANTO_JSON_RECORD(Configuration, (), (metrics, "metrics"))

Result<Configuration> ReadConfiguration(const ConfigBytes& config) {
  // Missing bytes are read as empty text, which is not valid JSON, so an element without a form
  // takes the same error path as one with a broken form.
  auto read = json::Decode<Configuration>(config.bytes.value_or(""));
  if (!read) log::Error("cannot unmarshal element config", {{"error", read.error()}});
  return read;
}

std::string VariantKey(std::string_view element_id, std::string_view version) {
  return fmt::format("{}:{}", element_id, version);
}

std::string OrDefault(const std::string& handle) { return handle.empty() ? "default" : handle; }

// The list is created with its first slot, so an element without links keeps null instead of an
// empty list.
void Append(std::optional<std::vector<EdgeSlot>>& slots, EdgeSlot slot) {
  if (!slots) slots.emplace();
  slots->push_back(std::move(slot));
}

}  // namespace

Result<void> JsonEncode(const ConfigBytes& value, boost::json::value& out) {
  if (value.bytes) {
    out = config::Base64Encode(*value.bytes);
  } else {
    out = nullptr;
  }
  return Ok();
}

// On an error the value keeps what it held before.
Result<void> JsonDecode(const boost::json::value& in, ConfigBytes& value) {
  if (in.is_null()) {
    value.bytes.reset();
    return Ok();
  }
  if (!in.is_string()) return Error::New("config: want a base64 text", ErrorCode::kInvalid);
  auto bytes = config::Base64Decode(in.get_string());
  if (!bytes) return bytes.error();
  value.bytes = std::move(*bytes);
  return Ok();
}

bool ElementConfig::IsNative() const { return element.variant.type == "native"; }

bool ElementConfig::CanPreview() const {
  const auto& outputs = element.version.outputs;
  return outputs && std::any_of(outputs->begin(), outputs->end(),
                                [](const api::model::ElementSlot& slot) { return slot.content_type == "preview"; });
}

bool ElementConfig::IsMetricsEnabled() const {
  auto read = ReadConfiguration(config);
  return read ? read->metrics.enabled : true;
}

std::int64_t ElementConfig::GetMetricsInterval() const {
  auto read = ReadConfiguration(config);
  return read ? read->metrics.interval : DefaultMetricsInterval;
}

ParsedFlow ParseConfig(const api::model::RunFlowMessage& message) {
  std::map<std::string, const api::model::ElementDetails*> details_by_variant;
  if (message.elements) {
    for (const auto& details : *message.elements) {
      // Holds pointers into the message, which outlives this map. Assigning, rather than
      // inserting, lets the later of two equal versions win.
      details_by_variant[VariantKey(details.element.id, details.version.version)] = &details;
    }
  }

  ParsedFlow flow;
  flow.deployment_id = message.deployment_id;
  if (message.nodes) {
    for (const auto& node : *message.nodes) {
      ElementConfig element;
      element.key = node.id;
      element.element_name = node.type.value_or("");
      if (auto found = details_by_variant.find(VariantKey(node.data.element_id, node.data.version));
          found != details_by_variant.end()) {
        element.element = *found->second;
      }
      if (node.data.form.HasValue()) {
        // A form that was read from JSON always writes back.
        element.config.bytes = node.data.form.MarshalJSON().value();
      }
      element.frame_method = node.data.frame_method;
      if (node.data.distribution) {
        element.distribution = *node.data.distribution;
      } else {
        log::Warn("no distribution found for element instance", {{"instance id", node.id}});
      }
      flow.elements.push_back(std::move(element));
      EdgeConfig edges;
      edges.key = node.id;
      flow.edges.push_back(std::move(edges));
    }
  }

  if (message.edges) {
    for (const auto& edge : *message.edges) {
      // The scan does not stop at a match: nodes sharing an ID each get the slot, and a self-loop
      // meets both conditions on one record. An edge naming an unknown node adds nothing on that
      // side.
      for (auto& config : flow.edges) {
        if (config.key == edge.source) {
          // The two ends mirror each other. An edge from a's "out" to b with no target handle
          // gives a the next slot {b, "default", "out"} and b the previous slot {a, "out",
          // "default"}.
          Append(config.next_slots, {edge.target, OrDefault(edge.target_handle), OrDefault(edge.source_handle)});
        }
        if (config.key == edge.target) {
          Append(config.prev_slots, {edge.source, OrDefault(edge.source_handle), OrDefault(edge.target_handle)});
        }
      }
    }
  }
  return flow;
}

}  // namespace qanto::runtime
