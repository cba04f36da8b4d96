/*
 * Converts the link's envelope to and from JSON text. Both directions take their key names from
 * `kKeys`, indexed by `Field`. The writer emits every key, even for default values. The reader
 * walks the object by hand with a `json::Reader`, sorts each value into its record member by type,
 * and stops at the first error it meets.
 */
#include "runner/src/agent_comms/message.h"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace qanto::runner::agent_comms {
namespace {

constexpr std::string_view kExpected = "struct WebSocketMessage";

// The order must match `kKeys`, because `field_of` casts an array index to a Field: "type" is
// found at index 1, which is `kType`. A new key needs an entry in both, and a larger `seen` in
// `read_message`.
enum Field { kRequestId, kType, kElementKey, kDeploymentId, kElementName, kElementVersion, kNoReply, kPayload, kMessage };

constexpr std::array<std::string_view, 9> kKeys = {
    "requestId", "type", "elementKey", "deploymentID", "elementName", "elementVersion", "noReply", "payload", "message",
};

std::optional<Field> field_of(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// Returns nullptr for `kNoReply`, `kPayload` and `kMessage`, which hold no text; `read_message`
// then handles those three itself.
std::string* text_field(WebSocketMessage& m, Field f) {
  switch (f) {
    case kRequestId: return &m.request_id;
    case kType: return &m.type_;
    case kElementKey: return &m.element_key;
    case kDeploymentId: return &m.deployment_id;
    case kElementName: return &m.element_name;
    case kElementVersion: return &m.element_version;
    default: return nullptr;
  }
}

}  // namespace

std::string write_message(const WebSocketMessage& m) {
  std::string out;
  out.reserve(256);
  auto key = [&out](std::string_view k, bool first = false) {
    if (!first) out.push_back(',');
    json::write_string(out, k);
    out.push_back(':');
  };
  out.push_back('{');
  key(kKeys[kRequestId], true);
  json::write_string(out, m.request_id);
  key(kKeys[kType]);
  json::write_string(out, m.type_);
  key(kKeys[kElementKey]);
  json::write_string(out, m.element_key);
  key(kKeys[kDeploymentId]);
  json::write_string(out, m.deployment_id);
  key(kKeys[kElementName]);
  json::write_string(out, m.element_name);
  key(kKeys[kElementVersion]);
  json::write_string(out, m.element_version);
  key(kKeys[kNoReply]);
  out += m.no_reply ? "true" : "false";
  key(kKeys[kPayload]);
  json::write_to(out, m.payload);
  key(kKeys[kMessage]);
  json::write_to(out, m.message);
  out.push_back('}');
  return out;
}

json::Result<WebSocketMessage> read_message(std::string_view text) {
  json::Reader r(text);
  auto first = r.peek();
  if (!first) return r.error("EOF while parsing a value");
  if (*first != '{') {
    // The value is read in full first, so malformed text reports its own syntax error and only
    // well-formed JSON of another type reports a type error.
    auto value = r.read_value();
    if (!value) return value.error();
    return r.error(fmt::format("invalid type: {}, expected {}", json::describe(*value), kExpected));
  }
  r.advance();

  WebSocketMessage m;
  std::array<bool, 9> seen{};
  // At the end of the input `peek` is empty and compares unequal, so the loop below reports the
  // EOF.
  if (r.peek() == '}') {
    r.advance();
  } else {
    for (;;) {
      auto c = r.peek();
      if (!c) return r.error("EOF while parsing an object");
      if (*c != '"') {
        r.advance();
        return r.error("key must be a string");
      }
      auto key = r.read_string();
      if (!key) return key.error();
      c = r.peek();
      if (!c) return r.error("EOF while parsing an object");
      r.advance();
      if (*c != ':') return r.error("expected `:`");

      auto field = field_of(*key);
      // Checked before the value is read, so a repeated key is reported even if its second value
      // is malformed. Unknown keys have no `seen` slot and may repeat.
      if (field && seen[*field]) return r.error(fmt::format("duplicate field `{}`", *key));
      // Unknown keys have their value read too, since the reader must get past it; the result is
      // then dropped.
      auto value = r.read_value();
      if (!value) return value.error();
      if (field) {
        seen[*field] = true;
        if (std::string* text_value = text_field(m, *field)) {
          if (!value->is_string()) {
            return r.error(fmt::format("invalid type: {}, expected a string", json::describe(*value)));
          }
          *text_value = std::string(value->get_string());
        } else if (*field == kNoReply) {
          if (!value->is_bool()) {
            return r.error(fmt::format("invalid type: {}, expected a boolean", json::describe(*value)));
          }
          m.no_reply = value->get_bool();
        } else if (*field == kPayload) {
          m.payload = std::move(*value);
        } else {
          m.message = std::move(*value);
        }
      }

      c = r.peek();
      if (!c) return r.error("EOF while parsing an object");
      r.advance();
      if (*c == '}') break;
      if (*c != ',') return r.error("expected `,` or `}`");
      // Without this check, `{"requestId":"a",}` would go round the loop and fail with "key must
      // be a string" instead.
      if (r.peek() == '}') {
        r.advance();
        return r.error("trailing comma");
      }
    }
  }
  // Only the key's presence is required: an empty `requestId` passes, and the other eight keys
  // keep their defaults when absent.
  if (!seen[kRequestId]) return r.error("missing field `requestId`");
  r.skip_whitespace();
  if (!r.at_end()) {
    r.advance();
    return r.error("trailing characters");
  }
  return m;
}

}  // namespace qanto::runner::agent_comms
