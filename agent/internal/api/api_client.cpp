/*
 * Waits for an HTTP server to come up and sends it single JSON requests. The wait loops share a
 * health probe and a Backoff, which counts the tries and picks the pause between them; afterwards
 * the same address becomes the base of an ApiClient. RequestJson joins that base with a path,
 * places the JSON text in the query for GET or in the body otherwise, and turns the answer's
 * status into a body or an error.
 */
#include "agent/internal/api/api_client.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>

#include "agent/internal/api/format.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/utils/json/go_print.h"

namespace qanto::api {
namespace {
namespace httpclient = utils::httpclient;

using namespace std::chrono_literals;

constexpr std::uint64_t kStartRetries = 10;

// Go-style query escaping: letters, digits and -_.~ stay, a blank becomes
// "+", every other byte %XX.
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would index outside kHex and is not valid for
  // isalnum. UTF-8 text goes byte by byte, so é (C3 A9) becomes %C3%A9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The query with "input" set to `input` (when given), every parameter
// written back encoded, sorted by name.
std::string RewriteQuery(const boost::urls::url_view& url, const std::optional<std::string>& input) {
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& param : url.params()) {
    params[std::string(param.key)].push_back(param.has_value ? std::string(param.value) : std::string());
  }
  // Assignment replaces all earlier values of "input" instead of adding one. With input {"k":1},
  // the query b=2&a=1 becomes a=1&b=2&input=%7B%22k%22%3A1%7D. Repeated names keep their values in
  // the order they came.
  if (input) params["input"] = {*input};
  std::string out;
  for (const auto& [key, values] : params) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

// The status is not looked at, so even a 500 answer means the server is up.
bool Probe(const httpclient::HttpClient& http, const std::string& server_address) {
  auto response = http.Do(httpclient::HttpRequest{"GET", server_address + "/health", {}, std::nullopt});
  return bool(response);
}

}  // namespace

const Error& errAPINotFound() {
  static const Error kNotFound = Error::Sentinel("API Not Found", ErrorCode::kNotFound);
  return kNotFound;
}

bool IsErrorAPINotFound(const Error& err) { return err.cause() == nullptr && err.Is(errAPINotFound()); }

ApiClient::ApiClient(std::string base_url, std::shared_ptr<const httpclient::HttpClient> http)
    : base_url_(std::move(base_url)),
      http_(http ? std::move(http) : std::make_shared<const httpclient::HttpClient>()) {}

Backoff::Sleep Backoff::AppSleep() {
  return [](std::chrono::milliseconds d) { return !cleanup::GetAppContext().WaitFor(d); };
}

bool Backoff::Wait() {
  // The delay depends on the count before this try is added. Ten waits from zero take 5 × 0.5 s +
  // 5 × 1 s = 7.5 s.
  auto d = tries_ < 5 ? 500ms : tries_ < 10 ? 1000ms : 10000ms;
  bool slept = sleep_(d);
  ++tries_;
  return slept;
}

Result<void> waitForStart(const std::string& server_address, std::uint64_t num_retries, bool must_start,
                          const Backoff::Sleep& sleep) {
  log::Info("Waiting for connection to api", {{"serverAddress", server_address}});
  httpclient::HttpClient http;
  Backoff backoff(sleep);
  bool waiting = sleep(100ms);
  // A wait follows the last failed probe too, so 10 tries mean 10 probes and 7.6 s of sleep before
  // giving up. With `num_retries` zero no probe is made.
  while (waiting && backoff.GetTries() < num_retries) {
    if (Probe(http, server_address)) {
      log::Info("connected to api", {{"serverAddress", server_address}});
      return Ok();
    }
    waiting = backoff.Wait();
  }
  if (must_start) {
    cleanup::Complete();
    cleanup::Exit(1);
  }
  return Error::New("unable to connect to api");
}

void waitWithBackoff(const std::string& server_address, const Backoff::Sleep& sleep) {
  log::Info("Waiting indefinitely for connection to api", {{"serverAddress", server_address}});
  httpclient::HttpClient http;
  Backoff backoff(sleep);
  if (!sleep(100ms)) return;
  for (;;) {
    std::uint64_t tries = backoff.GetTries();
    // Logs tries 0 to 4, then 10, 20, 30 and so on, to keep a long outage from filling the log.
    if (tries < 5 || tries % 10 == 0) {
      log::Info("Trying connection to control-api", {{"serverAddress", server_address}, {"retries", tries}});
    }
    if (Probe(http, server_address)) break;
    if (!backoff.Wait()) return;
  }
  log::Info("Connected to control-api", {{"serverAddress", server_address}, {"retries", backoff.GetTries()}});
}

Result<ApiClient> NewApiClient(const std::string& server_address) {
  if (auto r = waitForStart(server_address, kStartRetries, false); !r) return r.error();
  return ApiClient(server_address);
}

ApiClient MustStartApiClient(const std::string& server_address) {
  (void)waitForStart(server_address, kStartRetries, true);
  return ApiClient(server_address);
}

ApiClient ApiClient::WaitForNewClient(const std::string& server_address,
                                     const std::function<bool(std::chrono::milliseconds)>& sleep) {
  waitWithBackoff(server_address, sleep);
  return ApiClient(server_address);
}

namespace detail {

Result<std::string> RequestJson(const ApiClient& client, std::string_view api_url, std::string_view method,
                                const std::string& json_text, const Headers& headers) {
  std::string full = client.baseURL() + std::string(api_url);
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) {
    log::Error("failed to parse URL", {{"url", api_url}, {"error", parsed.error().message()}});
    return Errorf(ErrorCode::kInvalid, "cannot parse url {}: {}", api_url, parsed.error().message());
  }
  // `parsed` only views the text of `full`; this copy owns its text, so its query can be changed.
  boost::urls::url url(*parsed);

