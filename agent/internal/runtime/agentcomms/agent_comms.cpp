/*
 * Carries traffic both ways between element processes on local links and the broker clients of
 * their swarms. A link's messages are posted to its strand on a shared pool, where Handle turns
 * them into publishes; the link's end goes through the same strand and therefore runs last. Broker
 * messages on the begin, stop and refresh topics are split into levels and passed to the elements
 * object. One mutex guards the link table and the set of elements ended by the agent, while the
 * state inside a link relies on its strand. Cleanup raises a flag first, so that ends it causes
 * stay silent.
 */
#include "agent/internal/runtime/agentcomms/agent_comms.h"

#include <set>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/object.hpp>

#include "agent/internal/config/base64.h"
#include "agent/internal/core/log.h"
#include "agent/internal/runtime/agentcomms/publish_window.h"
#include "agent/internal/runtime/flow_config.h"
#include "agent/internal/utils/json/text.h"
#include "agent/internal/utils/retry.h"

namespace qanto::runtime::agentcomms {

namespace asio = boost::asio;
namespace training = runner::training;
namespace metrics = runner::metrics;
using namespace std::chrono_literals;

namespace {

// Threads that run the connections' messages; a connection waiting for
// the broker holds one of them.
constexpr int kWorkers = 16;
// The window of the training-metrics publishes of one connection.
constexpr auto kTrainingPublishWindow = 200ms;
// A begin whose addresses cannot be resolved is tried this often.
constexpr int kBeginAttempts = 3;
constexpr auto kBeginPause = 1s;

// The payload of "open": the preview server's port, as a JSON string.
struct OpenPayload {
  std::string port;
};
QANTO_JSON_RECORD(OpenPayload, (), (port, "port"))

// The payload of "metrics": the Prometheus text, standard base64.
struct MetricsPayload {
  std::string metrics;
};
QANTO_JSON_RECORD(MetricsPayload, (), (metrics, "metrics"))

std::vector<std::string_view> Levels(std::string_view topic) {
  // Empty levels are kept, so a stray slash changes the count that the handlers check: "a//b"
  // gives three levels, and an empty topic gives one. The views point into the topic's text, which
  // must outlive them.
  std::vector<std::string_view> levels;
  std::size_t start = 0;
  for (;;) {
    auto slash = topic.find('/', start);
    levels.push_back(topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return levels;
    start = slash + 1;
  }
}

// An exception report made by the agent itself, in the form the element
// set-up reports exceptions.
boost::json::value AgentException(std::string_view stacktrace) {
  boost::json::object report;
  report["args"] = "";
  report["message"] = "An exception has occurred";
  report["stacktrace"] = stacktrace;
  report["type"] = "exception";
  return report;
}

}  // namespace

// The state of one connection. Each posted task holds its own shared pointer to it, so messages
// still queued find it alive after OnEnd has taken it out of links_.
struct AgentComms::Link {
  explicit Link(asio::thread_pool& pool) : strand(asio::make_strand(pool)) {}

