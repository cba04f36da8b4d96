#pragma once

// For tests: an MQTT client that records what is sent through it and hands
// messages to the handlers subscribed on matching filters, on the thread
// that delivers them (so in the order of delivery).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/broker/messager.h"

namespace qanto::broker::testing {

class RecordingMessager : public Messager {
 public:
  TokenPtr Publish(std::string_view topic, int qos, bool retained, std::string_view payload) override {
    {
      std::lock_guard lock(mutex_);
      published_.push_back({std::string(topic), std::string(payload), qos, retained});
    }
    published_cv_.notify_all();
    return CompletedToken(publish_error);
  }
  TokenPtr Subscribe(std::string_view filter, int qos, MessageHandler handler) override {
    if (subscribe_error) return CompletedToken(subscribe_error);
    std::lock_guard lock(mutex_);
    subscriptions_.push_back({std::string(filter), qos, std::move(handler)});
    return CompletedToken();
  }
  TokenPtr Unsubscribe(const std::vector<std::string>& filters) override {
    std::lock_guard lock(mutex_);
    for (const auto& f : filters) {
      unsubscribed_.push_back(f);
      std::erase_if(subscriptions_, [&](const Subscription& s) { return s.filter == f; });
    }
    return CompletedToken();
  }

  // Calls every handler whose filter matches, as the broker would.
  void Deliver(const std::string& topic, const std::string& payload) {
    std::vector<MessageHandler> handlers;
    {
      std::lock_guard lock(mutex_);
      for (const auto& s : subscriptions_) {
        if (TopicMatches(s.filter, topic)) handlers.push_back(s.handler);
      }
    }
    for (auto& h : handlers) h(*this, Message{topic, payload, 2, false});
  }

  std::vector<Message> Published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  std::vector<std::string> PublishedOn(const std::string& topic) const {
    std::vector<std::string> payloads;
    for (const auto& m : Published()) {
      if (m.topic == topic) payloads.push_back(m.payload);
    }
    return payloads;
  }
  // Waits at most `timeout` for a payload on `topic` that `match` takes,
  // looking at those published so far first; true once one came.
  bool WaitForPublished(const std::string& topic, const std::function<bool(const std::string&)>& match,
                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return published_cv_.wait_for(lock, timeout, [&] {
      for (const auto& m : published_) {
        if (m.topic == topic && match(m.payload)) return true;
      }
      return false;
    });
  }
  std::vector<std::pair<std::string, int>> Subscribed() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, int>> out;
    for (const auto& s : subscriptions_) out.emplace_back(s.filter, s.qos);
    return out;
  }
  std::vector<std::string> Unsubscribed() const {
    std::lock_guard lock(mutex_);
    return unsubscribed_;
  }

  // The error of every publish from now on.
  std::optional<Error> publish_error;
  // Set: every subscription fails with it, and none is made.
  std::optional<Error> subscribe_error;

 private:
  struct Subscription {
    std::string filter;
    int qos;
    MessageHandler handler;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable published_cv_;
  std::vector<Message> published_;
  std::vector<Subscription> subscriptions_;
  std::vector<std::string> unsubscribed_;
};

}  // namespace qanto::broker::testing
