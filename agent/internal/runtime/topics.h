#pragma once

// Every MQTT topic that the element runtime publishes or subscribes to, in
// one place: the topic's format, its QoS and retained flag, the texts it
// carries, and the labels under which its tokens are awaited.
//
//   auto topic = runtime::kElementStatusTopic(swarm_id, deployment_id, element_key);
//   auto token = runtime::Publish(client, topic, payload);
//   broker::HandleToken(token, runtime::kPublishStatusLabel(topic.name));
//
// A format's "%s" placeholders are filled in order; the number of texts a
// format takes is part of its type, checked where the constant is made and
// where it is filled. Node, swarm and deployment IDs are UUID texts and
// element keys are the flow's node IDs; none of them holds a "/" except a
// deployment key (deployment ID and element key joined by "/"), which makes
// the two-filler forms of the element status and exception topics the same
// four-level topics as their three-filler forms. "+" in a filter is the
// single-level wildcard.

#include <cstddef>
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

#include "agent/internal/broker/messager.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime {

namespace detail {

consteval std::size_t CountPlaceholders(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '%' && text[i + 1] == 's') ++n, ++i;
  }
  return n;
}

// `format` with its placeholders replaced by `args`, in order.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> args);

}  // namespace detail

// A text with N "%s" placeholders.
template <std::size_t N>
class Format {
 public:
  // A constant whose placeholders do not number N does not compile.
  consteval Format(const char* text) : text_(text) {  // NOLINT: implicit on purpose
    if (detail::CountPlaceholders(text_) != N) throw "placeholder count differs from the format's type";
  }

  constexpr std::string_view text() const { return text_; }

  template <typename... Args>
    requires(sizeof...(Args) == N && (std::convertible_to<const Args&, std::string_view> && ...))
  std::string operator()(const Args&... args) const {
    return detail::Fill(text_, {std::string_view(args)...});
  }

 private:
  std::string_view text_;
};

// A topic to publish on, with the QoS and retained flag it is published
// with.
struct Topic {
  std::string name;
  int qos = 0;
  bool retained = false;
};

// A subscription filter with the QoS it is subscribed at.
struct Filter {
  std::string name;
  int qos = 0;
};

template <std::size_t N>
struct TopicFormat {
  Format<N> format;
  int qos;
  bool retained;

  template <typename... Args>
  Topic operator()(const Args&... args) const {
    return Topic{format(args...), qos, retained};
  }
};

template <std::size_t N>
struct FilterFormat {
  Format<N> format;
  int qos;

  template <typename... Args>
  Filter operator()(const Args&... args) const {
    return Filter{format(args...), qos};
  }
};

// Publishes the payload on the topic with the topic's QoS and retained
// flag; the payload goes out byte for byte.
broker::TokenPtr Publish(broker::Messager& client, const Topic& topic, std::string_view payload);

// Subscribes the filter at its QoS.
broker::TokenPtr Subscribe(broker::Messager& client, const Filter& filter, broker::MessageHandler handler);
// The same, the subscription's messages handled one at a time in arrival
// order.
broker::TokenPtr SubscribeOrdered(broker::Messager& client, const Filter& filter, broker::MessageHandler handler);

// ---- Published ----