  asio::strand<asio::thread_pool::executor_type> strand;
  // The rest only on the strand.
  // The deployment ID and element key of the first admitted message.
  Identity identity;
  // "complete" or "exception" was handled: the end publishes nothing.
  bool completed = false;
  // Made by "init_training_metrics".
  std::shared_ptr<PublishWindow> training_window;
  // Made by the first "metrics" message.
  std::shared_ptr<metrics::ElementMetricGatherer> gatherer;
};

// WithCancel yields the context and its cancel function together, so the pair is made here and the
// private constructor splits it into the two members.
AgentComms::AgentComms(std::uint16_t port, std::shared_ptr<ElementConnections> elements)
    : AgentComms(port, std::move(elements), WithCancel(Context::Background())) {}

AgentComms::AgentComms(std::uint16_t port, std::shared_ptr<ElementConnections> elements,
                       std::pair<Context, CancelFunc> ctx)
    : port_(port),
      clients_(std::make_shared<AgentCommsClients>()),
      collector_(std::make_shared<metrics::ElementMetricCollector>()),
      elements_(std::move(elements)),
      ctx_(std::move(ctx.first)),
      cancel_(std::move(ctx.second)),
      workers_(kWorkers) {
  metrics::DefaultRegistry().Register(collector_);
}

std::shared_ptr<AgentComms> NewAgentComms(std::uint16_t port, std::shared_ptr<ElementConnections> elements) {
  // Shared ownership is required, not just convenient: Relay uses weak_from_this, and without an
  // owning shared pointer its handlers would drop every broker message.
  return std::make_shared<AgentComms>(port, std::move(elements));
}

AgentComms::~AgentComms() {
  // Tasks on the pool hold a raw this, so the server is stopped first and the join then waits for
  // the queued tasks while all members still exist.
  Cleanup();
  workers_.join();
}

void AgentComms::Run() {
  Handlers handlers;
  // Returning nullopt admits the link; a returned text refuses it. The lambda takes the shared
  // elements pointer and does not need this.
  handlers.admit = [elements = elements_](const MessageContainer& m) -> std::optional<std::string> {
    // Only an element this node launched has a working directory.
    if (elements->HasWorkingDirectory(m.deployment_id, m.element_key)) return std::nullopt;
    log::Warn("link refused for unknown element", {{"deploymentID", m.deployment_id}, {"elementKey", m.element_key}});
    return std::string(ErrUnknownElement);
  };
  // Both callbacks keep a raw this, so the server has to be stopped before the members go; the
  // destructor sees to that through Cleanup.
  handlers.on_message = [this](LinkId id, const MessageContainer& m) { OnMessage(id, m); };
  handlers.on_end = [this](LinkId id, const LinkEnd& end) { OnEnd(id, end); };
  auto server = Server::NewServer(port_, std::move(handlers));
  if (!server) {
    log::Error("cannot run agent comms server", {{"error", server.error()}});
    return;
  }
  // Read while the local pointer still owns the server, because the move below leaves it empty
  // before the log line needs the port.
  std::uint16_t port = (*server)->Port();
  elements_->AttachLinks(server->get());
  {
    std::lock_guard lock(server_mu_);
    server_ = std::move(*server);
  }
  log::Info("agent comms listening", {{"address", fmt::format("localhost:{}", port)}});
}

std::uint16_t AgentComms::Port() const {
  std::lock_guard lock(server_mu_);
  // It is 0 again after Cleanup, which takes the server out of the member.
  return server_ ? server_->Port() : 0;
}

void AgentComms::Cleanup() {
  // Only the first caller gets past this, so an explicit Cleanup followed by the destructor's does
  // the work once. The flag is up before the server stops, which is how the resulting link ends
  // know to publish nothing.
  if (stopping_.exchange(true)) return;
  cancel_();
  // Run gave the elements a raw pointer to the server, so it is withdrawn before the server is
  // stopped and destroyed.
  elements_->AttachLinks(nullptr);
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(server_mu_);
    // Moved out under the lock but stopped outside it, so a caller of Port does not wait for the
    // whole shutdown.
    server = std::move(server_);
  }
  // The links still open end here; being stopped, they publish nothing.
  if (server) server->Stop();
  for (const auto& client : clients_->MQTTClients()) {
    client->Unsubscribe({kBeginFilter().name, kStopAnyFilter().name, kRefreshFilter().name});
  }
}

// ---- Control connections ----

broker::MessageHandler AgentComms::Relay(void (AgentComms::*handler)(const broker::Message&)) {
  // The weak pointer is locked for each message. One that arrives after the object is gone is
  // dropped, and one being handled keeps the object alive until its handler returns. A shared
  // pointer here would let a subscription prolong the object's life, although the object itself
  // holds the clients.
  return [weak = weak_from_this(), handler](broker::Messager&, const broker::Message& message) {
    if (auto self = weak.lock()) ((*self).*handler)(message);
  };
}

void AgentComms::AddMQTTClient(const std::string& swarm_id, std::shared_ptr<broker::Messager> client) {
  // A refused client is not subscribed; otherwise one swarm's message could reach the handlers
  // twice, through two clients.
  if (!clients_->AddMQTTClient(swarm_id, client)) return;
  log::Info("Adding MQTT Client to agent comms", {{"swarmID", swarm_id}});
  // A subscription that fails is logged and leaves the others.
  (void)broker::HandleToken(Subscribe(*client, kBeginFilter(), Relay(&AgentComms::HandleBeginRequest)),
                            kSubscribeBeginLabel());
  (void)broker::HandleToken(Subscribe(*client, kStopAnyFilter(), Relay(&AgentComms::HandleEndRequest)),
                            kSubscribeEndLabel());
  (void)broker::HandleToken(Subscribe(*client, kRefreshFilter(), Relay(&AgentComms::HandleRefreshRequest)),
                            kSubscribeRefreshLabel());
}

void AgentComms::RemoveMQTTClient(const std::string& swarm_id) {
  auto client = clients_->RemoveMQTTClient(swarm_id);
  // The table hands back the client it dropped, which is still needed for the unsubscribing below;
  // an unknown swarm ends here.
  if (!client) return;
  log::Info("Removing MQTT Client from agent comms", {{"swarmID", swarm_id}});
  (void)broker::HandleToken(client->Unsubscribe({kBeginFilter().name}), kUnsubscribeBeginLabel());
  (void)broker::HandleToken(client->Unsubscribe({kStopAnyFilter().name}), kUnsubscribeEndLabel());
  (void)broker::HandleToken(client->Unsubscribe({kRefreshFilter().name}), kUnsubscribeRefreshLabel());
}

void AgentComms::AddConnection(const std::string& swarm_id, std::shared_ptr<const api::Client> client) {
  clients_->AddConnection(swarm_id, std::move(client));
}

void AgentComms::RemoveConnection(const std::string& swarm_id) { clients_->RemoveConnection(swarm_id); }

Result<void> AgentComms::AddDeploymentToSwarm(const std::string& swarm_id, const std::string& deployment_id) {
  return clients_->AddDeploymentToSwarm(swarm_id, deployment_id);
}

// ---- Links ----

void AgentComms::OnMessage(LinkId id, const MessageContainer& message) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(links_mu_);
    // The first message of an ID creates its Link. A connection that ends without an admitted
    // message therefore has no entry, and OnEnd takes its second path.
    auto& slot = links_[id];
    if (!slot) slot = std::make_shared<Link>(workers_);
    link = slot;
  }
  // The message is copied because the task runs after this call has returned. A strand runs its
  // tasks one at a time in the order posted, so the order of these calls is the order of handling.
  asio::post(link->strand, [this, link, message] { Handle(link, message); });
}

