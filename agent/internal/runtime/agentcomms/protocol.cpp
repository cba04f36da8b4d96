/*
 * Turns frames from elements into decisions and builds the JSON lines that the agent sends back. A
 * frame goes through DecodeMessage, and the whole Result is handed to AnswerFor, so a decoding
 * failure is answered in the same place as a failed identity or payload check. Outgoing text has
 * two shapes: Response, which Ack and Push fill in differently, and ErrorResponse. The functions
 * share no state and touch no socket.
 */
#include "agent/internal/runtime/agentcomms/protocol.h"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent/internal/utils/json/text.h"

namespace qanto::runtime::agentcomms {

Result<MessageContainer> DecodeMessage(std::string_view frame) {
  auto value = utils::json::Parse(frame);
  if (!value) return value.error();
  // A JSON null decodes to an empty container, so AnswerFor reports the missing request ID rather
  // than an invalid message.
  if (value->is_null()) return MessageContainer{};
  if (!value->is_object()) return Error::New("the message is not a JSON object", ErrorCode::kInvalid);
  return utils::json::FromValue<MessageContainer>(*value);
}

std::optional<std::string_view> CheckIdentity(const MessageContainer& message) {
  if (message.request_id.empty()) return ErrNoRequestID;
  if (message.deployment_id.empty()) return ErrNoDeploymentID;
  if (message.element_key.empty()) return ErrNoElementKey;
  return std::nullopt;
}

std::optional<std::string> LogText(const MessageContainer& message) {
  if (!message.payload.is_object()) return std::nullopt;
  auto payload = utils::json::FromValue<LogPayload>(message.payload);
  // The optional tells a missing text from an empty one: {"message":""} is still a valid log.
  if (!payload || !payload->message) return std::nullopt;
  return *payload->message;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the unsigned cast, a signed char would make UTF-8 bytes from 0x80 up negative, and
    // they would be escaped as if they were control characters.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

Answer AnswerFor(const Result<MessageContainer>& message) {
  if (!message) return {Answer::Kind::kError, "", std::string(ErrInvalidMessage)};
  if (auto failed = CheckIdentity(*message)) {
    // A missing request ID cannot be echoed.
    std::string id = *failed == ErrNoRequestID ? "" : message->request_id;
    return {Answer::Kind::kError, std::move(id), std::string(*failed)};
  }
  const std::string& type = message->type;
  if (type == MessageLog && !LogText(*message)) {
    return {Answer::Kind::kError, message->request_id, std::string(ErrInvalidPayload)};
  }
  bool acked = type == MessageStartup || type == MessageReady || type == MessageComplete ||
               type == MessageException || type == MessageLog;
  if (acked && !message->no_reply) return {Answer::Kind::kAck, message->request_id, ""};
  return {};
}

std::string Response(std::string_view request_id, const boost::json::value& message) {
  boost::json::object reply;
  // A boost::json::object serializes in insertion order, so these assignments must stay
  // alphabetical for the keys to come out sorted.
  reply["message"] = message;
  reply["requestId"] = request_id;
  reply["success"] = true;
  return utils::json::Serialize(reply) + "\n";
}

std::string ErrorResponse(std::string_view request_id, std::string_view text) {
  boost::json::object reply;
  reply["error"] = text;
  reply["requestId"] = request_id;
  reply["success"] = false;
  return utils::json::Serialize(reply) + "\n";
}

std::string Ack(std::string_view request_id) {
  boost::json::object ack;
  ack["ack"] = true;
  return Response(request_id, ack);
}

std::string Push(std::string_view name, const boost::json::value& message) { return Response(name, message); }

boost::json::value BeginTable(const std::map<std::string, std::string>& table) {
  std::map<std::string, std::string> sorted = table;
  // Set in the sorted map, not appended afterwards, so "type" lands in its place: the keys a and z
  // give a, type, z. An entry already named "type" is overwritten.
  sorted["type"] = "begin";
  boost::json::object out;
  for (const auto& [key, value] : sorted) out[key] = value;
  return out;
}

std::string_view EndStatus(int close_code) {
  if (close_code == 1000 || close_code == 1001 || close_code == 1006) return "ended";
  return "crashed";
}

}  // namespace qanto::runtime::agentcomms
