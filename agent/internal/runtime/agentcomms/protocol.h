#pragma once

// The agent's end of the agent link protocol: the envelope an element
// sends, the checks every message passes, and the agent's three message
// shapes (reply, error reply, push), each a compact JSON object with its
// keys in alphabetical order followed by a line feed.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::runtime::agentcomms {

// The port of the agent link server on the loopback interface.
inline constexpr unsigned short DefaultAgentCommsPort = 10105;

// Element message types.
inline constexpr std::string_view MessageStartup = "startup";
inline constexpr std::string_view MessageReady = "ready";
inline constexpr std::string_view MessageComplete = "complete";
inline constexpr std::string_view MessageException = "exception";
inline constexpr std::string_view MessageLog = "log";
inline constexpr std::string_view MessageOpen = "open";
inline constexpr std::string_view MessageMetrics = "metrics";
inline constexpr std::string_view MessageInitTrainingMetrics = "init_training_metrics";
inline constexpr std::string_view MessageUpdateTrainingMetrics = "update_training_metrics";

// Pushes: a reply whose "requestId" is the push's name.
inline constexpr std::string_view PushKeyRequest = "key-request";
inline constexpr std::string_view PushBeginRequest = "begin-request";
inline constexpr std::string_view PushEndRequest = "end-request";
inline constexpr std::string_view PushRefreshRequest = "refresh-request";

// The error replies, in the order the checks run.
inline constexpr std::string_view ErrInvalidMessage = "Invalid message received";
inline constexpr std::string_view ErrNoRequestID = "No request ID received";
inline constexpr std::string_view ErrNoDeploymentID = "No deployment id received";
inline constexpr std::string_view ErrNoElementKey = "No element key received";
inline constexpr std::string_view ErrInvalidPayload = "Invalid Payload Received";
// A message naming an element that this node did not launch.
inline constexpr std::string_view ErrUnknownElement = "Unknown element";

// One message from an element. A missing key reads as empty text, false or
// no payload; the payload is kept as the element sent it.
struct MessageContainer {
  std::string type;
  std::string element_key;
  std::string deployment_id;
  std::string element_name;
  std::string element_version;
  std::string request_id;
  boost::json::value payload;
  bool no_reply = false;
};
QANTO_JSON_RECORD(MessageContainer, (),
                  (type, "type"),
                  (element_key, "elementKey"),
                  (deployment_id, "deploymentID"),
                  (element_name, "elementName"),
                  (element_version, "elementVersion"),
                  (request_id, "requestId"),
                  (payload, "payload"),
                  (no_reply, "noReply"))

// The payload of "log".
struct LogPayload {
  std::optional<std::string> message;
};
QANTO_JSON_RECORD(LogPayload, (), (message, "message"))

// What the agent answers to one message: an error reply, an ack, or
// nothing.
struct Answer {
  enum class Kind { kNone, kAck, kError };
  Kind kind = Kind::kNone;
  std::string request_id;
  std::string error;
};

// Reads one frame (text or binary alike) as an element message.
Result<MessageContainer> DecodeMessage(std::string_view frame);

// The checks of a decoded message, in order: request ID, deployment ID,
// element key. The error text when one fails.
std::optional<std::string_view> CheckIdentity(const MessageContainer& message);

// The text of a "log" payload, or nothing when the payload is not
// {"message": text}.
std::optional<std::string> LogText(const MessageContainer& message);

// The text with its control characters written as escapes (\n, \r, \t,
// \x1b and the like), so that it stays one line wherever it is written.
std::string EscapeControl(std::string_view text);

// What the agent answers to a frame: an undecodable frame or a failed
// identity check gets its error reply whatever "noReply" says, and so does
// a "log" whose payload is not {"message": text}; the five reported types
// get an ack unless "noReply" is true; every other type gets nothing.
Answer AnswerFor(const Result<MessageContainer>& message);

// {"message": message, "requestId": request_id, "success": true} + "\n".
std::string Response(std::string_view request_id, const boost::json::value& message);
// {"error": text, "requestId": request_id, "success": false} + "\n".
std::string ErrorResponse(std::string_view request_id, std::string_view text);
// The reply whose message is {"ack": true}.
std::string Ack(std::string_view request_id);
// A push: the reply shape with the push's name as its request ID.
std::string Push(std::string_view name, const boost::json::value& message);
// The message of "key-request" and "begin-request": the table (element key
// to public key or address) plus "type": "begin", keys in sorted order.
boost::json::value BeginTable(const std::map<std::string, std::string>& table);

// The status that the end of a link that was not completed stands for:
// "ended" for a normal closure, going away or a dropped connection (close
// codes 1000, 1001, 1006), "crashed" for anything else. A connection that
// dropped without a close frame counts as 1006; a read error that is no
// closure at all as 0.
std::string_view EndStatus(int close_code);

}  // namespace qanto::runtime::agentcomms