void AgentComms::OnEnd(LinkId id, const LinkEnd& end) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(links_mu_);
    auto found = links_.find(id);
    if (found != links_.end()) {
      // Only the table's entry goes now; the Link lives on in the posted tasks until End has run.
      link = std::move(found->second);
      links_.erase(found);
    }
  }
  if (link) {
    // After every message of the link.
    asio::post(link->strand, [this, link, end] { End(link, end); });
    return;
  }
  // Without an admitted message there is no identity to publish a status for, so only the log line
  // and the clean-up remain.
  if (!stopping_) {
    log::Error("cannot read message for unknown element/deployment", {{"error", end.error}, {"message", ""}});
  }
  elements_->Cleanup(end.registered);
}

void AgentComms::Handle(const std::shared_ptr<Link>& link, const MessageContainer& m) {
  const std::string& deployment = m.deployment_id;
  const std::string& key = m.element_key;
  // An empty key marks a link that has handled nothing yet. The identity is set before the
  // publish, so a failed "connected" is logged once and not tried again with the next message.
  if (link->identity.element_key.empty()) {
    link->identity = Identity{deployment, key};
    if (auto published = clients_->PublishStatus(deployment, key, kStatusConnected); !published) {
      log::Error("publish connected failed", {{"elementKey", key}, {"error", published.error()}});
    }
  }
  // Acks and "log" records were written by the server.
  const std::string& type = m.type;
  // A type that matches no branch has no effect of its own, though as a link's first message it
  // has already caused "connected" to be published.
  if (type == MessageStartup || type == MessageReady) {
    bool startup = type == MessageStartup;
    log::Info(startup ? "startup status received" : "ready status received",
              {{"elementKey", key}, {"deploymentID", deployment}});
    if (auto published = clients_->PublishStatus(deployment, key, startup ? kStatusStartup : kStatusReady);
        !published) {
      log::Error(startup ? "publish startup failed" : "publish ready failed",
                 {{"elementKey", key}, {"error", published.error()}});
    }
  } else if (type == MessageComplete) {
    // Set before the publish, so even if that fails the link's end does not follow up with "ended"
    // or "crashed".
    link->completed = true;
    log::Info("complete status received", {{"elementKey", key}, {"deploymentID", deployment}});
    if (auto published = clients_->PublishStatus(deployment, key, kStatusComplete); !published) {
      log::Error("publish complete failed", {{"elementKey", key}, {"error", published.error()}});
    }
  } else if (type == MessageException) {
    link->completed = true;
    log::Info("crashed status received", {{"elementKey", key}, {"deploymentID", deployment}});
    if (auto published = clients_->PublishStatus(deployment, key, kStatusCrashed); !published) {
      log::Error("publish crashed status failed", {{"elementKey", key}, {"error", published.error()}});
    }
    // Saving goes to the pool outside the strand, so neither the publish below nor the link's next
    // messages wait for it. The payload is serialised while capturing, and the task needs neither
    // the message nor this.
    asio::post(workers_, [clients = clients_, deployment, key, trace = utils::json::Serialize(m.payload)] {
      clients->SaveException(deployment, key, trace);
    });
    if (auto published = clients_->PublishException(deployment, key, m.payload); !published) {
      log::Error("publish exception failed", {{"elementKey", key}, {"error", published.error()}});
    }
  } else if (type == MessageOpen) {
    HandleOpen(m);
  } else if (type == MessageMetrics) {
    handleMetricsMessage(link, m);
  } else if (type == MessageInitTrainingMetrics) {
    HandleInitTrainingMetrics(link, m);
  } else if (type == MessageUpdateTrainingMetrics) {
    HandleUpdateTrainingMetrics(link, m);
  }
}