// This node's NodeStatus JSON (this node's ID); also each connection's last
// will, with "connected": false.
inline constexpr TopicFormat<1> kNodeStatusTopic{"node-status/%s", 2, true};
// Plain set-up status texts (this node's ID).
inline constexpr TopicFormat<1> kPythonSetupTopic{"python-setup/%s", 2, true};
inline constexpr TopicFormat<1> kXcodeSetupTopic{"xcode-setup/%s", 2, true};
inline constexpr TopicFormat<1> kVistrelSetupTopic{"vistrel-setup/%s", 2, true};
// Devices JSON (swarm ID, empty for an orphan node; this node's ID).
inline constexpr TopicFormat<2> kCapabilitiesTopic{"capabilities/swarm/%s/%s", 0, true};
// MetricsEntry JSON (this node's ID), at connect and every 30 s.
inline constexpr TopicFormat<1> kNodeMetricsTopic{"node-metrics/%s", 2, true};
// Element key to NodePort (swarm ID, deployment ID); once per deployment.
inline constexpr TopicFormat<2> kBeginTopic{"begin/%s/%s", 2, false};
// A bare deployment status word, never JSON (swarm ID, deployment ID).
inline constexpr TopicFormat<2> kDeploymentStatusTopic{"deployment-status/%s/%s", 2, true};
// An element's new settings, byte for byte as requested (swarm ID,
// deployment ID, element key).
inline constexpr TopicFormat<3> kRefreshTopic{"refresh/%s/%s/%s", 2, true};
// A SignedAgentMessage to the placement node (its ID, deployment ID,
// element key).
inline constexpr TopicFormat<3> kRemoteAgentTopic{"remote-agent/%s/%s-%s", 2, false};
// The clean-up request to a host node (its ID, deployment ID); the payload
// is that node's clean-up complete topic.
inline constexpr TopicFormat<2> kRemoteAgentCleanupTopic{"remote-agent-cleanup/%s/%s", 2, false};
// The reply to one set-up message, a RemoteHostEvent (deployment ID, element
// key); the set-up message names it.
inline constexpr TopicFormat<2> kRemoteAgentDeployTopic{"remote-agent-deploy/%s/%s", 2, false};
// Empty: the host node has cleaned a deployment up (its ID, deployment ID).
inline constexpr TopicFormat<2> kRemoteCleanupCompleteTopic{"remote-cleanup-complete/%s/%s", 2, false};
// {"status": text} (swarm ID, deployment ID, element key), or with a
// deployment key (swarm ID, deployment ID + "/" + element key).
inline constexpr TopicFormat<3> kElementStatusTopic{"status/%s/%s/%s", 2, true};
inline constexpr TopicFormat<2> kElementStatusKeyTopic{"status/%s/%s", 2, true};
// The element's exception payload, in the same two forms.
inline constexpr TopicFormat<3> kExceptionTopic{"exception/%s/%s/%s", 2, true};
inline constexpr TopicFormat<2> kExceptionKeyTopic{"exception/%s/%s", 2, true};
// {"address": "http://host:port"} (swarm ID, deployment ID, element key).
inline constexpr TopicFormat<3> kPreviewTopic{"preview/%s/%s/%s", 2, true};
// TrainingMetricsStructure JSON (swarm ID, deployment ID, element key).
inline constexpr TopicFormat<3> kTrainingMetricsTopic{"training_metrics/%s/%s/%s", 2, true};

// ---- Subscribed ----

// RunFlowMessage JSON (swarm ID); a manager, on each connection to its swarm.
inline constexpr FilterFormat<1> kDeployFilter{"deploy/swarm/%s", 2};
// {"swarmId", "organizationId"} (this node's ID); an orphan node.
inline constexpr FilterFormat<1> kAssignmentFilter{"assignment/node/%s", 2};
// Set-up messages and clean-up requests to this node (its ID); the last
// level names the element or deployment.
inline constexpr FilterFormat<1> kRemoteAgentFilter{"remote-agent/%s/+", 2};
inline constexpr FilterFormat<1> kRemoteAgentCleanupFilter{"remote-agent-cleanup/%s/+", 2};
// The reply to one set-up message (deployment ID, element key).
inline constexpr FilterFormat<2> kRemoteAgentDeployFilter{"remote-agent-deploy/%s/%s", 2};
// A host node's clean-up (its ID, deployment ID); at QoS 1.
inline constexpr FilterFormat<2> kRemoteCleanupCompleteFilter{"remote-cleanup-complete/%s/%s", 1};
// Every element status of a deployment (swarm ID, deployment ID); the last
// level is the element key.
inline constexpr FilterFormat<2> kDeploymentElementStatusFilter{"status/%s/%s/+", 2};
// A stop request (swarm ID, deployment ID).
inline constexpr FilterFormat<2> kStopFilter{"stop/swarm/%s/%s", 2};
// RefreshSettings JSON from clients.
inline constexpr FilterFormat<0> kRefreshElementSettingsFilter{"refresh-element-settings/+", 2};
// One element's status, on the host node that sets it up (swarm ID,
// deployment key).
inline constexpr FilterFormat<2> kElementStatusKeyFilter{"status/%s/%s", 2};
// What every swarm member relays to its elements.
inline constexpr FilterFormat<0> kBeginFilter{"begin/+/+", 2};
inline constexpr FilterFormat<0> kStopAnyFilter{"stop/swarm/+/+", 2};
inline constexpr FilterFormat<0> kRefreshFilter{"refresh/+/+/+", 2};

// ---- Payloads ----

// The payload of the element status topics.
struct StatusPayload {
  std::string status;
};
QANTO_JSON_RECORD(StatusPayload, (), (status, "status"))

