#pragma once

// A small blocking HTTP/1.1 client over Boost.Beast: plain HTTP and HTTPS
// (certificates checked against the system's trust store and the host
// name), redirects followed (credential headers only within the first
// request's scheme, host and port), the whole answer read into memory.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/internal/core/context.h"
#include "common/result.h"

namespace boost::asio::ssl {
class context;
}

namespace qanto::utils::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  // An absolute http or https URL.
  std::string url;
  // Sent as given, after Host, in this order.
  HeaderList headers;
  // Sent with a Content-Length unless it is absent.
  std::optional<std::string> body;
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  // Set when the status line and headers arrived but the body could not be
  // read whole; `body` then holds what arrived.
  std::optional<Error> body_error;
};

struct HttpClientOptions {
  // Bounds on a connection attempt (name lookup, connect, TLS handshake) and
  // on any silence of the peer while a request is written or its answer
  // read. A slow answer that keeps arriving is never cut off.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
  // The largest answer body read; a larger one is a read error.
  std::uint64_t max_body_bytes = std::uint64_t{1} << 30;
  int max_redirects = 10;
  // Off: a redirect is the answer, as it came (for a proxy).
  bool follow_redirects = true;
};

// The reader of a streamed answer: the status and headers once, then each
// piece of the body as it arrives. Either returning false ends the exchange.
struct HttpStreamHandler {
  std::function<bool(unsigned status, const HeaderList& headers)> on_head;
  std::function<bool(std::string_view piece)> on_body;
};

// Safe to use from any number of threads at once; each request opens its
// own connection.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the answer. An error means no HTTP answer
  // came (bad URL, name not found, refused, reset, time-out); its text is
  // `<Method> "<url>": <reason>`.
  Result<HttpResponse> Do(const HttpRequest& request) const;
  // The same, given up as soon as `ctx` ends (its deadline passes or it is
  // cancelled); the error then is `<Method> "<url>": <ctx's error text>`.
  Result<HttpResponse> Do(const HttpRequest& request, const Context& ctx) const;

  // Sends the request and hands the answer on as it arrives, in pieces of
  // at most 64 KiB and with no bound on its length; redirects are answers
  // here. An error before `on_head` ran is one of Do's; after it, the body
  // could not be read whole ("cannot read answer body: ...") or a handler
  // ended the exchange ("stopped by the reader").
  Result<void> Stream(const HttpRequest& request, const HttpStreamHandler& handler) const;

 private:
  Result<HttpResponse> DoOnce(const HttpRequest& request, const HttpStreamHandler* handler,
                              const Context* ctx = nullptr) const;
  Result<HttpResponse> DoRedirected(const HttpRequest& request, const Context* ctx) const;
  Result<boost::asio::ssl::context*> TlsContext() const;

  HttpClientOptions options_;
  mutable std::mutex tls_mutex_;
  mutable std::unique_ptr<boost::asio::ssl::context> tls_;
};

// The canonical form of a header name: "x-user-id" -> "X-User-Id".
std::string CanonicalHeaderKey(std::string_view name);

// A value as one segment of a URL path: every byte but letters, digits and
// "-._~" percent-encoded, so that an ID can add no segment, query or
// fragment to the path it is put in.
std::string PathSegment(std::string_view text);

}  // namespace qanto::utils::httpclient
