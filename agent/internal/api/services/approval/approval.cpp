/*
 * Blocks the caller of a query until another call decides it. Query registers a slot under the
 * asking node, announces "init" and sleeps on the slot; Approve, Deny and Cancel go through
 * handle, which takes the slot out of the map and puts the decision in it. Registration has to
 * precede the announcement, so that a decision made in answer to "init" finds the slot. The two
 * Send methods use none of this state and only post to another agent.
 */
#include "agent/internal/api/services/approval/approval.h"

#include <condition_variable>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/api/api_client.h"
#include "agent/internal/api/services/connection/connectionapi/client.h"
#include "agent/internal/core/log.h"

namespace qanto::api::services::approval {

namespace {

constexpr char kQueryPath[] = "/environment/connections/approvals/query";
constexpr char kCancelPath[] = "/environment/connections/nodes/{}/approvals/cancel";

// The announcement, its keys in this order.
struct announcement {
  std::string Action;
  std::string Label;
  std::string NodeID;
};
QANTO_JSON_RECORD(announcement, (),
                  (Action, "action"),
                  (Label, "label"),
                  (NodeID, "nodeId"))

}  // namespace

// Room for one decision. Filled (and everything else) under the service's
// lock; the query waits on it with a lock of its own.
class decisionSlot : public std::enable_shared_from_this<decisionSlot> {
 public:
  explicit decisionSlot(std::string asker_key) : asker_key(std::move(asker_key)) {}

  // The key the asking node's identity verified with; empty when none did.
  const std::string asker_key;

  // False when the slot already holds a decision.
  bool TryPut(bool decision) {
    std::lock_guard lock(mu_);
    // The first decision stands; a later one is refused and changes nothing.
    if (decision_) return false;
    decision_ = decision;
    cv_.notify_all();
    return true;
  }

  std::optional<bool> Decision() {
    std::lock_guard lock(mu_);
    return decision_;
  }

