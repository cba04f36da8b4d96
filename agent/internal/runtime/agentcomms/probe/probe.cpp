// agentcomms-probe [PORT]: serves the agent link on the loopback interface
// (PORT 0 or none: a free port, logged as "agent comms listening") and logs
// every element message and every link's end. Commands on standard input,
// one a line, send pushes:
//   begin DEPLOYMENT {"key": "address", ...} {"key": "public key", ...}
//   refresh DEPLOYMENT ELEMENT_KEY
//   end DEPLOYMENT
// It ends when its standard input does.
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "agent/internal/core/log.h"
#include "agent/internal/runtime/agentcomms/server.h"
#include "agent/internal/utils/json/text.h"

namespace {

using namespace qanto;
using namespace qanto::runtime::agentcomms;

Result<std::map<std::string, std::string>> ReadTable(std::istream& in) {
  std::string text;
  in >> std::ws;
  // A table is one JSON object without blanks between its braces' ends.
  in >> text;
  auto value = utils::json::Parse(text);
  if (!value) return value.error();
  if (!value->is_object()) return Error::New("a table must be a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& member : value->get_object()) {
    if (!member.value().is_string()) return Error::New("table values must be texts");
    out[std::string(member.key())] = std::string(member.value().get_string());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = argc > 1 ? static_cast<std::uint16_t>(std::stoi(argv[1])) : 0;
  Handlers handlers;
  handlers.on_message = [](LinkId, const MessageContainer& m) {
    log::Info("element message", {{"type", m.type},
                                  {"elementKey", m.element_key},
                                  {"deploymentID", m.deployment_id},
                                  {"elementName", m.element_name},
                                  {"elementVersion", m.element_version},
                                  {"noReply", m.no_reply},
                                  {"payload", utils::json::Serialize(m.payload)}});
  };
  handlers.on_end = [](LinkId, const LinkEnd& end) {
    if (end.identity.element_key.empty()) return;
    log::Info("element link ended", {{"elementKey", end.identity.element_key},
                                     {"deploymentID", end.identity.deployment_id},
                                     {"completed", end.completed},
                                     {"status", end.completed ? std::string_view("completed") : EndStatus(end.close_code)}});
  };
  auto server = Server::NewServer(port, handlers);
  if (!server) {
    log::Error("cannot run agent comms server", {{"error", server.error()}});
    return 1;
  }
  log::Info("agent comms listening", {{"port", (*server)->Port()}});

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command, deployment;
    in >> command >> deployment;
    if (command == "begin") {
      auto hosts = ReadTable(in);
      auto keys = ReadTable(in);
      if (!hosts || !keys) {
        log::Error("bad begin command", {{"line", line}});
        continue;
      }
      std::size_t n = (*server)->Push(deployment, PushKeyRequest, BeginTable(*keys));
      (*server)->Push(deployment, PushBeginRequest, BeginTable(*hosts));
      log::Info("begin sent", {{"connections", n}});
    } else if (command == "refresh") {
      std::string key;
      in >> key;
      boost::json::object message;
      message["type"] = "refresh";
      log::Info("refresh sent", {{"sent", (*server)->PushTo(deployment, key, PushRefreshRequest, message)}});
    } else if (command == "end") {
      boost::json::object message;
      message["type"] = "end";
      log::Info("end sent", {{"connections", (*server)->Push(deployment, PushEndRequest, message)}});
    } else if (!command.empty()) {
      log::Error("unknown command", {{"line", line}});
    }
  }
  (*server)->Stop();
  return 0;
}
