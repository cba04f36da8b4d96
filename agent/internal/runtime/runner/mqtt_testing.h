#pragma once

// For tests: an MQTT client that records what is sent through it and hands
// messages to the handlers subscribed on matching filters, and a control
// server stand-in that records stored exceptions.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/internal/broker/messager.h"
#include "agent/internal/runtime/runner/element_mqtt.h"

namespace qanto::runtime::runner::testing {

class RecordingMessager : public broker::Messager {
 public:
  broker::TokenPtr Publish(std::string_view topic, int qos, bool retained, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    published_.push_back({std::string(topic), std::string(payload), qos, retained});
    return broker::CompletedToken(publish_error);
  }
  broker::TokenPtr Subscribe(std::string_view filter, int qos, broker::MessageHandler handler) override {
    std::lock_guard lock(mutex_);
    subscriptions_.push_back({std::string(filter), qos, std::move(handler)});
    return broker::CompletedToken();
  }
  broker::TokenPtr Unsubscribe(const std::vector<std::string>& filters) override {
    std::lock_guard lock(mutex_);
    for (const auto& f : filters) {
      unsubscribed_.push_back(f);
      std::erase_if(subscriptions_, [&](const Subscription& s) { return s.filter == f; });
    }
    return broker::CompletedToken();
  }

  // Calls every handler whose filter matches, as the broker would.
  void Deliver(const std::string& topic, const std::string& payload) {
    std::vector<broker::MessageHandler> handlers;
    {
      std::lock_guard lock(mutex_);
      for (const auto& s : subscriptions_) {
        if (broker::TopicMatches(s.filter, topic)) handlers.push_back(s.handler);
      }
    }
    for (auto& h : handlers) h(*this, broker::Message{topic, payload, 2, false});
  }

  std::vector<broker::Message> Published() const {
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

 private:
  struct Subscription {
    std::string filter;
    int qos;
    broker::MessageHandler handler;
  };
  mutable std::mutex mutex_;
  std::vector<broker::Message> published_;
  std::vector<Subscription> subscriptions_;
  std::vector<std::string> unsubscribed_;
};

struct StoredException {
  std::string deployment_id;
  std::string element_key;
  std::string stack_trace;
};

class RecordingExceptions : public createElementException {
 public:
  Result<api::model::ElementException> CreateElementException(const std::string& deployment_id,
                                                              const std::string& element_key,
                                                              const std::string& stack_trace) const override {
    std::lock_guard lock(mutex_);
    stored_.push_back({deployment_id, element_key, stack_trace});
    if (fail) return Error::New("server said no");
    return api::model::ElementException{deployment_id, element_key, {}, stack_trace};
  }
  std::vector<StoredException> Stored() const {
    std::lock_guard lock(mutex_);
    return stored_;
  }

  bool fail = false;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<StoredException> stored_;
};

}  // namespace qanto::runtime::runner::testing