  // Until a decision is there or `ctx` ends.
  void Wait(const Context& ctx) {
    auto self = shared_from_this();
    // The callback holds a reference of its own, so the slot stays alive for it even if the query
    // has let go of its own.
    auto done = ctx.OnDone([self] {
      // The lock is needed although nothing is written: a notification sent between the waiter's
      // check of `ctx` and its falling asleep would be lost, and the wait would go on.
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return decision_.has_value() || ctx.Done(); });
    }
    // The inner scope has released mu_ by now; the callback takes the same mutex and could not
    // finish while it is held.
    ctx.RemoveOnDone(done);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> decision_;
};

std::string ApprovalTopic(std::string_view node_id) { return fmt::format("connection-approval/{}", node_id); }

std::shared_ptr<Service> Service::NewService(std::shared_ptr<broker::Messager> mqtt, bool auto_approve) {
  return std::shared_ptr<Service>(new Service(std::move(mqtt), auto_approve));
}

Result<void> Service::Query(const Context& ctx, const Data& data, std::chrono::milliseconds timeout,
                            std::string asker_key) {
  const log::Attrs attrs{{"nodeId", data.NodeID}, {"label", data.Label}};
  // This returns before the map is touched, so automatic approval also skips the check for a
  // second query of the same node.
  if (autoApprove_) {
    log::Info("connection auto approval enabled", attrs);
    return {};
  }
  auto slot = std::make_shared<decisionSlot>(std::move(asker_key));
  {
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry as it is, so the earlier query keeps its slot and goes
    // on waiting.
    auto [at, inserted] = approvalMap_.try_emplace(data.NodeID, slot);
    if (!inserted) {
      return Error::New(fmt::format("connection approval already in waiting for node {} with label {}",
                                    data.NodeID, data.Label));
    }
  }
  // Drops this query's registration, unless a decision removed it already.
  auto unregister = [&] {
    std::lock_guard lock(mutex_);
    // The slot is compared as well as the node: once a decision has removed this entry, a new
    // query of the same node may have registered its own slot, and erasing by node alone would
    // drop that one.
    if (auto at = approvalMap_.find(data.NodeID); at != approvalMap_.end() && at->second == slot) {
      approvalMap_.erase(at);
    }
  };
  auto [limit, cancel] = WithTimeout(ctx, timeout);
  // mutex_ is free during publishing and waiting, so decisions can come in and other nodes can
  // register meanwhile.
  if (auto published = publish("init", data.NodeID, data.Label); !published) {
    cancel();
    unregister();
    return published.error();
  }
  log::Info("waiting for connection approval", attrs);
  slot->Wait(limit);
  cancel();
  // Decisions are delivered under the lock, so once the registration is
  // gone the slot's content is final: a decision that came with the end of
  // the time limit still counts.
  unregister();
  auto decision = slot->Decision();
  // An ended `ctx` arrives here just as an elapsed `timeout` does, so both are answered and
  // announced as a timeout.
  if (!decision) {
    log::Info("connection approval timeout", attrs);
    (void)publish("timeout", data.NodeID, data.Label);
    return Error::New(fmt::format("approval timeout for node {} with label {}", data.NodeID, data.Label));
  }
  log::Debug("received connection approval decision",
             {{"nodeId", data.NodeID}, {"label", data.Label}, {"approved", *decision}, {"ok", true}});
  if (!*decision) return Error::New("connection not approved");
  return {};
}

// Lookup, key check, removal and delivery happen under one hold of the lock, so of two
// simultaneous decisions the later finds no entry. Approve and Deny pass no `caller_key` and skip
// the key check.
Result<void> Service::handle(bool decision, const std::string& node_id, std::optional<std::string_view> caller_key) {
  std::lock_guard lock(mutex_);
  auto at = approvalMap_.find(node_id);
  if (at == approvalMap_.end()) return Error::New(fmt::format("no pending approval for {}", node_id));
  // This copy keeps the slot usable after the erase below drops the map's reference.
  auto slot = at->second;
  // The separate test for an empty asker_key is needed because an empty caller key would otherwise
  // equal it. A refusal returns before the erase, so the query keeps waiting.
  if (caller_key && (slot->asker_key.empty() || slot->asker_key != *caller_key)) {
    return Errorf(ErrorCode::kInvalid, "the approval query of {} came with another key", node_id);
  }
  approvalMap_.erase(at);
  if (!slot->TryPut(decision)) return Error::New(fmt::format("approval decision already sent for {}", node_id));
  return {};
}

Result<void> Service::Approve(const Data& data) {
  log::Info("connection approved for remote", {{"nodeId", data.NodeID}, {"label", data.Label}});
  return handle(true, data.NodeID);
}

Result<void> Service::Deny(const Data& data) {
  log::Info("connection denied for remote", {{"nodeId", data.NodeID}, {"label", data.Label}});
  return handle(false, data.NodeID);
}

Result<void> Service::Cancel(const Data& data, std::string_view caller_key) {
  log::Info("connection approval canceled by user", {{"nodeId", data.NodeID}, {"label", data.Label}});
  // To the waiting query a cancellation is a denial. It is announced only after delivery, so an
  // error from publish leaves the query ended all the same.
  if (auto delivered = handle(false, data.NodeID, caller_key); !delivered) return delivered;
  return publish("cancel", data.NodeID, data.Label);
}

Result<void> Service::publish(std::string_view action, const std::string& node_id, const std::string& label) const {
  auto payload = utils::json::Encode(announcement{std::string(action), label, node_id});
  if (!payload) return payload.error();
  const std::string topic = ApprovalTopic(node_id);
  // The message goes out unretained, so a client that subscribes later does not see it.
  return broker::HandleToken(mqtt_->Publish(topic, 0, false, *payload),
                             fmt::format("publish approval topic: {} payload={}", topic, *payload));
}

Result<void> Service::SendApprovalRequest(const connection::connectionapi::Client& client, const Data& data,
                                          const server::webservice::User& user) const {
  // EmptyRecord is the answer type because only success or failure matters here.
  auto answered = connection::connectionapi::PostEndpoint<EmptyRecord>(data, kQueryPath, user, client);
  if (!answered) return answered.error();
  return {};
}

Result<void> Service::SendCancelRequest(const connection::connectionapi::Client& client, const Data& data,
                                        const server::webservice::User& user) const {
  auto answered = connection::connectionapi::PostEndpoint<EmptyRecord>(
      data, fmt::format(kCancelPath, data.NodeID), user, client);
  if (!answered) return answered.error();
  return {};
}

}  // namespace qanto::api::services::approval
