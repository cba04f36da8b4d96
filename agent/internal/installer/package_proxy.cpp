/*
 * Forwards each HTTP request it accepts to one of three upstream servers, chosen by path prefix.
 * One thread accepts connections and gives each its own thread, which reads requests in turn and
 * passes them to Handle. Index pages are read whole, decoded and have their links changed, while
 * other answers are streamed through in pieces. Stop sets a shared flag, wakes the accept thread
 * through a pipe, shuts the open sockets and joins the threads. The function that NewPackageProxy
 * returns owns the proxy, so the proxy lives as long as a copy of it does.
 */
#include "agent/internal/installer/package_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "agent/internal/utils/httpclient/http_client.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"

namespace qanto::installer {
namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The largest request the proxy reads; package tools send bare GETs.
constexpr std::uint64_t kMaxRequestBody = 16 << 20;
// Written out on its own, so it has to be changed together with kProxyPort and kProxyIndexAddress
// in the header.
constexpr const char* kProxyPackages = "http://localhost:3003/packages";

// One upstream, from its base address.
struct Target {
  // Login details in the address are not kept: only the scheme, host and port go in here.
  std::string origin;  // scheme://host[:port]
  std::string path;
  std::string query;
};

Result<Target> ParseTarget(const std::string& address) {
  auto url = boost::urls::parse_uri(address);
  if (!url) return Errorf("parse \"{}\": {}", address, url.error().message());
  if (url->scheme() != "http" && url->scheme() != "https") {
    return Errorf("parse \"{}\": unsupported scheme {}", address, std::string(url->scheme()));
  }
  return Target{std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port()),
                std::string(url->encoded_path()), std::string(url->encoded_query())};
}

