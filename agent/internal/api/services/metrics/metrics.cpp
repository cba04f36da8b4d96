/*
 * Turns broker messages into one current metrics entry per node. ListenForMetrics registers the
 * handler, handleMetrics decodes and checks each message before storing it, and GetAllMetrics
 * reads the result. Writers and readers meet only in InMemoryDB, whose lock is held just for the
 * assignment or the copy.
 */
#include "agent/internal/api/services/metrics/metrics.h"

#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "agent/internal/core/log.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::api::services::metrics {
namespace {

constexpr std::string_view kMetricsTopic = "node-metrics";

// The node level of "node-metrics/<node ID>".
std::string_view TopicNode(std::string_view topic) {
  // "node-metrics/n1" gives "n1"; a topic without a slash, or ending in one, gives an empty view.
  // The view points into the topic, so the caller copies it to keep it.
  auto slash = topic.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : topic.substr(slash + 1);
}

}  // namespace

void InMemoryDB::Store(const std::string& node_id, MetricsEntry entry) {
  std::unique_lock lock(mu_);
  store_[node_id] = std::move(entry);
}

std::map<std::string, MetricsEntry> InMemoryDB::All() const {
  std::shared_lock lock(mu_);
  return store_;
}

std::shared_ptr<InMemoryDB> NewInMemoryDB() { return std::make_shared<InMemoryDB>(); }

std::shared_ptr<Service> Service::NewService(std::shared_ptr<InMemoryDB> db, std::shared_ptr<broker::Messager> mqtt) {
  // The constructor is private, which std::make_shared cannot reach. Creating every service here
  // also guarantees the shared owner that weak_from_this needs.
  return std::shared_ptr<Service>(new Service(std::move(db), std::move(mqtt)));
}

void Service::ListenForMetrics() {
  const std::string topic = fmt::format("{}/+", kMetricsTopic);
  // The service owns the client, so a strong pointer inside a handler the client keeps would hold
  // both alive for good. Locking it per message keeps the service alive while that message is
  // handled, and does nothing once it is gone.
  std::weak_ptr<Service> self = weak_from_this();
  auto token = mqttClient_->SubscribeOrdered(topic, 2, [self](broker::Messager& client, const broker::Message& m) {
    if (auto service = self.lock()) service->handleMetrics(client, m);
  });
  log::Info("subscribing to metrics topic", {{"topic", topic}});
  if (auto subscribed = broker::HandleToken(token, fmt::format("subscribe to {} as manager", topic)); !subscribed) {
    log::Error("cannot subscribe to metrics topic", {{"error", subscribed.error()}, {"topic", topic}});
  }
}

std::map<std::string, MetricsEntry> Service::GetAllMetrics() const { return db_->All(); }

void Service::handleMetrics(broker::Messager&, const broker::Message& message) {
  const std::string node(TopicNode(message.topic));
  auto entry = utils::json::Decode<MetricsEntry>(message.payload);
  if (!entry) {
    log::Warn("dropping metrics that do not decode", {{"topic", message.topic}, {"error", entry.error()}});
    return;
  }
  // Anyone on the broker may publish: an entry counts only for the node
  // whose topic it came on.
  if (node.empty() || entry->NodeID != node) {
    log::Warn("dropping metrics of another node", {{"topic", message.topic}, {"nodeId", entry->NodeID}});
    return;
  }
  db_->Store(node, std::move(*entry));
}

}  // namespace qanto::api::services::metrics
