#pragma once

// What the host node publishes about one element of one deployment besides
// what the element itself reports over the agent link: the statuses of its
// set-up, and the exception of a set-up that failed or of a process that
// died before it was ready. It also watches the element's own status topic.
//
// Topics: "status/<swarm>/<deployment>/<element>" with {"status": text} and
// "exception/<swarm>/<deployment>/<element>" with the exception payload,
// both QoS 2 and retained. Every operation waits for its token (2 s).

#include <memory>
#include <string>
#include <vector>

#include "agent/internal/api/model/element.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/runtime/runner/tasks.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api {
class Client;
}

namespace qanto::runtime::runner {

// Stores an element's exception with the control server.
class createElementException {
 public:
  virtual ~createElementException() = default;
  virtual Result<api::model::ElementException> CreateElementException(const std::string& deployment_id,
                                                                      const std::string& element_key,
                                                                      const std::string& stack_trace) const = 0;
};

// The control server's API client seen through createElementException;
// none for none.
std::shared_ptr<const createElementException> ExceptionsOf(std::shared_ptr<const api::Client> client);

// The exception payload, members in this order.
struct ElementExceptionPayload {
  std::string args;
  std::string message;
  std::string stacktrace;
  std::string type;
};
QANTO_JSON_RECORD(ElementExceptionPayload, (),
                  (args, "args"),
                  (message, "message"),
                  (stacktrace, "stacktrace"),
                  (type, "type"))

// Safe from any thread. Going away, it waits for the unsubscriptions it
// started.
class ElementMQTT {
 public:
  ElementMQTT(std::shared_ptr<broker::Messager> mqtt_client, std::string swarm_id, std::string deployment_key,
              std::shared_ptr<const createElementException> api_client);
  ElementMQTT(const ElementMQTT&) = delete;
  ElementMQTT& operator=(const ElementMQTT&) = delete;

  // Publishes {"status": status} on the element's status topic.
  Result<void> PublishStatus(const std::string& status) const;
  // Publishes "crashed" (its error ignored), then the exception with the
  // lines joined by line feeds, then stores it with the control server. A
  // failed publish is returned and nothing is stored; a failed store is only
  // logged.
  Result<void> PublishException(const std::vector<std::string>& lines) const;
  // Subscribes the handler on the element's status topic; a failure is only
  // logged.
  void SubscribeToStatus(broker::MessageHandler handler) const;
  // Unsubscribes the status topic in a task of its own.
  void UnsubscribeStatus() const;

  const std::string& DeploymentKey() const { return deploymentKey_; }

 private:
  std::shared_ptr<broker::Messager> mqttClient_;
  std::string swarmID_;
  std::string deploymentKey_;
  std::shared_ptr<const createElementException> apiClient_;

  mutable Tasks tasks_;
};

std::shared_ptr<ElementMQTT> NewElementMQTT(std::shared_ptr<broker::Messager> mqtt_client, std::string swarm_id,
                                            std::string deployment_key,
                                            std::shared_ptr<const createElementException> api_client);

}  // namespace qanto::runtime::runner