// a and b with exactly one "/" between them.
std::string JoinPaths(std::string_view a, std::string_view b) {
  // "/pypi/" with "/simple/" gives "/pypi/simple/", and so does "/pypi" with "/simple/". An empty
  // base path adds nothing, because the request path brings its own slash.
  bool slash_a = a.ends_with('/');
  bool slash_b = b.starts_with('/');
  if (slash_a && slash_b) return std::string(a) + std::string(b.substr(1));
  if (!slash_a && !slash_b) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// The outgoing address for an incoming request target.
std::string Rewrite(const Target& target, std::string_view request_target) {
  std::string_view path = request_target;
  std::string_view query;
  // Only the first "?" splits the target; a later one stays part of the query.
  if (auto q = request_target.find('?'); q != std::string_view::npos) {
    path = request_target.substr(0, q);
    query = request_target.substr(q + 1);
  }
  std::string url = target.origin + JoinPaths(target.path, path);
  // The base address's query goes first. With base path "/pypi", base query "tenant=a" and request
  // "/simple/numpy/?x=1", the result ends in "/pypi/simple/numpy/?tenant=a&x=1". When both queries
  // are empty no "?" is added.
  std::string joined = target.query;
  if (!joined.empty() && !query.empty()) joined += "&";
  joined += query;
  if (!joined.empty()) url += "?" + joined;
  return url;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative values, which a plain char above
    // 127 can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Headers that belong to one connection, not to the message.
bool IsHopByHop(std::string_view name, std::string_view connection) {
  // These are dropped whether or not the Connection header names them.
  for (const char* h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
                        "Te", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (EqualFold(name, h)) return true;
  }
  // And those the Connection header names.
  size_t start = 0;
  // The last token sets end to the size and start to one past it, which ends the loop. An empty
  // header makes one pass with an empty token and matches nothing.
  while (start <= connection.size()) {
    size_t end = connection.find(',', start);
    if (end == std::string_view::npos) end = connection.size();
    std::string_view token = connection.substr(start, end - start);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (!token.empty() && EqualFold(name, token)) return true;
    start = end + 1;
  }
  return false;
}

// The decoded content of a gzip body (one or more members).
Result<std::string> Gunzip(const std::string& body) {
  // Ten bytes is the length of the fixed gzip header, and 1f 8b are its first two bytes. Checking
  // them here gives empty and non-gzip bodies their own messages before zlib is set up.
  if (body.size() < 10 || static_cast<unsigned char>(body[0]) != 0x1f || static_cast<unsigned char>(body[1]) != 0x8b) {
    return Error::New(body.empty() ? "failed to create gzip reader: EOF"
                                   : "failed to create gzip reader: gzip: invalid header");
  }
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip wrapper rather than a zlib one.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::New("failed to create gzip reader: zlib");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // inflate lowers avail_out by what it wrote, so the difference is the number of new bytes in
    // buf.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Input left over after a member's end is taken as the next member. inflateReset leaves
      // next_in and avail_in alone, so decoding goes on where it stopped.
      if (zs.avail_in == 0) break;
      inflateReset(&zs);  // another member follows
      continue;
    }
    if (rc != Z_OK) break;
    // Input used up with room left in buf means the body ended inside a member. A full buf may
    // still have output waiting in zlib, so that case goes round again.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  inflateEnd(&zs);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_BUF_ERROR) return Error::New("unexpected EOF");
  return Errorf("gzip: {}", zs.msg != nullptr ? zs.msg : "invalid data");
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text matches at every position, so the loop below would never end.
  if (from.empty()) return;
  // The search goes on behind the inserted text, so a replacement that contains the search text is
  // not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Filled in by NewPackageProxy and const inside the proxy, so the connection threads read it
// without a lock.
struct Routes {
  Target index;
  Target files;
  Target registry;
  std::string files_packages;  // the file host's package address in index pages
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

class PackageProxy {
 public:
  // Redirects are not followed here but handed to the client, which then asks for the new place
  // itself. The one HTTP client serves all connection threads.
  explicit PackageProxy(Routes routes) : routes_(std::move(routes)), acceptor_(io_) {
    utils::httpclient::HttpClientOptions options;
    options.follow_redirects = false;
    client_ = std::make_unique<utils::httpclient::HttpClient>(options);
  }
  // Running Stop again after an explicit stop does nothing, because the flag is already set.
  ~PackageProxy() { Stop(); }

  // The host must be a literal IP address, since make_address looks up no names. Each later step
  // runs only if the one before it worked, so ec holds the first failure.
  Result<void> Listen(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return Errorf("listen tcp {}:{}: {}", host, port, ec.message());
    tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), ec);
    // Has to be set before bind. It lets a restarted proxy take the port while old connections are
    // still timing out.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Errorf("listen tcp {}:{}: bind: {}", host, port, ec.message());
    // The pipe must exist before the thread starts, because AcceptLoop polls its read end from the
    // first pass.
    if (::pipe(wake_) != 0) return Errorf("pipe: {}", std::strerror(errno));
    accept_thread_ = std::thread(&PackageProxy::AcceptLoop, this);
    return Ok();
  }

  void Stop() {
    // Only the first caller does the work; a later one returns at once, even if the first is still
    // joining threads.
    if (stopping_.exchange(true)) return;
    // The write end is still -1 when Listen failed before making the pipe or was not called.
    if (wake_[1] >= 0) {
      char byte = 0;
      while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
      }
    }
    // Joined before the list is taken, so no connection can be added behind Stop's back.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::list<Connection> connections;
    {
      std::lock_guard lock(mutex_);
      // A shutdown ends a read that is blocked in Serve, whereas the descriptor itself still
      // belongs to the socket object.
      for (auto& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
      // Splicing moves the list nodes without changing their addresses, so the references held by
      // the running threads stay valid. The joins then happen without the lock.
      connections.splice(connections.end(), connections_);
    }
    for (auto& c : connections) c.thread.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (int& fd : wake_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  // Kept in a std::list because its thread holds a reference to it, which must survive other
  // entries coming and going. The thread sets done without the mutex, hence the atomic.
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop() {
    while (true) {
      // Waiting on the pipe as well as the listener lets Stop end the wait; setting the flag alone
      // would not wake a blocked accept.
      pollfd fds[2] = {{acceptor_.native_handle(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(io_);
      acceptor_.accept(*socket, ec);
      if (ec) continue;
      std::lock_guard lock(mutex_);
      // Returning here drops the last reference to the new socket, which closes it.
      if (stopping_) return;
      // Threads of connections that have ended are joined as new ones come.
      connections_.remove_if([](Connection& c) {
        // done is the last thing a connection thread sets, so this join hardly waits.
        if (!c.done) return false;
        c.thread.join();
        return true;
      });
      // The entry is made first so that the thread can refer to its final address. The lock is
      // held until c.thread is set.
      auto& c = connections_.emplace_back();
      c.fd = socket->native_handle();
      c.thread = std::thread([this, socket, &c] {
        Serve(*socket);
        c.done = true;
      });
    }
  }

  void Serve(tcp::socket& socket) {
    // Outlives the single request because a read can already take in bytes of the next one.
    beast::flat_buffer buffer;
    while (!stopping_) {
      // A parser handles one message, so each request gets a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      // Covers a client that has closed, a malformed request and a body over the limit; the
      // connection ends without an answer.
      if (ec) return;
      Request request = parser.release();
      if (!Handle(socket, request) || !request.keep_alive()) break;
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  // Answers one request; false when the connection cannot carry another.
  bool Handle(tcp::socket& socket, const Request& request) {
    std::string_view path = request.target();
    path = path.substr(0, path.find('?'));
    std::string method(request.method_string());
    std::string url(request.target());
    const Target* target = &routes_.files;
    bool rewrite = false;
    // Tested before "/simple", which also matches these paths and would send them to the index.
    if (path.starts_with("/simple/corvane")) {
      log::Info("Proxying corvane request", {{"method", method}, {"url", url}});
      target = &routes_.registry;
    } else if (path.starts_with("/simple")) {
      log::Info("Proxying simple request", {{"method", method}, {"url", url}});
      target = &routes_.index;
      rewrite = true;
    } else {
      log::Info("Proxying file request", {{"method", method}, {"url", url}});
    }

    utils::httpclient::HttpRequest out{method, Rewrite(*target, request.target()), {}, std::nullopt};
    std::string connection(request[http::field::connection]);
    for (const auto& field : request) {
      std::string_view name = field.name_string();
      // The incoming Host names the proxy, not the upstream. The forwarding headers would tell the
      // upstream about the local client.
      if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") || EqualFold(name, "Forwarded") ||
          (name.size() >= 12 && EqualFold(name.substr(0, 12), "X-Forwarded-")) || IsHopByHop(name, connection)) {
        continue;
      }
      out.headers.emplace_back(std::string(name), std::string(field.value()));
    }
    if (!request.body().empty()) out.body = request.body();

    // Relay writes its own answer to the socket, while Rewritten returns one that is written here.
    if (!rewrite) return Relay(socket, request, out);
    Response response = Rewritten(request, out);
    response.keep_alive(request.keep_alive());
    boost::system::error_code ec;
    http::write(socket, response, ec);
    return !ec;
  }

  // An index page, read whole and rewritten.
  Response Rewritten(const Request& request, const utils::httpclient::HttpRequest& out) {
    auto answer = client_->Do(out);
    // Nothing has been sent yet, so a failure before the head or in the middle of the body can
    // still become a clean 502.
    if (!answer) return ProxyError(request, answer.error());
    if (answer->body_error) return ProxyError(request, *answer->body_error);

    Response response{static_cast<http::status>(answer->status), request.version()};
    // The returned length is dropped, since decoding and rewriting change the body's size.
    CopyHeaders(answer->headers, response);
    response.body() = std::move(answer->body);
    if (auto changed = ModifyIndexResponse(response); !changed) return ProxyError(request, changed.error());
    if (request.method() != http::verb::head) response.content_length(response.body().size());
    return response;
  }

  // Any other answer, passed on unchanged as it arrives: with the
  // upstream's length when it names one, chunked otherwise (to an HTTP/1.0
  // client: ended by closing the connection). Once the head is out a failure
  // can only cut the connection.
  bool Relay(tcp::socket& socket, const Request& request, const utils::httpclient::HttpRequest& out) {
    http::response<http::buffer_body> response{http::status::ok, request.version()};
    // The serializer refers to response, so the callbacks below steer what is sent by changing
    // response between writes.
    http::response_serializer<http::buffer_body> serializer(response);
    boost::system::error_code ec;
    bool head_sent = false;
    bool bodyless = request.method() == http::verb::head;
    bool keep_alive = request.keep_alive();
    auto relayed = client_->Stream(
        out, {.on_head =
                  [&](unsigned status, const utils::httpclient::HeaderList& headers) {
                    response.result(static_cast<http::status>(status));
                    // These statuses carry no body by the HTTP rules, so they need neither a
                    // length nor chunking.
                    bodyless = bodyless || status / 100 == 1 || status == 204 || status == 304;
                    std::string length = CopyHeaders(headers, response);
                    if (!length.empty()) {
                      response.set(http::field::content_length, length);
                    } else if (!bodyless && request.version() >= 11) {
                      response.chunked(true);
                    } else if (!bodyless) {
                      // With no length and no chunking, only the end of the connection can mark
                      // the end of the body.
                      keep_alive = false;
                    }
                    response.keep_alive(keep_alive);
                    head_sent = true;
                    http::write_header(socket, serializer, ec);
                    return !ec;
                  },
              .on_body =
                  [&](std::string_view piece) {
                    response.body().data = const_cast<char*>(piece.data());
                    response.body().size = piece.size();
                    // Tells the serializer that more pieces may follow. After writing this one it
                    // reports need_buffer, which here means success and is cleared below.
                    response.body().more = true;
                    http::write(socket, serializer, ec);
                    if (ec == http::error::need_buffer) ec = {};
                    return !ec;
                  }});
    if (!relayed) {
      // Without a head sent, the client can still get a 502 and keep the connection. After it,
      // returning false makes Serve shut the socket, so the client sees a short body.
      if (!head_sent) {
        Response error = ProxyError(request, relayed.error());
        error.keep_alive(keep_alive);
        http::write(socket, error, ec);
        return !ec;
      }
      log::Error("http: proxy error", {{"error", relayed.error()}});
      return false;
    }
    if (bodyless) return keep_alive;
    // An empty last piece with more set to false finishes the message; for a chunked answer this
    // writes the closing chunk.
    response.body().data = nullptr;
    response.body().size = 0;
    response.body().more = false;
    http::write(socket, serializer, ec);
    if (ec == http::error::need_buffer) ec = {};
    return !ec && keep_alive;
  }

  // The upstream's headers on their way to the client, without those of its
  // connection; returns its Content-Length, which the caller sets.
  template <typename Message>
  static std::string CopyHeaders(const utils::httpclient::HeaderList& headers, Message& response) {
    // Looked up in a pass of its own, because the Connection header may come after the headers it
    // names.
    std::string upstream_connection;
    for (const auto& [name, value] : headers) {
      if (EqualFold(name, "Connection")) upstream_connection = value;
    }
    std::string content_length;
    for (const auto& [name, value] : headers) {
      if (EqualFold(name, "Content-Length")) {
        content_length = value;
        continue;
      }
      if (IsHopByHop(name, upstream_connection)) continue;
      // insert keeps repeated headers as separate fields, where set would leave only the last.
      response.insert(name, value);
    }
    return content_length;
  }

  // Index pages arrive decoded, with their file links leading back here.
  Result<void> ModifyIndexResponse(Response& response) {
    std::string body = std::move(response.body());
    if (response[http::field::content_encoding] == "gzip") {
      auto decoded = Gunzip(body);
      if (!decoded) return decoded.error();
      body = std::move(*decoded);
    }
    // The header stays in the answer with an empty value instead of being removed.
    response.set(http::field::content_encoding, "");
    ReplaceAll(body, routes_.files_packages, kProxyPackages);
    response.body() = std::move(body);
    response.content_length(response.body().size());
    return Ok();
  }

  // The client gets only an empty 502; the reason goes to the log.
  Response ProxyError(const Request& request, const Error& error) {
    log::Error("http: proxy error", {{"error", error}});
    Response response{http::status::bad_gateway, request.version()};
    response.content_length(0);
    return response;
  }

  const Routes routes_;
  std::unique_ptr<utils::httpclient::HttpClient> client_;
  // Declared before acceptor_, which is built from it and must be destroyed first. It is never
  // run, as the socket calls here are all blocking ones.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  // Guards connections_, which the accept thread and Stop both change.
  std::mutex mutex_;
  std::list<Connection> connections_;
};

}  // namespace

// Host and port keep the defaults of PackageProxyOptions.
Result<std::function<void()>> NewPackageProxy() {
  const auto& settings = environment::Current();
  return NewPackageProxy({.index_address = settings.PypiIndexAddress.Get(),
                          .files_address = settings.PypiFilesAddress.Get(),
                          .registry_address = settings.PackageRegistryAddress.Get()});
}

Result<std::function<void()>> NewPackageProxy(const PackageProxyOptions& options) {
  Routes routes;
  // The pairs hold pointers, so each parsed address lands in routes itself. The first bad address
  // returns before anything is started.
  for (auto [address, target] : {std::pair{&options.index_address, &routes.index},
                                 std::pair{&options.files_address, &routes.files},
                                 std::pair{&options.registry_address, &routes.registry}}) {
    auto parsed = ParseTarget(*address);
    if (!parsed) return parsed.error();
    *target = std::move(*parsed);
  }
  // Built from the origin alone, so a path or query in the file host's address plays no part in
  // finding links.
  routes.files_packages = routes.files.origin + "/packages";

  auto proxy = std::make_shared<PackageProxy>(std::move(routes));
  log::Info("Starting PyPI proxy server", {{"port", std::to_string(options.port)}});
  // A failure to listen is logged and not returned: the caller still gets a stop function, which
  // then has no threads to end.
  if (auto listening = proxy->Listen(options.host, options.port); !listening) {
    log::Error("Error starting PyPI proxy server", {{"error", listening.error()}});
  }
  return std::function<void()>([proxy] { proxy->Stop(); });
}

}  // namespace qanto::installer