void AgentComms::End(const std::shared_ptr<Link>& link, const LinkEnd& end) {
  // The next scrape exports the element's metrics no more, and its last
  // text goes now rather than at a scrape that may never come.
  if (link->gatherer) {
    link->gatherer->MarkForDeletion();
    collector_->RemoveGatherer(link->gatherer);
  }
  if (link->training_window) {
    // The last points of the element reach the broker.
    if (stopping_) {
      link->training_window->Cancel();
    } else {
      // This comes ahead of the status below, so the last points are published before "ended" or
      // "crashed".
      link->training_window->Flush();
    }
  }
  bool ended_by_agent = false;
  {
    std::lock_guard lock(links_mu_);
    // The mark is erased on every end, including one that is silent for another reason. Left
    // behind, it would mute a later connection of the same deployment and element.
    ended_by_agent = ended_by_agent_.erase({end.identity.deployment_id, end.identity.element_key}) > 0;
  }
  // Each of these conditions alone keeps the end silent. For example, after ReportBeginFailed has
  // marked an element, the erase above returns 1 and the "crashed" already published is not
  // overwritten by "ended".
  if (!stopping_ && !link->completed && !end.completed && !ended_by_agent) {
    const Identity& who = end.identity;
    std::string_view status = EndStatus(end.close_code);
    if (status == kStatusCrashed) {
      log::Error("cannot read message", {{"elementKey", who.element_key}, {"error", end.error}});
    }
    // A failed publish is logged by the relay; nothing more to do.
    (void)clients_->PublishStatus(who.deployment_id, who.element_key, status);
  }
  // Runs whether or not a status was published, and after it, so a silent end is cleaned up like
  // any other.
  elements_->Cleanup(end.registered);
}

void AgentComms::HandleOpen(const MessageContainer& m) {
  // A payload of the wrong kind becomes an error in the same Result as a failed decode, so one
  // check below covers both.
  auto open = m.payload.is_object() ? utils::json::FromValue<OpenPayload>(m.payload)
                                    : Result<OpenPayload>(Error::New("the payload is not an object"));
  if (!open) {
    log::Error("invalid open event received", {{"error", open.error()},
                                               {"payload", utils::json::Serialize(m.payload)},
                                               {"elementKey", m.element_key},
                                               {"deploymentID", m.deployment_id}});
    return;
  }
  log::Info("open event received",
            {{"port", open->port}, {"elementKey", m.element_key}, {"deploymentID", m.deployment_id}});
  if (auto published = clients_->PublishPreview(m.deployment_id, m.element_key, open->port); !published) {
    log::Error("publish preview failed", {{"elementKey", m.element_key}, {"error", published.error()}});
  }
}

