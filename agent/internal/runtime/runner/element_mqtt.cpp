/*
 * Sends an element's status and exceptions through the broker and manages the subscription to its
 * status topic. The topics are built from the swarm ID and the deployment key, which joins
 * deployment ID and element key with a slash. A crash takes three steps: the crashed status, the
 * exception message, and then a record on the control server if there is a client for it.
 */
#include "agent/internal/runtime/runner/element_mqtt.h"

#include <fmt/format.h>

#include "agent/internal/api/client.h"
#include "agent/internal/core/log.h"
#include "agent/internal/runtime/topics.h"

namespace qanto::runtime::runner {

namespace {

// Puts the API client behind the small createElementException interface, so that ElementMQTT needs
// just this one call and can be given another implementation.
class apiExceptions final : public createElementException {
 public:
  explicit apiExceptions(std::shared_ptr<const api::Client> client) : client_(std::move(client)) {}
  Result<api::model::ElementException> CreateElementException(const std::string& deployment_id,
                                                              const std::string& element_key,
                                                              const std::string& stack_trace) const override {
    return client_->CreateElementException(deployment_id, element_key, stack_trace);
  }

 private:
  std::shared_ptr<const api::Client> client_;
};

// Puts newlines between the lines and none at the end: "a" and "b" give "a\nb", and an empty list
// gives an empty string.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace

std::shared_ptr<const createElementException> ExceptionsOf(std::shared_ptr<const api::Client> client) {
  // Null must stay null: PublishException tests the pointer to see whether it can store the
  // exception, and a wrapper round a null client would pass that test and then call through the
  // null pointer.
  if (!client) return nullptr;
  return std::make_shared<apiExceptions>(std::move(client));
}

ElementMQTT::ElementMQTT(std::shared_ptr<broker::Messager> mqtt_client, std::string swarm_id,
                         std::string deployment_key, std::shared_ptr<const createElementException> api_client)
    : mqttClient_(std::move(mqtt_client)),
      swarmID_(std::move(swarm_id)),
      deploymentKey_(std::move(deployment_key)),
      apiClient_(std::move(api_client)) {}

Result<void> ElementMQTT::PublishStatus(const std::string& status) const {
  auto payload = utils::json::Encode(StatusPayload{status});
  // On an encoding error nothing is sent.
  if (!payload) return payload.error();
  Topic topic = kElementStatusKeyTopic(swarmID_, deploymentKey_);
  log::Info("Publishing element status", {{"topic", topic.name}, {"status", status}});
  return broker::HandleToken(Publish(*mqttClient_, topic, *payload), kPublishStatusLabel(topic.name));
}

// The crashed status goes first, and its result is dropped so that a failure there does not hold
// back the stack trace. The caller sees an error only when the exception message could not be
// encoded or published; a failure to store it on the control server is just logged.
Result<void> ElementMQTT::PublishException(const std::vector<std::string>& lines) const {
  (void)PublishStatus(std::string(kStatusCrashed));
  std::string stacktrace = JoinLines(lines);
  auto payload = utils::json::Encode(ElementExceptionPayload{"", "An exception has occurred", stacktrace, "exception"});
  if (!payload) return payload.error();
  Topic topic = kExceptionKeyTopic(swarmID_, deploymentKey_);
  // Returning here also skips the control server, so an exception that was not published is not
  // stored either.
  if (auto r = broker::HandleToken(Publish(*mqttClient_, topic, *payload), kPublishExceptionLabel(topic.name)); !r) {
    return r;
  }
  log::Info("Published element exception", {{"topic", topic.name}});

  // Splits at the first slash: "d1/e1" gives "d1" and "e1", while "d1/a/b" gives "d1" and "a/b".
  // Without a slash, substr takes the whole key as the deployment ID and the element key stays
  // empty.
  auto slash = deploymentKey_.find('/');
  std::string deployment_id = deploymentKey_.substr(0, slash);
  std::string element_key = slash == std::string::npos ? "" : deploymentKey_.substr(slash + 1);
  if (apiClient_) {
    if (auto stored = apiClient_->CreateElementException(deployment_id, element_key, stacktrace); !stored) {
      log::Error("unable to create element exception",
                 {{"deploymentID", deployment_id}, {"elementKey", element_key}, {"error", stored.error()}});
    }
  }
  return Ok();
}

void ElementMQTT::SubscribeToStatus(broker::MessageHandler handler) const {
  Filter filter = kElementStatusKeyFilter(swarmID_, deploymentKey_);
  (void)broker::HandleToken(Subscribe(*mqttClient_, filter, std::move(handler)), kSubscribeElementStatusLabel());
}

void ElementMQTT::UnsubscribeStatus() const {
  // The task holds the client and the topic, not this publisher, so that the
  // publisher may go while it runs.
  std::string filter = kElementStatusKeyFilter(swarmID_, deploymentKey_).name;
  // elementCommand's status handler calls this while it deals with a message, so the work is
  // handed to a task and the handler need not stay for the broker's answer.
  tasks_.Go([client = mqttClient_, filter] {
    (void)broker::HandleToken(client->Unsubscribe({filter}), kUnsubscribeElementStatusLabel());
  });
}

std::shared_ptr<ElementMQTT> NewElementMQTT(std::shared_ptr<broker::Messager> mqtt_client, std::string swarm_id,
                                            std::string deployment_key,
                                            std::shared_ptr<const createElementException> api_client) {
  return std::make_shared<ElementMQTT>(std::move(mqtt_client), std::move(swarm_id), std::move(deployment_key),
                                       std::move(api_client));
}

}  // namespace qanto::runtime::runner