  httpclient::HttpRequest request;
  request.method = std::string(method);
  if (method == "GET") {
    std::optional<std::string> input;
    if (json_text != "\"\"") input = json_text;
    std::string query = RewriteQuery(url, input);
    // Removing the query also drops the "?", which setting an empty query would leave behind.
    if (query.empty()) {
      url.remove_query();
    } else {
      url.set_encoded_query(query);
    }
  } else {
    request.body = json_text;
  }
  request.url = std::string(url.buffer());

  // Header names are case-insensitive; later entries replace earlier ones.
  std::map<std::string, std::string> canonical;
  canonical["Content-Type"] = "application/json";
  // `headers` can hold two spellings of one name. Upper case sorts first, so x-user-id wins over
  // X-User-Id. A caller's content type replaces the default above.
  for (const auto& [name, value] : headers) canonical[httpclient::CanonicalHeaderKey(name)] = value;
  for (auto& [name, value] : canonical) request.headers.emplace_back(name, value);

  auto response = client.http().Do(request);
  if (!response) return response.error().Rewrap(fmt::format("cannot perform request: {}", response.error().message()));
  // Checked before the status, so a body that broke off fails the call even with status 200.
  if (response->body_error) {
    log::Error("failed to read response body", {{"error", *response->body_error}});
    return *response->body_error;
  }
  if (response->status < 400) return std::move(response->body);
  // Must come before the decoding below, so that a 404 gives the bare sentinel whatever its body
  // holds.
  if (response->status == 404) return errAPINotFound();

  // Other failing statuses are expected to carry a JSON object; a 502 with an HTML page ends as
  // "unmarshal failed" with the raw text.
  auto decoded = utils::json::Decode<boost::json::object>(response->body);
  if (!decoded) {
    return Errorf("unmarshal failed: {} - raw response: {}", decoded.error().message(), response->body);
  }
  return Errorf("request failed: {}", utils::json::FormatGoValue(*decoded));
}

}  // namespace detail
}  // namespace qanto::api
