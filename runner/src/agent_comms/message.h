#pragma once

// One agent link message as the element's end holds it, in both directions:
// the nine-key envelope. The element writes every key, compact, in the
// order below; it reads agent messages strictly into the same record.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "runner/src/lib/json.h"

namespace qanto::runner::agent_comms {

struct WebSocketMessage {
  std::string request_id;       // "requestId", required when read
  std::string type_;            // "type"
  std::string element_key;      // "elementKey"
  std::string deployment_id;    // "deploymentID"
  std::string element_name;     // "elementName"
  std::string element_version;  // "elementVersion"
  bool no_reply = false;        // "noReply"
  boost::json::value payload;   // "payload", any value
  boost::json::value message;   // "message", any value
};

// Compact JSON with all nine keys in declaration order.
std::string write_message(const WebSocketMessage& message);

// One JSON object, whitespace around it allowed. Unknown keys are skipped;
// a repeated key, a text key or "noReply" of another JSON type, or a
// missing "requestId" is an error.
json::Result<WebSocketMessage> read_message(std::string_view text);

}  // namespace qanto::runner::agent_comms
