#pragma once

// The error-reporting client: sends error events as envelopes to the
// service named by a DSN ("{scheme}://{key}@{host}[:port]/{project}").
// With an empty DSN it is off and reports nothing.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"

namespace qanto::sentry {

struct ClientOptions {
  std::string dsn;
  bool enable_tracing = false;
  double traces_sample_rate = 0.0;
};

// The options from the SentryDSN, SentryTracing and SentryTracingSampleRate
// settings.
ClientOptions NewSentryClientOptions();

struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;
  std::string port;
  std::string project_id;

  std::string EnvelopeUrl() const;
};

Result<Dsn> ParseDsn(const std::string& text);

class Client {
 public:
  // Fails when the DSN is set but does not parse.
  static Result<std::shared_ptr<Client>> Init(const ClientOptions& options);
  ~Client();

  bool enabled() const { return dsn_.has_value(); }
  // Queues an error event whose message is `text`.
  void CaptureError(const std::string& text);
  // Waits until queued events are sent or `timeout` passes; true when sent.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  explicit Client(std::optional<Dsn> dsn);
  void Send();

  std::optional<Dsn> dsn_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  int in_flight_ = 0;
  bool stopping_ = false;
  std::jthread worker_;
};

}  // namespace qanto::sentry