void AgentComms::handleMetricsMessage(const std::shared_ptr<Link>& link, const MessageContainer& m) {
  log::Debug("received metrics", {{"deploymentID", m.deployment_id}});
  auto payload = m.payload.is_object() ? utils::json::FromValue<MetricsPayload>(m.payload)
                                       : Result<MetricsPayload>(Error::New("the payload is not an object"));
  if (!payload) {
    log::Error("invalid payload received", {{"error", payload.error()}});
    return;
  }
  // Created only once a payload has decoded as a record, so a malformed message adds nothing to
  // the collector.
  if (!link->gatherer) {
    // The labels of the first metrics message stay for the connection's life.
    link->gatherer = std::make_shared<metrics::ElementMetricGatherer>(m.deployment_id, m.element_key, m.element_name,
                                                                      m.element_version);
    collector_->AddGatherer(link->gatherer);
  }
  auto text = config::Base64Decode(payload->metrics);
  // A text that is not valid base64 leaves the gatherer as it was, so an earlier update stays in
  // force.
  if (!text) {
    log::Error("cannot decode metrics", {{"error", text.error()}});
    return;
  }
  link->gatherer->UpdateMetricPayload(std::move(*text));
}

void AgentComms::HandleInitTrainingMetrics(const std::shared_ptr<Link>& link, const MessageContainer& m) {
  auto declared = training::DecodeTrainingMetricsMap(m.payload);
  if (!declared) {
    log::Error("invalid init_training_metrics message received", {{"error", declared.error()},
                                                                 {"payload", utils::json::Serialize(m.payload)},
                                                                 {"elementKey", m.element_key},
                                                                 {"deploymentID", m.deployment_id}});
    return;
  }
  auto metrics = training::NewTrainingMetrics(*declared);
  // An element that has its metrics already keeps them.
  elements_->CreateTrainingMetrics(m.deployment_id, m.element_key, metrics);
  // A repeated init replaces the window. The old one is cancelled before its pointer is
  // overwritten, since End could no longer reach it afterwards.
  if (link->training_window) link->training_window->Cancel();
  // The window is given the link's strand because link state may be used only there.
  link->training_window = PublishWindow::New(link->strand, kTrainingPublishWindow);
  (void)clients_->PublishTrainingMetrics(m.deployment_id, m.element_key, *metrics);
}

void AgentComms::HandleUpdateTrainingMetrics(const std::shared_ptr<Link>& link, const MessageContainer& m) {
  auto update = m.payload.is_object() ? utils::json::FromValue<training::TrainingMetricUpdate>(m.payload)
                                      : Result<training::TrainingMetricUpdate>(Error::New("the payload is not an object"));
  if (!update) {
    log::Error("invalid update_training_metrics message received", {{"error", update.error()},
                                                                   {"payload", utils::json::Serialize(m.payload)},
                                                                   {"elementKey", m.element_key},
                                                                   {"deploymentID", m.deployment_id}});
    return;
  }
  auto metrics = elements_->GetTrainingMetricsForElement(m.deployment_id, m.element_key);
  // Metrics are looked up by element, but the window belongs to this connection. A new connection
  // must therefore send its own init before updates, even if the element's metrics already exist.
  if (!metrics || !link->training_window) {
    log::Error("no init_training_metrics received before updates sent",
               {{"payload", utils::json::Serialize(m.payload)},
                {"elementKey", m.element_key},
                {"deploymentID", m.deployment_id}});
    return;
  }
  if (auto updated = metrics->Update(*update); !updated) {
    log::Error("unable to update training metrics",
               {{"error", updated.error()}, {"elementKey", m.element_key}, {"deploymentID", m.deployment_id}});
    return;
  }
  // The update has been applied by now and only the publish is held back. The closure reads the
  // metrics when it runs, so three updates within one 200 ms window can go out as a single publish
  // with the state after the third. The IDs are copied because the message may be gone by then.
  link->training_window->Request([clients = clients_, metrics, deployment = m.deployment_id, key = m.element_key] {
    (void)clients->PublishTrainingMetrics(deployment, key, *metrics);
  });
}

