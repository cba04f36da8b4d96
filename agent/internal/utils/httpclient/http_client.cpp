/*
 * Sends HTTP and HTTPS requests and gives back the answer, either collected in memory or passed
 * piece by piece to a handler. Each request is parsed into a target and run as a coroutine on an
 * event loop of its own, which the calling thread drives until the exchange ends or a context
 * stops it. The loop and the connection are not reused. Redirects are followed in a layer above
 * the single exchange, which rewrites the URL, method, body and credentials for the next one.
 */
#include "agent/internal/utils/httpclient/http_client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

namespace qanto::utils::httpclient {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so failures are handled where they occur.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Target {
  bool tls = false;
  std::string host;         // for the name lookup, without brackets
  std::string port;
  std::string host_header;  // host and port as the URL gives them
  std::string path;         // path and query, at least "/"
  bool host_is_ip = false;
};

// Splits an absolute URL into what the connection and the request line need. A host h with
// ":8080/a?b=1" gives port "8080", host_header "h:8080" and path "/a?b=1"; a query without a path
// becomes "/?b=1". A fragment is left out, as it is not sent to servers.
Result<Target> ParseTarget(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Errorf(ErrorCode::kInvalid, "invalid URL: {}", parsed.error().message());
  const auto& u = *parsed;
  Target t;
  if (u.scheme_id() == boost::urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return Errorf(ErrorCode::kInvalid, "unsupported protocol scheme \"{}\"", std::string_view(u.scheme()));
  }
  t.host = u.host_address();
  if (t.host.empty()) return Error::New("no host in request URL", ErrorCode::kInvalid);
  t.host_is_ip = u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6;
  // A colon with nothing after it counts as no port and gets the scheme's default.
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) {
    t.path += '?';
    t.path += u.encoded_query();
  }
  return t;
}

// Used in error texts: "POST" becomes "Post".
std::string GoMethodName(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    out += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                    : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return out;
}

// One request and its answer over one connection. It holds references to its inputs, so they must
// outlive the coroutine. A step that fails before there is an answer sets `failure` and yields no
// response; once the head has been read, trouble goes into the response's body_error instead.
struct Exchange {
  const HttpClientOptions& options;
  const Target& target;
  const http::request<http::string_body>& request;
  ssl::context* tls;
  // Set: the answer goes to it as it arrives, not into the response.
  const HttpStreamHandler* handler;

  // Why a step failed, as the error text shows it.
  std::string failure;

