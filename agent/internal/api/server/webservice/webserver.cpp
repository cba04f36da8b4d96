/*
 * Listens on a TCP port and spreads the accepted connections over a fixed set of I/O threads.
 * Start puts Run on its own thread; Run makes sure the socket listens, seals the API, starts the
 * accept loop, the I/O threads and a readiness probe, and then sleeps until Stop. The probe
 * connects to the port as a client would and fulfils the promise behind running_. Stop cancels the
 * base context that connections share, stops the workers and the I/O contexts, and joins the
 * threads. Address, limits and API have to be set before Run.
 */
#include "agent/internal/api/server/webservice/webserver.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/internal/api/server/webservice/operation.h"
#include "agent/internal/cleanup/cleanup.h"
#include "agent/internal/core/log.h"
#include "agent/internal/environment/settings.h"

namespace qanto::api::server::webservice {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

constexpr std::size_t kMaxWorkers = 1024;
// Seven attempts with six pauses of 200 ms between them: about 1.2 seconds, plus the time the
// attempts take.
constexpr int kProbeAttempts = 7;
constexpr auto kProbeInterval = std::chrono::milliseconds(200);

// One I/O thread per processor, at least 2 and at most 16.
std::vector<std::unique_ptr<asio::io_context>> MakeIoContexts() {
  // hardware_concurrency() may return 0 when the count is unknown, which the clamp turns into 2;
  // 64 processors give 16.
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 16u);
  std::vector<std::unique_ptr<asio::io_context>> out;
  // The hint of 1 tells asio that a single thread runs each context, which Run keeps to by
  // starting one thread per entry.
  for (unsigned i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

Error ListenError(const std::string& addr, std::string_view op, const boost::system::error_code& ec) {
  return Errorf("listen tcp {}: {}: {}", addr, op, ec.message());
}

}  // namespace

// The acceptor is tied to the first I/O context, so io_ has to be built before acceptor_.
Webserver::Webserver()
    : io_(MakeIoContexts()),
      acceptor_(*io_.front()),
      workers_(kMaxWorkers),
      base_context_(Context::Background()),
      running_(running_promise_.get_future().share()) {
  std::tie(base_context_, cancel_base_) = WithCancel(Context::Background());
}

// Harmless after an explicit Stop, since a second call returns at once.
Webserver::~Webserver() { Stop(); }

void Webserver::SetApi(std::unique_ptr<Api> api) { api_ = std::move(api); }

void Webserver::SetAddr(std::string host, int port) {
  host_ = std::move(host);
  port_ = port;
  addr_ = fmt::format("{}:{}", host_, port_);
}

// Opens, binds and listens on one endpoint; on failure the step that failed
// and its error.
boost::system::error_code Webserver::ListenOn(const tcp::endpoint& endpoint, bool dual_stack, std::string_view& step) {
  boost::system::error_code ec;
  step = "socket";
  acceptor_.open(endpoint.protocol(), ec);
  // Has to be set before bind: it lets the IPv6 socket take IPv4 connections too.
  if (!ec && dual_stack) acceptor_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) {
    step = "bind";
    acceptor_.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    // Leaves the acceptor closed, so that Listen can try again with another protocol and is_open()
    // keeps meaning "listening".
    acceptor_.close(ignored);
  }
  return ec;
}

Result<void> Webserver::Listen() {
  // Lets a caller bind early to handle the failure itself; the later call from Run then changes
  // nothing.
  if (acceptor_.is_open()) return Ok();
  const auto port = static_cast<unsigned short>(port_);
  if (host_.empty()) {
    // Every interface: IPv6 and IPv4 on one socket, or IPv4 alone where the
    // machine has no IPv6.
    std::string_view step;
    auto ec = ListenOn(tcp::endpoint(tcp::v6(), port), true, step);
    // A port in use is reported rather than retried: binding IPv4 alone could succeed while
    // another process holds the port on IPv6. Other errors, such as no IPv6 support, fall back.
    if (ec && ec != asio::error::address_in_use) ec = ListenOn(tcp::endpoint(tcp::v4(), port), false, step);
    if (ec) return ListenError(addr_, step, ec);
  } else {
    boost::system::error_code ec;
    tcp::resolver resolver(*io_.front());
    auto results = resolver.resolve(host_, std::to_string(port_), ec);
    if (ec || results.empty()) return ListenError(addr_, "lookup " + host_, ec);
    // An IPv4 address first, as the readiness probe connects over IPv4.
    tcp::endpoint endpoint = results.begin()->endpoint();
    for (const auto& entry : results) {
      if (entry.endpoint().address().is_v4()) {
        endpoint = entry.endpoint();
        break;
      }
    }
    std::string_view step;
    if (ec = ListenOn(endpoint, false, step); ec) return ListenError(addr_, step, ec);
  }
  // Port 0 asks the system for a free port, so the real number is read back before anyone prints
  // it or the probe connects to it.
  port_ = acceptor_.local_endpoint().port();
  addr_ = fmt::format("{}:{}", host_, port_);
  return Ok();
}

