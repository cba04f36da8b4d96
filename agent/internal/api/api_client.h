#pragma once

// The plain JSON client of an agent's API or the element registry: a base
// address, the waits for the API to come up, and the one request routine
// that every call goes through. Each call is a single attempt: no retries,
// no caching, no state kept between calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/internal/utils/httpclient/http_client.h"
#include "agent/internal/utils/json/json.h"
#include "common/result.h"

namespace qanto::api {

// The error of every answer with status 404, returned as this very value and
// never wrapped, so that callers can fall back to another path.
const Error& errAPINotFound();
// True only for errAPINotFound itself, not for an error that wraps it.
bool IsErrorAPINotFound(const Error& err);

// Header names to values; each replaces any earlier value of its name.
using Headers = std::map<std::string, std::string>;

class ApiClient {
 public:
  // `base_url` is scheme, host and port with no trailing "/", as in
  // "http://localhost:3001"; request paths are appended to it as they are.
  explicit ApiClient(std::string base_url, std::shared_ptr<const utils::httpclient::HttpClient> http = nullptr);

  const std::string& baseURL() const { return base_url_; }
  const utils::httpclient::HttpClient& http() const { return *http_; }

  // Waits as long as it takes for the API to answer (waitWithBackoff); the
  // wait ends early only when `sleep` is cut short.
  static ApiClient WaitForNewClient(const std::string& server_address,
                                    const std::function<bool(std::chrono::milliseconds)>& sleep);

 private:
  std::string base_url_;
  std::shared_ptr<const utils::httpclient::HttpClient> http_;
};

// The bounded wait (10 tries), not fatal: "unable to connect to api".
Result<ApiClient> NewApiClient(const std::string& server_address);
// The bounded wait (10 tries), fatal: when the API never answers, the
// clean-up jobs run and the process ends with status 1.
ApiClient MustStartApiClient(const std::string& server_address);

// The waiting state of one probe loop.
class Backoff {
 public:
  // Sleeps for the given time; false when the wait was cut short because
  // the application is shutting down.
  using Sleep = std::function<bool(std::chrono::milliseconds)>;

  // Sleeps on the application context, so that a shutdown ends the wait.
  static Sleep AppSleep();

  explicit Backoff(Sleep sleep = AppSleep()) : sleep_(std::move(sleep)) {}

  // Sleeps 0.5 s for tries 0 to 4, 1 s for 5 to 9 and 10 s from then on,
  // then counts one more try. False when the sleep was cut short.
  bool Wait();
  std::uint64_t GetTries() const { return tries_; }

 private:
  Sleep sleep_;
  std::uint64_t tries_ = 0;
};

// Probes GET "<server_address>/health" until any HTTP answer comes, at most
// `num_retries` times, sleeping 0.1 s first and Backoff::Wait after each
// failed try. When the tries are used up (or a shutdown cuts the wait
// short): with `must_start` the clean-up jobs run and the process ends with
// status 1; otherwise "unable to connect to api".
Result<void> waitForStart(const std::string& server_address, std::uint64_t num_retries, bool must_start,
                          const Backoff::Sleep& sleep = Backoff::AppSleep());

// Probes "<server_address>/health" until any HTTP answer comes, however long
// it takes; ends early only when a shutdown cuts a sleep short.
void waitWithBackoff(const std::string& server_address, const Backoff::Sleep& sleep = Backoff::AppSleep());

namespace detail {
// ApiClientRequestBytes after the request has been encoded.
Result<std::string> RequestJson(const ApiClient& client, std::string_view api_url, std::string_view method,
                                const std::string& json_text, const Headers& headers);
}  // namespace detail

// One request: `request` is encoded as JSON and sent as the body, or, for
// "GET", in the query parameter "input" unless it encodes to "" (the empty
// text, which every GET of the agent sends). Returns the answer body of a
// status below 400; errAPINotFound for 404; "request failed: ..." or
// "unmarshal failed: ... - raw response: ..." for other failing statuses.
template <typename Request>
Result<std::string> ApiClientRequestBytes(const ApiClient& client, std::string_view api_url, std::string_view method,
                                          const Request& request, const Headers& headers) {
  auto text = utils::json::Encode(request);
  if (!text) return text.error().Rewrap(fmt::format("cannot marshal payload: {}", text.error().message()));
  return detail::RequestJson(client, api_url, method, *text, headers);
}

// ApiClientRequestBytes with the answer read into a new Response; an empty
// answer body gives the zero-valued record.
template <typename Response, typename Request>
Result<Response> ApiClientRequest(const ApiClient& client, std::string_view api_url, std::string_view method,
                                  const Request& request, const Headers& headers) {
  auto body = ApiClientRequestBytes(client, api_url, method, request, headers);
  if (!body) return body.error();
  Response response{};
  if (!body->empty()) {
    if (auto r = utils::json::DecodeInto(*body, response); !r) return r.error();
  }
  return response;
}

// The record with no members: its JSON text is {}. Also the answer type of
// calls whose answer is not read.
struct EmptyRecord {};
QANTO_JSON_EMPTY_RECORD(EmptyRecord)

}  // namespace qanto::api