  // `tcp` is the connection beneath `stream`, or the same object without TLS; timeouts are set
  // there. The buffer may already hold the start of the body afterwards, so the body reads must go
  // on with the same buffer and parser.
  template <typename Stream, typename Parser>
  asio::awaitable<bool> ReadHead(Stream& stream, beast::tcp_stream& tcp, beast::flat_buffer& buffer, Parser& parser) {
    tcp.expires_after(options.idle_timeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    if (ec) failure = ec == http::error::end_of_stream ? "EOF" : fmt::format("read: {}", ec.message());
    co_return !ec;
  }

  template <typename Message>
  static void CopyHead(const Message& message, HttpResponse& response) {
    response.status = message.result_int();
    // Repeated fields, such as several Set-Cookie lines, stay separate entries in the order
    // received.
    for (const auto& field : message) {
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
  }

  template <typename Stream>
  asio::awaitable<std::optional<HttpResponse>> Talk(Stream& stream, beast::tcp_stream& tcp) {
    tcp.expires_after(options.idle_timeout);
    auto [write_ec, written] = co_await http::async_write(stream, request, kAwait);
    if (write_ec) {
      failure = fmt::format("write: {}", write_ec.message());
      co_return std::nullopt;
    }
    beast::flat_buffer buffer;
    if (handler != nullptr) co_return co_await Relay(stream, tcp, buffer);
    http::response_parser<http::string_body> parser;
    parser.body_limit(options.max_body_bytes);
    // The answer to a HEAD names a length but has no body.
    parser.skip(request.method() == http::verb::head);
    if (!co_await ReadHead(stream, tcp, buffer, parser)) co_return std::nullopt;
    HttpResponse response;
    // The idle timeout restarts before each read, so a long answer may take longer than it in
    // total as long as data keeps coming. A failure part way keeps the status, the headers and the
    // body read so far.
    while (!parser.is_done()) {
      tcp.expires_after(options.idle_timeout);
      auto [body_ec, n] = co_await http::async_read_some(stream, buffer, parser, kAwait);
      if (body_ec) {
        response.body_error = Errorf("cannot read answer body: {}", body_ec.message());
        break;
      }
    }
    CopyHead(parser.get(), response);
    response.body = std::move(parser.get().body());
    co_return response;
  }

  // The answer's head, then its body piece by piece, to the handler; the
  // response carries the head and how the body ended.
  template <typename Stream>
  asio::awaitable<std::optional<HttpResponse>> Relay(Stream& stream, beast::tcp_stream& tcp,
                                                     beast::flat_buffer& buffer) {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    // The answer to a HEAD names a length but has no body.
    parser.skip(request.method() == http::verb::head);
    if (!co_await ReadHead(stream, tcp, buffer, parser)) co_return std::nullopt;
    HttpResponse response;
    CopyHead(parser.get(), response);
    if (!handler->on_head(response.status, response.headers)) {
      response.body_error = Error::New("stopped by the reader");
      co_return response;
    }
    char piece[64 * 1024];
    while (!parser.is_done()) {
      // The parser advances this pointer and lowers the size as it fills the piece, so both must
      // be set again for each read.
      parser.get().body().data = piece;
      parser.get().body().size = sizeof piece;
      tcp.expires_after(options.idle_timeout);
      auto [body_ec, n] = co_await http::async_read_some(stream, buffer, parser, kAwait);
      // need_buffer means that the piece is full, not that reading failed.
      if (body_ec && body_ec != http::error::need_buffer) {
        response.body_error = Errorf("cannot read answer body: {}", body_ec.message());
        break;
      }
      // The size now tells the room left: of 65536 bytes with 1000 left, 64536 arrived. The
      // handler's view points into the piece and is overwritten by the next read, so a handler
      // must copy what it keeps.
      size_t got = sizeof piece - parser.get().body().size;
      if (got > 0 && !handler->on_body(std::string_view(piece, got))) {
        response.body_error = Error::New("stopped by the reader");
        break;
      }
    }
    co_return response;
  }

  // Looks up the host, connects, does the TLS handshake when needed, and then hands over to Talk.
  asio::awaitable<std::optional<HttpResponse>> Run() {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    beast::tcp_stream tcp_stream(executor);
    // The deadline is fixed here, so time spent on the lookup is taken from the connect: with 10 s
    // set and 4 s used, 6 s remain. The handshake later gets a fresh period.
    tcp_stream.expires_after(options.connect_timeout);
    auto [resolve_ec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kAwait);
    if (resolve_ec) {
      failure = fmt::format("dial tcp: lookup {}: {}", target.host, resolve_ec.message());
      co_return std::nullopt;
    }
    auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, kAwait);
    if (connect_ec) {
      failure = fmt::format("dial tcp {}:{}: connect: {}", target.host, target.port, connect_ec.message());
      co_return std::nullopt;
    }
    if (!target.tls) {
      auto response = co_await Talk(tcp_stream, tcp_stream);
      // The outcome is already settled, so an error while shutting down is dropped.
      beast::error_code ignored;
      tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return response;
    }
    ssl::stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), *tls);
    // Server name indication carries host names, not IP literals. It must be set before the
    // handshake, where the server uses it to pick its certificate.
    if (!target.host_is_ip) SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str());
    tls_stream.set_verify_mode(ssl::verify_peer);
    tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
    beast::get_lowest_layer(tls_stream).expires_after(options.connect_timeout);
    auto [handshake_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kAwait);
    if (handshake_ec) {
      failure = fmt::format("tls: {}", handshake_ec.message());
      co_return std::nullopt;
    }
    auto response = co_await Talk(tls_stream, beast::get_lowest_layer(tls_stream));
    beast::error_code ignored;
    beast::get_lowest_layer(tls_stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return response;
  }
};