// ---- Swarm messages ----

void AgentComms::HandleBeginRequest(const broker::Message& message) {
  log::Info("got resolve request mqtt message", {{"topic", message.topic}});
  auto levels = Levels(message.topic);
  // The swarm ID is the second level and the deployment ID the third, so "x/s1/d1" yields s1 and
  // d1. A topic with another number of levels is dropped without a log entry.
  if (levels.size() != 3) return;
  std::string swarm_id(levels[1]), deployment_id(levels[2]);
  auto value = utils::json::Parse(message.payload);
  // A parse error is carried into the same Result as a decoding error, so the check below handles
  // both.
  Result<std::map<std::string, NodePort>> ports =
      value ? utils::json::FromValue<std::map<std::string, NodePort>>(*value)
            : Result<std::map<std::string, NodePort>>(value.error());
  if (!ports) {
    log::Error("cannot decode node by port message", {{"error", ports.error()}});
    return;
  }
  // Holds the error of the latest failed attempt, apart from the retry's own result, which may
  // also fail because Cleanup cancelled the context.
  std::optional<Error> unresolved;
  auto sent = utils::WithRetry(ctx_, kBeginAttempts, kBeginPause, [&]() -> Result<void> {
    auto begun = elements_->SendBeginRequest(swarm_id, deployment_id, *ports);
    if (!begun) unresolved = begun.error();
    return begun;
  });
  // The result is tested first because an early attempt's error stays in unresolved even when a
  // later attempt succeeds. Nothing is reported during shutdown, when the retries were cut short
  // on purpose.
  if (!sent && unresolved && !ctx_.Done()) ReportBeginFailed(deployment_id, *unresolved);
  log::Info("begin sent to broker", {{"topic", message.topic}});
}

void AgentComms::ReportBeginFailed(const std::string& deployment_id, const Error& error) {
  std::string trace = fmt::format("cannot resolve node address: {}", error.message());
  log::Error("cannot begin deployment", {{"deploymentID", deployment_id}, {"error", trace}});
  // Only connected elements are marked, since it is a link's end that takes the mark out again.
  for (const auto& key : elements_->ConnectedElements(deployment_id)) {
    {
      // The element is ended by its deployment's clean-up; its link's end
      // must not overwrite "crashed".
      std::lock_guard lock(links_mu_);
      ended_by_agent_.insert({deployment_id, key});
    }
    // Published with links_mu_ released: OnMessage and OnEnd need that lock and must not wait for
    // a broker. The mark is already in place, so a link that ends during the publish finds it.
    if (auto published = clients_->PublishStatus(deployment_id, key, kStatusCrashed); !published) {
      log::Error("publish crashed status failed", {{"elementKey", key}, {"error", published.error()}});
    }
    if (auto published = clients_->PublishException(deployment_id, key, AgentException(trace)); !published) {
      log::Error("publish exception failed", {{"elementKey", key}, {"error", published.error()}});
    }
  }
}

void AgentComms::HandleEndRequest(const broker::Message& message) {
  auto levels = Levels(message.topic);
  // Four levels are expected here, one more than for a begin, and only the last is passed on:
  // "a/b/c/d1" ends d1.
  if (levels.size() != 4) return;
  elements_->SendEndRequest(levels[3]);
  log::Info("end sent to broker", {{"topic", message.topic}});
}

void AgentComms::HandleRefreshRequest(const broker::Message& message) {
  log::Info("got refresh request mqtt message", {{"topic", message.topic}});
  auto levels = Levels(message.topic);
  if (levels.size() != 4) return;
  // The payload is forwarded unparsed, unlike a begin's, so a malformed one goes unnoticed at this
  // point.
  elements_->SendRefreshRequest(levels[1], levels[2], levels[3], message.payload);
  log::Info("refresh sent to broker", {{"topic", message.topic}});
}

}  // namespace qanto::runtime::agentcomms