// Element statuses: from the element set-up on its host...
inline constexpr std::string_view kStatusFetching = "fetching";
inline constexpr std::string_view kStatusInstalling = "installing";
inline constexpr std::string_view kStatusStarting = "starting";
// ...and from the agent link. "crashed" comes from both; there is no
// status "exception".
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusStartup = "startup";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusCrashed = "crashed";
inline constexpr std::string_view kStatusEnded = "ended";

// Deployment statuses, published as bare words.
inline constexpr std::string_view kDeploymentDeploying = "deploying";
inline constexpr std::string_view kDeploymentActive = "active";
inline constexpr std::string_view kDeploymentStopped = "stopped";
inline constexpr std::string_view kDeploymentError = "error";

// Set-up statuses of Python, the Xcode tools and the web front-end; the
// conda path adds two steps.
inline constexpr std::string_view kSetupInit = "init";
inline constexpr std::string_view kSetupSuccess = "success";
inline constexpr std::string_view kSetupFailed = "failed";
inline constexpr std::string_view kSetupDownloadConda = "download-conda";
inline constexpr std::string_view kSetupInstallConda = "install-conda";

// ---- Token labels ----
// Formats take the topic (or filter) they wait on.

// Connections.
inline constexpr Format<0> kConnectLabel{"connect to new client"};
inline constexpr Format<0> kNodeStatusLabel{"node status"};
inline constexpr Format<0> kPythonSetupLabel{"python setup"};
inline constexpr Format<0> kXcodeSetupLabel{"xcode setup"};
inline constexpr Format<0> kVistrelSetupLabel{"vistrel setup"};
inline constexpr Format<1> kPublishCapabilitiesLabel{"publish capabilities: %s"};
inline constexpr Format<1> kSubscribeManagerLabel{"subscribe to %s as manager"};
inline constexpr Format<1> kSubscribeAssignmentLabel{"subscribe to %s"};
// Element status on its host.
inline constexpr Format<1> kPublishStatusLabel{"publish status topic: %s"};
inline constexpr Format<1> kPublishExceptionLabel{"publish exception topic: %s"};
inline constexpr Format<0> kSubscribeElementStatusLabel{"subscribe element status"};
inline constexpr Format<0> kUnsubscribeElementStatusLabel{"unsubscribe element status"};
// Remote set-up, host side.
inline constexpr Format<1> kPublishReplyLabel{"publish reply topic: %s"};
inline constexpr Format<1> kPublishReplyCleanupLabel{"publish reply cleanup topic: %s"};
// Flow deployment and remote set-up, manager side.
inline constexpr Format<1> kPublishBeginLabel{"publish begin topic: %s"};
inline constexpr Format<1> kPublishRemoteAgentLabel{"publish remote-agent create topic: %s"};
inline constexpr Format<1> kSubscribeRemoteCleanupLabel{"subscribe to remote cleanup complete: %s"};
inline constexpr Format<1> kPublishAgentCleanupLabel{"publish agent cleanup topic: %s"};
// Deployment state tracking.
inline constexpr Format<1> kSubscribeStatusLabel{"subscribe to status topic: %s"};
inline constexpr Format<1> kSubscribeStopLabel{"subscribe to stop topic: %s"};
inline constexpr Format<1> kSubscribeRefreshSettingsLabel{"subscribe to refresh settings topic: %s"};
inline constexpr Format<1> kPublishDeploymentStatusLabel{"publish deployment status: %s"};
inline constexpr Format<0> kPublishRefreshLabel{"publish refresh element settings"};
// Machine metrics.
inline constexpr Format<0> kPublishNodeMetricsLabel{"cannot publish data"};
// Agent link relays.
inline constexpr Format<0> kSubscribeBeginLabel{"remote resolve flow subscription"};
inline constexpr Format<0> kSubscribeEndLabel{"remote end flow subscription"};
inline constexpr Format<0> kSubscribeRefreshLabel{"remote refresh flow subscription"};
inline constexpr Format<0> kUnsubscribeBeginLabel{"unsubscribe begin flow subscription"};
inline constexpr Format<0> kUnsubscribeEndLabel{"unsubscribe end flow subscription"};
inline constexpr Format<0> kUnsubscribeRefreshLabel{"unsubscribe refresh flow subscription"};
inline constexpr Format<1> kPublishAgentCommsLabel{"publish AgentComms topic: %s"};

}  // namespace qanto::runtime