// Other 3xx answers, such as 304, go back to the caller as they are.
bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that vouch for the sender: the API client's user and signature,
// the identity of a user acting through this agent, and the standard ones.
constexpr std::string_view kCredentialHeaders[] = {"X-User-Id", "x-signature", "x-identity", "Authorization",
                                                   "Cookie"};

// Whether two URLs share scheme, host and port (the default port of the
// scheme when none is given).
bool SameOrigin(std::string_view a, std::string_view b) {
  // A missing port and an explicit 443 match under https. A URL that does not parse matches
  // nothing, so credentials are dropped in that case.
  auto first = ParseTarget(a);
  auto second = ParseTarget(b);
  return first && second && first->tls == second->tls && beast::iequals(first->host, second->host) &&
         first->port == second->port;
}

void DropCredentials(HeaderList& headers) {
  std::erase_if(headers, [](const auto& header) {
    return std::any_of(std::begin(kCredentialHeaders), std::end(kCredentialHeaders),
                       [&](std::string_view name) { return beast::iequals(header.first, name); });
  });
}

// Gives the first match, ignoring case. The pointer is into `headers` and lasts as long as that
// list stays unchanged.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

// The first letter and each letter after a hyphen become upper case, the rest lower: "x-USER-id"
// gives "X-User-Id".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Escapes by byte, so a slash cannot split the segment and UTF-8 text gets one escape per byte: "a
// b/c" becomes "a%20b%2Fc".
std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

HttpClient::HttpClient(HttpClientOptions options) : options_(options) {}
HttpClient::~HttpClient() = default;

// Built on first use and then shared by the client's requests; the lock keeps two threads from
// building it at once. The client owns it, so the pointer must not outlive the client. A failed
// load stores nothing, and the next call tries again.
Result<ssl::context*> HttpClient::TlsContext() const {
  std::lock_guard lock(tls_mutex_);
  if (!tls_) {
    auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return Errorf("cannot load the system's certificates: {}", ec.message());
    ctx->set_verify_mode(ssl::verify_peer);
    tls_ = std::move(ctx);
  }
  return tls_.get();
}

// Performs one exchange and blocks until it ends. Any status, redirects and 404 or 500 included,
// counts as an answer; an error means there was none. A body cut short still returns a response,
// with body_error set.
Result<HttpResponse> HttpClient::DoOnce(const HttpRequest& request, const HttpStreamHandler* handler,
                                        const Context* ctx) const {
  auto fail = [&](std::string_view why) {
    return Errorf("{} \"{}\": {}", GoMethodName(request.method), request.url, why);
  };
  auto target = ParseTarget(request.url);
  if (!target) return fail(target.error().message());
  ssl::context* tls = nullptr;
  if (target->tls) {
    auto ctx = TlsContext();
    if (!ctx) return fail(ctx.error().message());
    tls = *ctx;
  }

  http::request<http::string_body> message;
  message.method_string(request.method);
  message.target(target->path);
  message.version(11);
  message.set(http::field::host, target->host_header);
  message.set(http::field::user_agent, "qanto-agent");
  // `set` replaces a field of the same name, so the caller can override Host and User-Agent, and
  // of repeated names the last one wins.
  for (const auto& [name, value] : request.headers) message.set(name, value);
  if (request.body) {
    message.body() = *request.body;
    // Needs the body in place, since it derives the length header from it.
    message.prepare_payload();
  }

  // Declared before the loop so that it is destroyed after it: a stopped loop destroys the
  // suspended coroutine, which still refers to this object.
  Exchange exchange{options_, *target, message, tls, handler, {}};
  asio::io_context io;
  auto future = asio::co_spawn(io, exchange.Run(), asio::use_future);
  if (ctx != nullptr) {
    // The context ends the exchange by stopping its loop; the exchange's
    // pending work goes with the loop. The stopper outlives this call in
    // the callback, so a callback running late finds no loop to stop.
    struct Stopper {
      std::mutex mutex;
      asio::io_context* io = nullptr;
    };
    auto stopper = std::make_shared<Stopper>();
    stopper->io = &io;
    auto id = ctx->OnDone([stopper] {
      std::lock_guard lock(stopper->mutex);
      if (stopper->io != nullptr) stopper->io->stop();
    });
    io.run();
    ctx->RemoveOnDone(id);
    {
      // Taking the lock waits for a callback that is just calling stop, so the loop cannot be
      // destroyed under it.
      std::lock_guard lock(stopper->mutex);
      stopper->io = nullptr;
    }
    // An exchange that finished is returned even if the context ended at the same moment. A future
    // that is not ready means the loop was stopped early, and get would then wait forever.
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      auto why = ctx->Err();
      return fail(why ? why->message() : "stopped");
    }
  } else {
    io.run();
  }
  std::optional<HttpResponse> response;
  try {
    response = future.get();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!response) return fail(exchange.failure);
  return std::move(*response);
}

