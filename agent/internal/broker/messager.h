#pragma once

// The MQTT client as the rest of the agent sees it, and the completion
// token that each of its operations returns.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qanto::broker {

// The completion of one MQTT operation. It may be waited for with a
// time-out and tells the operation's error once it has failed.
class Token {
 public:
  virtual ~Token() = default;
  // Waits at most `timeout`; true when the operation has completed by then
  // (successfully or not).
  virtual bool WaitFor(std::chrono::milliseconds timeout) = 0;
  // The operation's error; none while it runs or once it succeeded.
  virtual std::optional<Error> Err() const = 0;
};

using TokenPtr = std::shared_ptr<Token>;

// A token that has already completed, with or without an error: the answer
// of an operation that could not even be sent.
TokenPtr CompletedToken(std::optional<Error> error = std::nullopt);

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

class Messager;

// Called for each message on a subscription, with the client that received
// it.
using MessageHandler = std::function<void(Messager& client, const Message& message)>;

class Messager {
 public:
  virtual ~Messager() = default;
  virtual TokenPtr Publish(std::string_view topic, int qos, bool retained, std::string_view payload) = 0;
  virtual TokenPtr Subscribe(std::string_view filter, int qos, MessageHandler handler) = 0;
  // As Subscribe, but the subscription's messages are handled one at a
  // time, in the order they arrive, even by a client that spreads other
  // messages over workers. A client that handles every message in order
  // needs nothing more than Subscribe.
  virtual TokenPtr SubscribeOrdered(std::string_view filter, int qos, MessageHandler handler) {
    return Subscribe(filter, qos, std::move(handler));
  }
  virtual TokenPtr Unsubscribe(const std::vector<std::string>& filters) = 0;
};

// Waits at most 2 seconds for the operation. A failed operation is logged
// ("Failed token") and its error returned; one that has not completed in
// time is logged ("Timed out waiting for token") and gives "timed out
// waiting for token". The operation itself is not cancelled.
Result<void> HandleToken(const TokenPtr& token, std::string_view label);
// The same with a wait of at most `timeout`.
Result<void> HandleTokenFor(const TokenPtr& token, std::string_view label, std::chrono::milliseconds timeout);

// True when the topic matches the filter, with the wildcards "+" (one level)
// and "#" (the rest).
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace qanto::broker