Result<void> Webserver::Run() {
  log::Info("webserver listening", {{"address", addr_}});
  if (auto listened = Listen(); !listened) {
    log::Error("cannot serve webserver", {{"error", listened.error()}});
    cleanup::Complete();
    cleanup::Exit(1);
  }
  if (api_) api_->Seal();
  // Filled before the accept loop is spawned, because Accept dereferences it for each connection,
  // and after the server options have set the limits and the body size.
  shared_.emplace(Connection::Shared{router_, workers_, max_body_size_, limits_, base_context_});
  probe_thread_ = std::thread([this] { Probe(); });
  asio::co_spawn(*io_.front(), Accept(), asio::detached);
  for (auto& io : io_) {
    io_threads_.emplace_back([&io] {
      // Keeps running while no connection is open.
      auto work = asio::make_work_guard(*io);
      io->run();
    });
  }
  std::unique_lock lock(stop_mutex_);
  // The predicate covers spurious wakeups and a Stop that came before this wait.
  stop_cv_.wait(lock, [this] { return stopped_; });
  return Ok();
}

void Webserver::Start() {
  // The result can be dropped: a failed Listen ends the process inside Run.
  run_thread_ = std::thread([this] { (void)Run(); });
}

// Each step frees the threads joined at the end: the flag wakes Run, the cancelled context ends
// the probe's pause, and stop() makes run() return despite the work guards. Joining earlier could
// block forever.
void Webserver::Stop() {
  {
    std::lock_guard lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_cv_.notify_all();
  // Posted to the first context because the accept loop uses the acceptor there, and an asio
  // object must not be used from two threads at once.
  asio::post(*io_.front(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  cancel_base_();
  workers_.Stop();
  for (auto& io : io_) io->stop();
  for (auto& t : io_threads_) t.join();
  if (probe_thread_.joinable()) probe_thread_.join();
  if (run_thread_.joinable()) run_thread_.join();
}

void Webserver::Probe() {
  // With no host the server listens on every interface, so loopback reaches it.
  std::string host = host_.empty() ? "127.0.0.1" : host_;
  // A context of its own keeps these blocking calls apart from the threads being probed.
  asio::io_context probe_io;
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    if (base_context_.Done()) return;
    boost::system::error_code ec;
    tcp::resolver resolver(probe_io);
    auto results = resolver.resolve(tcp::v4(), host, std::to_string(port_), ec);
    if (!ec) {
      tcp::socket socket(probe_io);
      asio::connect(socket, results, ec);
      if (!ec) {
        socket.close(ec);
        // A promise takes a value only once, hence the return right after it.
        running_promise_.set_value();
        return;
      }
    }
    // Ends quietly when the server is stopped during the pause. There is no pause after the last
    // attempt, which goes straight to the error below.
    if (attempt < kProbeAttempts && base_context_.WaitFor(kProbeInterval)) return;
  }
  log::Error("cannot connect to webserver");
  cleanup::Complete();
  cleanup::Exit(1);
}

asio::awaitable<void> Webserver::Accept() {
  asio::steady_timer backoff(*io_.front());
  for (std::size_t next = 0;; next = (next + 1) % io_.size()) {
    // The new socket belongs to io_[next], so its work runs on that context's thread while
    // accepting stays on the first. With four contexts, connections go to 0, 1, 2, 3 and then 0
    // again.
    auto [ec, socket] = co_await acceptor_.async_accept(*io_[next], as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      log::Warn("cannot accept connection", {{"error", ec.message()}});
      // Without the pause, an error that persists, such as running out of file descriptors, would
      // turn this loop into a busy one.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(as_tuple(use_awaitable));
      continue;
    }
    Connection::Start(std::move(socket), *shared_);
  }
}

// The port from the settings goes in first, so an option can override it. Options run in the order
// given; the first that fails ends the build, and the half-built server is destroyed.
Result<std::unique_ptr<Webserver>> NewServer(const std::vector<ServerOptions>& options) {
  auto server = std::make_unique<Webserver>();
  const auto& settings = environment::Current();
  server->SetAddr("", static_cast<int>(settings.Port.Get()));
  for (const auto& option : options) {
    if (auto applied = option(*server); !applied) return applied.error();
  }
  return server;
}

}  // namespace qanto::api::server::webservice