// Redirects are not followed here: the handler gets the 3xx head like any other. A broken body, or
// a handler that stopped, becomes an error, whereas Do leaves it in the response.
Result<void> HttpClient::Stream(const HttpRequest& request, const HttpStreamHandler& handler) const {
  auto response = DoOnce(request, &handler);
  if (!response) return response.error();
  if (response->body_error) return *response->body_error;
  return Ok();
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) const { return DoRedirected(request, nullptr); }

Result<HttpResponse> HttpClient::Do(const HttpRequest& request, const Context& ctx) const {
  return DoRedirected(request, &ctx);
}

// Repeats DoOnce until the answer is final. `redirects` counts those already followed: with a
// limit of 2, three requests may go out, and a third redirect is an error. A redirect without a
// Location is returned as it is. The context, if given, applies to each exchange.
Result<HttpResponse> HttpClient::DoRedirected(const HttpRequest& request, const Context* ctx) const {
  HttpRequest current = request;
  for (int redirects = 0;; ++redirects) {
    auto response = DoOnce(current, nullptr, ctx);
    if (!response || !options_.follow_redirects || !IsRedirect(response->status)) return response;
    const std::string* location = FindHeader(response->headers, "Location");
    if (location == nullptr) return response;
    if (redirects >= options_.max_redirects) {
      return Errorf("{} \"{}\": stopped after {} redirects", GoMethodName(request.method), location->c_str(),
                    options_.max_redirects);
    }
    auto base = boost::urls::parse_uri(current.url);
    // Location may be relative; it is resolved against the URL just requested, not the first one.
    auto ref = boost::urls::parse_uri_reference(*location);
    if (!base || !ref) {
      return Errorf("{} \"{}\": failed to parse Location header \"{}\"", GoMethodName(request.method), current.url,
                    *location);
    }
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r) {
      return Errorf("{} \"{}\": failed to resolve Location header \"{}\"", GoMethodName(request.method), current.url,
                    *location);
    }
    std::string next_url(next.buffer());
    // Credentials go to their own origin only; once dropped they stay so,
    // also when a later redirect leads back.
    if (!SameOrigin(current.url, next_url)) DropCredentials(current.headers);
    current.url = std::move(next_url);
    // 301 and 302 after a POST, and every 303, continue as a GET without
    // body; 307 and 308 repeat the request as it was.
    unsigned status = response->status;
    // This covers every method besides GET and HEAD, so a PUT answered with 302 also goes on as
    // GET. A HEAD stays a HEAD, even after 303.
    if (status == 303 || ((status == 301 || status == 302) && current.method != "GET" && current.method != "HEAD")) {
      if (current.method != "HEAD") current.method = "GET";
      current.body.reset();
    }
  }
}

}  // namespace qanto::utils::httpclient
