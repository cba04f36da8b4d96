#pragma once

// For tests of the manager: a recording broker whose host nodes answer set-up
// requests as a script says, and a node status checker whose nodes the test
// connects and disconnects.

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/internal/broker/status/status_manager.h"
#include "agent/internal/config/key_pair.h"
#include "agent/internal/runtime/remote_messages.h"
#include "agent/internal/runtime/runner/mqtt_testing.h"
#include "agent/internal/utils/json/json.h"

namespace qanto::runtime::manager::testing {

inline config::KeyPair NewKeyPair() {
  auto keys = config::GenerateNewKeyPair();
  if (!keys) throw std::runtime_error("cannot make a key pair");
  return config::KeyPair{keys->first, keys->second};
}

// A broker whose host nodes answer each set-up request with `answer`, on a
// delivery thread of its own as the broker would; no answer when it gives
// none. Clean-up requests are answered as `reports_cleanup` says. Made
// shared: a delivery thread holds the broker while it delivers, since a
// handler can let go of the last other reference to it.
class ScriptedHosts : public runner::testing::RecordingMessager,
                      public std::enable_shared_from_this<ScriptedHosts> {
 public:
  broker::TokenPtr Publish(std::string_view topic, int qos, bool retained, std::string_view payload) override {
    auto token = RecordingMessager::Publish(topic, qos, retained, payload);
    if (std::string_view(topic).starts_with("remote-agent-cleanup/") && reports_cleanup &&
        reports_cleanup(std::string(topic))) {
      std::lock_guard lock(threads_mu_);
      threads_.emplace_back([self = shared_from_this(), to = std::string(payload)] { self->Deliver(to, ""); });
    }
    if (std::string_view(topic).starts_with("remote-agent/") && answer) {
      auto reply = answer(std::string(payload));
      if (reply) {
        auto signed_message = DecodeSignedAgentMessage(payload);
        auto message = utils::json::Decode<AgentMessage>(signed_message->message);
        std::lock_guard lock(threads_mu_);
        threads_.emplace_back(
            [self = shared_from_this(), to = message->reply_topic, body = *reply] { self->Deliver(to, body); });
      }
    }
    {
      std::lock_guard lock(wait_mu_);
      ++published_;
    }
    published_cv_.notify_all();
    return token;
  }
  ~ScriptedHosts() override {
    std::lock_guard lock(threads_mu_);
    for (auto& t : threads_) {
      // The thread that let go of the broker last ends right after, and
      // touches nothing of it.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }

  // Waits at most `timeout` until the condition over what was published
  // holds, checking after every publication.
  bool WaitUntil(const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(wait_mu_);
    return published_cv_.wait_for(lock, timeout, condition);
  }
  // Waits until `count` messages have been published on the topic.
  bool WaitForPublished(const std::string& topic, std::size_t count = 1) {
    return WaitUntil([&] { return PublishedOn(topic).size() >= count; });
  }

  std::function<std::optional<std::string>(const std::string&)> answer;
  // Whether the node asked on the clean-up request topic reports its
  // clean-up, on the watch topic the request names; none does without it.
  std::function<bool(const std::string&)> reports_cleanup;

 private:
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  std::mutex wait_mu_;
  std::condition_variable published_cv_;
  std::size_t published_ = 0;
};

// Node statuses that the test sets; `Disconnect` reports to every watch of
// the node.
class FakeNodeStatus : public broker::status::NodeStatusChecker {
 public:
  void Set(const std::string& node, bool connected) {
    std::lock_guard lock(mu_);
    broker::status::NodeStatus status;
    status.Connected = connected;
    statuses_[node] = status;
  }

  std::optional<broker::status::NodeStatus> GetNodeStatus(std::string_view node_id) override {
    std::lock_guard lock(mu_);
    auto it = statuses_.find(std::string(node_id));
    if (it == statuses_.end()) return std::nullopt;
    return it->second;
  }

  broker::status::StopWatch WatchConnection(std::vector<std::string> node_ids,
                                            broker::status::ConnectionCallback callback) override {
    std::lock_guard lock(mu_);
    auto watch = std::make_shared<Watch>(Watch{std::move(node_ids), std::move(callback)});
    watches_.push_back(watch);
    return [this, watch] {
      std::lock_guard lock(mu_);
      watch->stopped = true;
    };
  }

  // Marks the node disconnected and calls every running watch of it, on a
  // thread of the watch as the status manager does.
  void Disconnect(const std::string& node) {
    Set(node, false);
    std::vector<broker::status::ConnectionCallback> callbacks;
    {
      std::lock_guard lock(mu_);
      for (auto& w : watches_) {
        if (!w->stopped && std::find(w->nodes.begin(), w->nodes.end(), node) != w->nodes.end()) {
          callbacks.push_back(w->callback);
        }
      }
    }
    std::thread([callbacks, node] {
      for (auto& c : callbacks) c(node, false);
    }).join();
  }

  // The node lists of every watch started, and whether each was stopped.
  std::vector<std::pair<std::vector<std::string>, bool>> Watches() {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::vector<std::string>, bool>> out;
    for (auto& w : watches_) out.emplace_back(w->nodes, w->stopped);
    return out;
  }

 private:
  struct Watch {
    std::vector<std::string> nodes;
    broker::status::ConnectionCallback callback;
    bool stopped = false;
  };
  std::mutex mu_;
  std::map<std::string, broker::status::NodeStatus> statuses_;
  std::vector<std::shared_ptr<Watch>> watches_;
};

}  // namespace qanto::runtime::manager::testing
