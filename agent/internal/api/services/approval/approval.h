#pragma once

// The approval of connections asked for by other agents. An agent that wants
// to connect to this one sends a query and waits; the query is announced on
// this agent's broker ("connection-approval/<asking node>", QoS 0, payload
// {"action", "label", "nodeId"} in that order) and waits until this agent's
// user approves or denies it, the asking side cancels it, or its time runs
// out. With automatic approval on, every query is approved at once.
//
//   auto approvals = approval::Service::NewService(mqtt, /*auto_approve=*/false);
//   // in the query's request (waits):
//   Result<void> ok = approvals->Query(ctx, {node, "label"}, std::chrono::seconds(30));
//   // in the decision's request:
//   approvals->Approve({node, "label"});  // the query answers no error
//
// At most one query per asking node waits at a time, and each waiting query
// takes at most one decision: of two concurrent queries (or decisions) for
// one node exactly one succeeds. Waiting queries live in memory only.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/internal/api/server/webservice/identity.h"
#include "agent/internal/broker/messager.h"
#include "agent/internal/core/context.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api::services::connection::connectionapi {
class Client;
}

namespace qanto::api::services::approval {

// The body of a query and of its cancellation.
struct Data {
  std::string NodeID;
  std::string Label;
};
QANTO_JSON_RECORD(Data, (),
                  (NodeID, "nodeId"),
                  (Label, "label"))

// The announcement topic of the queries of `node_id`.
std::string ApprovalTopic(std::string_view node_id);

class decisionSlot;

class Service {
 public:
  static std::shared_ptr<Service> NewService(std::shared_ptr<broker::Messager> mqtt, bool auto_approve);

  // Waits for the decision on the query of `data`'s node, at most `timeout`
  // or until `ctx` ends. No error when approved; "connection not approved"
  // when denied or cancelled; "approval timeout for node %s with label %s"
  // when no decision came; "connection approval already in waiting for node
  // %s with label %s" while another query of the node waits; the publishing
  // error when "init" cannot be announced (nothing stays registered).
  // `asker_key` is the key the asking node verified its identity with, if
  // any: only a caller with it may cancel the query.
  Result<void> Query(const Context& ctx, const Data& data, std::chrono::milliseconds timeout,
                     std::string asker_key = {});

  // Approve, deny or cancel the waiting query of `data`'s node: "no pending
  // approval for %s" when none waits. Cancel, by a caller whose identity
  // verified with `caller_key`, announces "cancel" when a query was waiting;
  // "the approval query of %s came with another key" when the key is not the
  // query's.
  Result<void> Approve(const Data& data);
  Result<void> Deny(const Data& data);
  Result<void> Cancel(const Data& data, std::string_view caller_key);

  // The query and the cancellation sent to another agent through `client`
  // for `user`; the query's call lasts as long as the other agent waits.
  Result<void> SendApprovalRequest(const connection::connectionapi::Client& client, const Data& data,
                                   const server::webservice::User& user) const;
  Result<void> SendCancelRequest(const connection::connectionapi::Client& client, const Data& data,
                                 const server::webservice::User& user) const;

  bool AutoApproveIsEnabled() const { return autoApprove_; }

 private:
  Service(std::shared_ptr<broker::Messager> mqtt, bool auto_approve)
      : mqtt_(std::move(mqtt)), autoApprove_(auto_approve) {}

  // With `caller_key`, only a query that came with that key takes it.
  Result<void> handle(bool decision, const std::string& node_id,
                      std::optional<std::string_view> caller_key = std::nullopt);
  Result<void> publish(std::string_view action, const std::string& node_id, const std::string& label) const;

  const std::shared_ptr<broker::Messager> mqtt_;
  const bool autoApprove_;
  // The slot of each waiting query, by asking node; registering a query and
  // delivering a decision each happen under the lock.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<decisionSlot>> approvalMap_;
};

}  // namespace qanto::api::services::approval
