/*
 * Turns error texts into Sentry envelopes and posts them over HTTP from one background thread.
 * CaptureError builds the envelope on the caller's thread and queues it; Send takes envelopes out
 * one by one, delivers them and wakes whoever waits in Flush. The queue, the in-flight count and
 * the stop flag are shared under one mutex, with one condition variable for both directions. With
 * an empty DSN no thread is started and errors are dropped.
 */
#include "agent/internal/sentry/sentry.h"

#include <random>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <fmt/chrono.h>

#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"
#include "agent/internal/utils/httpclient/http_client.h"

namespace qanto::sentry {

ClientOptions NewSentryClientOptions() {
  const auto& s = environment::Current();
  return {s.SentryDSN.Get(), s.SentryTracing.IsEnabled(), s.SentryTracingSampleRate.Get()};
}

std::string Dsn::EnvelopeUrl() const {
  std::string authority = port.empty() ? host : host + ":" + port;
  return fmt::format("{}://{}/api/{}/envelope/", scheme, authority, project_id);
}

// The project ID is what follows the last slash of the path: "/42" gives "42". A path that is
// empty or ends in a slash leaves nothing and is refused.
Result<Dsn> ParseDsn(const std::string& text) {
  auto url = boost::urls::parse_absolute_uri(text);
  if (!url) return Error::New("dsn: " + url.error().message(), ErrorCode::kInvalid);
  Dsn dsn;
  dsn.scheme = url->scheme();
  if (dsn.scheme != "http" && dsn.scheme != "https") {
    return Error::New("dsn: unsupported scheme", ErrorCode::kInvalid);
  }
  dsn.public_key = url->user();
  if (dsn.public_key.empty()) return Error::New("dsn: empty username", ErrorCode::kInvalid);
  dsn.host = url->host();
  if (dsn.host.empty()) return Error::New("dsn: empty host", ErrorCode::kInvalid);
  dsn.port = url->port();
  std::string path = url->path();
  auto slash = path.find_last_of('/');
  dsn.project_id = slash == std::string::npos ? path : path.substr(slash + 1);
  if (dsn.project_id.empty()) return Error::New("dsn: empty project id", ErrorCode::kInvalid);
  return dsn;
}

namespace {

// Each draw is padded to 16 hex digits, so the ID has 32 digits even for small numbers. The
// generator is per thread, so concurrent callers need no lock.
std::string EventId() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

std::string Envelope(const std::string& text) {
  std::string id = EventId();
  auto now = std::chrono::system_clock::now();
  boost::json::object header{{"event_id", id}, {"sent_at", fmt::format("{:%FT%TZ}", fmt::gmtime(std::chrono::system_clock::to_time_t(now)))}};
  boost::json::object event{
      {"event_id", id},
      {"timestamp", std::chrono::duration<double>(now.time_since_epoch()).count()},
      {"platform", "native"},
      {"level", "error"},
      {"exception", {{"values", boost::json::array{{{"type", "error"}, {"value", text}}}}}},
  };
  // Serialized before the item header, which has to state the body's length in bytes.
  std::string body = boost::json::serialize(event);
  boost::json::object item{{"type", "event"}, {"length", body.size()}};
  return boost::json::serialize(header) + "\n" + boost::json::serialize(item) + "\n" + body + "\n";
}

Result<void> Deliver(const Dsn& dsn, const std::string& envelope) {
  static const utils::httpclient::HttpClient http({std::chrono::seconds(10), std::chrono::seconds(10), 1 << 20, 3});
  auto res = http.Do({"POST",
                      dsn.EnvelopeUrl(),
                      {{"Content-Type", "application/x-sentry-envelope"},
                       {"X-Sentry-Auth", fmt::format("Sentry sentry_version=7, sentry_client=qanto-agent/1.0, sentry_key={}",
                                                     dsn.public_key)}},
                      envelope});
  if (!res) return res.error();
  // A refusal is logged and still counts as delivered; only a failed request is returned as an
  // error.
  if (res->status >= 300) log::Debug("error report refused", {{"status", res->status}});
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Client>> Client::Init(const ClientOptions& options) {
  if (options.dsn.empty()) return std::shared_ptr<Client>(new Client(std::nullopt));
  auto dsn = ParseDsn(options.dsn);
  if (!dsn) return dsn.error();
  return std::shared_ptr<Client>(new Client(std::move(*dsn)));
}

Client::Client(std::optional<Dsn> dsn) : dsn_(std::move(dsn)) {
  // Started last, when the members that Send uses exist.
  if (dsn_) worker_ = std::jthread([this] { Send(); });
}

Client::~Client() {
  {
    // Send leaves at its next check of the flag, even with events queued, so call Flush first to
    // have them sent. As the last member, worker_ is joined before the mutex and queue go.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Client::CaptureError(const std::string& text) {
  if (!dsn_) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Envelope(text));
  }
  // Wakes all, because Flush callers wait on the same variable and a single wake-up could reach
  // one of them instead of the worker.
  cv_.notify_all();
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return queue_.empty() && in_flight_ == 0; });
}

void Client::Send() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the removal, so Flush can't take an empty queue for finished
    // work.
    ++in_flight_;
    // Released during the request so that CaptureError never waits for the network.
    lock.unlock();
    if (auto sent = Deliver(*dsn_, envelope); !sent) {
      log::Debug("cannot send error report", {{"error", sent.error()}});
    }
    lock.lock();
    --in_flight_;
    cv_.notify_all();
  }
}

}  // namespace qanto::sentry
